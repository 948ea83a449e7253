#include "internal/session/sessiontest/fake.h"

#include <stdexcept>
#include <type_traits>

namespace internal::session::sessiontest {

base::Error FakeBlock::Close() {
  // The hook runs before the count goes up, so a test that sees the close counted knows the hook
  // has returned.
  if (cfg_.close) cfg_.close();
  closes_.fetch_add(1);
  // Taking the lock after the increment closes the gap in which a waiter has checked the count but
  // is not yet asleep; without it that waiter could miss the notification.
  std::lock_guard g(mu_);
  cv_.notify_all();
  return {};
}

std::optional<blk::action::Action> FakeBlock::Event(const blk::event::Event& ev) {
  // Thrown before recording, so a failing event never shows up in events().
  if (cfg_.eventThrows) throw std::runtime_error("fake block event failure");
  if (cfg_.record) {
    std::lock_guard g(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  // Called after the lock is released, so an answer function may itself read events().
  if (cfg_.answer) return cfg_.answer(ev);
  return std::nullopt;
}

base::Error FakeBlock::Snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS& fs) {
  if (cfg_.snapshot) return cfg_.snapshot(ctx, fs);
  return ctx.Err();
}

std::vector<blk::event::Event> FakeBlock::events() const {
  std::lock_guard g(mu_);
  return events_;
}

std::vector<std::string> FakeBlock::eventTypes() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.emplace_back(blk::event::TypeName(e));
  return out;
}

bool FakeBlock::WaitEvents(const std::function<bool(const std::vector<blk::event::Event>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  // pred runs with mu_ held and must work on the vector it is given; calling events() from it
  // would lock the same mutex twice. With recording off it sees an empty vector until the timeout.
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] { return pred(events_); });
}

bool FakeBlock::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] { return closes_.load() > 0; });
}

std::optional<base::Chan<blk::action::Action>> FakeBlock::emitterQueue() const {
  std::lock_guard g(mu_);
  return emitter_;
}

namespace {

// The number makes each placeholder a distinct type, because a class may not name the same direct
// base twice.
template <int N>
struct NoCapability {};

template <bool E, bool A, bool D>
class FakeBlockWith final : public FakeBlock,
                            public std::conditional_t<E, blk::Emitter, NoCapability<0>>,
                            public std::conditional_t<A, blk::APIProvider, NoCapability<1>>,
                            public std::conditional_t<D, blk::DataProvider, NoCapability<2>> {
 public:
  explicit FakeBlockWith(FakeBlockConfig cfg) : FakeBlock(std::move(cfg)) {}
  base::Error Close() override { return FakeBlock::Close(); }
  std::optional<blk::action::Action> Event(const blk::event::Event& ev) override { return FakeBlock::Event(ev); }
  base::Error Snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS& fs) override { return FakeBlock::Snapshot(ctx, fs); }

  // Not marked override: when E is false there is no Emitter base to override. The same holds for
  // API and Data with their flags.
  void SetEmitter(base::Chan<blk::action::Action> ch) {
    std::lock_guard g(mu_);
    emitter_ = ch;
  }
  blk::api::API API() { return cfg_.api; }
  base::Error Data(const base::Context& ctx, const blk::data::Ref&, blk::data::Stream&) {
    // Produces no data and holds the calling thread until the context ends, then reports success.
    ctx.Done().Wait();
    return {};
  }
};

template <bool E, bool A, bool D>
std::shared_ptr<FakeBlock> make(FakeBlockConfig cfg) {
  return std::make_shared<FakeBlockWith<E, A, D>>(std::move(cfg));
}

}  // namespace

std::shared_ptr<FakeBlock> NewFakeBlock(FakeBlockConfig cfg) {
  // One bit per capability: emitter and dataProvider without apiProvider give 4 | 1 = 5, which
  // picks make<true, false, true>. All three give 7, the default case.
  int k = (cfg.emitter ? 4 : 0) | (cfg.apiProvider ? 2 : 0) | (cfg.dataProvider ? 1 : 0);
  switch (k) {
    case 0: return make<false, false, false>(std::move(cfg));
    case 1: return make<false, false, true>(std::move(cfg));
    case 2: return make<false, true, false>(std::move(cfg));
    case 3: return make<false, true, true>(std::move(cfg));
    case 4: return make<true, false, false>(std::move(cfg));
    case 5: return make<true, false, true>(std::move(cfg));
    case 6: return make<true, true, false>(std::move(cfg));
    default: return make<true, true, true>(std::move(cfg));
  }
}

FakeCreator::FakeCreator(std::vector<std::string> flavors, FakeBlockConfig cfg)
    : flavorNames(std::move(flavors)), blockConfig(std::move(cfg)) {}

blk::Flavors FakeCreator::Flavors() {
  blk::Flavors out;
  for (const auto& f : flavorNames) out.emplace(f, blk::Flavor{"Fake " + f, "A fake " + f + " block.", nullptr});
  return out;
}

base::Result<std::shared_ptr<blk::Block>> FakeCreator::make(const base::Context& ctx, FakeMode mode) {
  // Counted before the mode is looked at, so creates() also includes attempts that fail, hang or
  // throw, and can exceed made().size().
  creates_.fetch_add(1);
  {
    // The lock covers this assignment alone; held through a hang, it would block lastIdentity()
    // and made().
    std::lock_guard g(mu_);
    identity_ = blk::IdentityFromContext(ctx).first;
  }
  switch (mode) {
    case FakeMode::fail:
      return base::Unexpected(base::New("fake creator failure"));
    case FakeMode::hang:
      ctx.Done().Wait();
      return base::Unexpected(base::Cause(ctx));
    case FakeMode::throws:
      throw std::runtime_error("fake creator exception");
    case FakeMode::succeed:
      break;
  }
  auto b = NewFakeBlock(blockConfig);
  std::lock_guard g(mu_);
  // Keeps a shared reference, so a test can still inspect a block after the session has let go of
  // it.
  made_.push_back(b);
  return std::shared_ptr<blk::Block>(b);
}

base::Result<std::shared_ptr<blk::Block>> FakeCreator::Create(const base::Context& ctx, std::string_view,
                                                              const blk::Options&) {
  // The mode is read once on entry; changing it later does not free a call that already hangs.
  return make(ctx, createMode.load());
}

base::Result<std::shared_ptr<blk::Block>> FakeCreator::Restore(const base::Context& ctx, std::string_view,
                                                               const blk::Options&, ::sdk::fsx::ReadFS*) {
  return make(ctx, restoreMode.load());
}

std::vector<std::shared_ptr<FakeBlock>> FakeCreator::made() const {
  std::lock_guard g(mu_);
  return made_;
}

blk::Identity FakeCreator::lastIdentity() const {
  std::lock_guard g(mu_);
  return identity_;
}

FakeClient::FakeClient(apitypes::ClientID id, std::string name) : id_(id), name_(std::move(name)) {}

apitypes::Principal FakeClient::Principal() const {
  apitypes::Principal p;
  p.Kind = apitypes::PrincipalKind{"peer"};
  p.Transport = apitypes::PrincipalTransport{"unix"};
  p.Display = "uid 1000";
  p.UID = 1000;
  return p;
}

apitypes::ClientInfo FakeClient::Info() const {
  apitypes::ClientInfo info;
  info.Name = name_;
  return info;
}

base::Time FakeClient::ConnectionLostAt() const {
  std::lock_guard g(mu_);
  return lost_;
}

void FakeClient::SetConnectionLost(base::Time at) {
  std::lock_guard g(mu_);
  lost_ = at;
}

}  // namespace internal::session::sessiontest
