/*
 * Records what the registry emits, wraps and asks of windows, so a test can compare the calls and
 * their order. Events and handlers are noted by functions that capture their recorder, which must
 * therefore outlive them. Opening a window goes through the session's own calls, while moving one
 * between sessions is just simulated: a step is recorded, an optional hook runs, and a configured
 * failure or a plausible result comes back. Recorded lists are handed out as copies made under the
 * lock.
 */
#include "internal/server/servertest/fake.h"

#include "internal/session/arrange.h"

namespace internal::server::servertest {
namespace {

struct fakeBlockReq {
  std::string Flavor;
  JOV_JSON_FIELDS(field(&fakeBlockReq::Flavor, "flavor"))
};
struct fakeLayout {
  std::optional<fakeBlockReq> Block;
  JOV_JSON_FIELDS(field(&fakeLayout::Block, "block"))
};

base::Result<session::LayoutReq> layoutOf(const apitypes::SessionInitialWindowInput& in) {
  // An empty layout takes its error from the session package's own check of a null request.
  if (in.Layout.empty()) return base::Unexpected(session::validateLayoutReq(nullptr));
  fakeLayout l;
  if (base::Error err = base::json::Unmarshal(in.Layout.text, l)) return base::Unexpected(err);
  session::LayoutReq req;
  // Without a "block" member req.Block stays unset, and Validate decides whether that is allowed.
  if (l.Block) req.Block = session::BlockCreateReq{l.Block->Flavor, {}, {}};
  if (base::Error err = req.Validate()) return base::Unexpected(err);
  return req;
}

// Encodes the event in its envelope and reads "type" back, so the name is the one the JSON
// carries. A failure to encode or parse, or a missing or non-string type, gives "?".
std::string typeOf(const apitypes::Event& ev) {
  apitypes::JSONEvent env;
  env.Event = ev;
  auto text = base::json::Marshal(env);
  if (!text) return "?";
  auto v = base::json::Value();
  if (base::json::Unmarshal(*text, v)) return "?";
  const auto* t = v.find("type");
  return t && t->is_string() ? t->as_string() : "?";
}

}  // namespace

EmitFunc EventLog::Sink() {
  return [this](const apitypes::Event& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  };
}

std::vector<apitypes::Event> EventLog::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> EventLog::Types() const {
  std::vector<std::string> out;
  // Events() returns a copy, so the JSON work here runs without holding the lock.
  for (const auto& ev : Events()) out.push_back(typeOf(ev));
  return out;
}

std::vector<std::string> EventLog::ServerTypes() const {
  std::vector<std::string> out;
  for (const auto& ev : Events()) {
    if (!std::holds_alternative<apitypes::SessionEvent>(ev)) out.push_back(typeOf(ev));
  }
  return out;
}

void EventLog::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

IdempotencyWrapper IdempotencyRecorder::Wrapper() {
  return [this](std::shared_ptr<const netapi::HandlerDesc> h) {
    std::lock_guard lock(mu_);
    // A handler with several methods adds one name per method.
    for (const auto& d : h->MethodDesc()) wrapped_.push_back(d.Method);
    return h;
  };
}

std::vector<std::string> IdempotencyRecorder::Wrapped() const {
  std::lock_guard lock(mu_);
  return wrapped_;
}

// Uses the same parser as NewWindow, so both refuse the same layouts with the same errors.
base::Error FakeWindowOps::ValidateNewWindow(const apitypes::SessionInitialWindowInput& in) const {
  auto l = layoutOf(in);
  return l ? base::Error() : l.error();
}

base::Result<apitypes::SessionNewWindowOutput> FakeWindowOps::NewWindow(
    session::Session& s, const base::Context& ctx, const apitypes::SessionInitialWindowInput& in) const {
  auto req = layoutOf(in);
  if (!req) return base::Unexpected(req.error());
  auto tree = s.NewBlockTiled(ctx, *req);
  if (!tree) return base::Unexpected(tree.error());
  std::vector<session::WindowOption> options;
  if (!in.WindowLabel.empty()) options.push_back(session::WithLabel(in.WindowLabel.String()));
  auto w = s.NewWindow(*tree, std::move(options));
  if (!w) {
    // The blocks already exist at this point but no window holds them, so they are closed here
    // before the error is returned.
    s.CloseBlockTiled(*tree);
    return base::Unexpected(w.error());
  }
  apitypes::SessionNewWindowOutput out{w->window->ID(), {}, w->revision};
  tree->Values([&](const BlockID& b) {
    out.BlockIDs.push_back(b);
    return true;
  });
  return out;
}

// The lock is dropped before the hook runs, so the hook can call Steps, and it finds the current
// step already in the list.
void FakeWindowOps::step(const std::string& name) const {
  {
    std::lock_guard lock(mu_);
    steps_.push_back(name);
  }
  if (before) before(name);
}

std::vector<std::string> FakeWindowOps::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

int FakeWindowOps::PaneCount(const session::Window&) const { return 1; }

base::Error FakeWindowOps::CheckAdoptWindow(session::Session& dst, int, const WindowID&) const {
  step("check");
  // A configured failure wins over the session's own state. The step has been recorded by then, so
  // failed attempts show up in Steps too.
  if (auto it = failures.find("check"); it != failures.end()) return it->second;
  return dst.mutationErr();
}

base::Result<SessionWindowOps::Released> FakeWindowOps::ReleaseWindow(session::Session& src,
                                                                     const WindowID& id) const {
  step("release");
  if (auto it = failures.find("release"); it != failures.end()) return base::Unexpected(it->second);
  // The window stays in src; just its ID is passed along. The revision is the one that would
  // follow, so 7 now gives 8.
  return Released{std::make_shared<WindowID>(id), src.currentViewRevision() + 1};
}

base::Result<uint64_t> FakeWindowOps::AdoptWindow(session::Session& dst, const Transferred&, bool, const WindowID&,
                                                  const ClientID&) const {
  step("adopt");
  if (auto it = failures.find("adopt"); it != failures.end()) return base::Unexpected(it->second);
  // Refuses a session that cannot be changed, as the check step does, since that may have come
  // about between the two steps.
  if (base::Error err = dst.mutationErr()) return base::Unexpected(err);
  return dst.currentViewRevision() + 1;
}

base::Error FakeWindowOps::ReturnWindow(session::Session&, const Transferred&) const {
  step("return");
  if (auto it = failures.find("return"); it != failures.end()) return it->second;
  return {};
}

// Returns nothing, so an entry for "close" in failures has no effect.
void FakeWindowOps::CloseTransferred(const Transferred&) const { step("close"); }

}  // namespace internal::server::servertest
