// A registry over fake blocks and fake window operations, for the tests of
// this folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client/client.h"
#include "internal/server/registry/routing.h"
#include "internal/server/servertest/fake.h"
#include "internal/session/sessiontest/fake.h"

namespace internal::server {

// The two counts take mu_, so a test may poll them while other threads use the registry;
// setLabelSource takes no lock and belongs before such use.
struct SessionsTestAccess {
  static void setLabelSource(Sessions& s, std::function<std::string()> fn) { s.labelSource_ = std::move(fn); }
  static int creating(Sessions& s) {
    std::unique_lock lock(s.mu_);
    return s.creating_;
  }
  static size_t held(Sessions& s) {
    std::unique_lock lock(s.mu_);
    return s.held_.size();
  }
};

namespace testing {

namespace sessiontest = ::internal::session::sessiontest;
namespace identity = ::internal::server::identity;

// Joins the creator key test.fake and the shell flavor that Registry sets up below; the three have
// to change together.
inline const std::string kFlavor = "test.fake.shell";

// The flavor is pasted in unescaped, so it must hold no quote or backslash. The default gives
// {"block":{"flavor":"test.fake.shell"}}.
inline std::string layoutJSON(const std::string& flavor = kFlavor) {
  return R"({"block":{"flavor":")" + flavor + R"("}})";
}

inline apitypes::SessionInitialWindowInput window(std::string label = {}, const std::string& flavor = kFlavor) {
  apitypes::SessionInitialWindowInput w;
  w.WindowLabel = apitypes::Label(std::move(label));
  w.Layout.text = layoutJSON(flavor);
  return w;
}

// s is declared last and closed by the destructor's body, so the event log, the recorder and the
// fakes it was given are still there during the shutdown.
struct Registry {
  servertest::EventLog events;
  servertest::IdempotencyRecorder idem;
  std::shared_ptr<servertest::FakeWindowOps> ops = std::make_shared<servertest::FakeWindowOps>();
  std::shared_ptr<sessiontest::FakeCreator> creator =
      std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"});
  std::shared_ptr<Sessions> s;

  // With realWindowOps the registry gets no WithWindowOps and drives the
  // sessions' own window operations; ops then records nothing.
  explicit Registry(Limits limits = {}, base::Clock* clock = nullptr, bool realWindowOps = false) {
    std::vector<SessionsOption> options{WithLimits(limits)};
    if (!realWindowOps) options.push_back(WithWindowOps(ops));
    if (clock) options.push_back(WithUndoClock(*clock));
    // The factory captures this copy, so it shares ownership of the creator and holds no pointer
    // to the fixture. Sessions draw on this one creator, which is how made() covers the whole
    // registry.
    auto c = creator;
    s = NewSessions(
        [c] {
          return std::vector<session::Option>{
              session::WithCreators(std::map<std::string, std::shared_ptr<::sdk::block::Creator>>{{"test.fake", c}})};
        },
        base::Logger(), events.Sink(), idem.Wrapper(), std::move(options));
  }
  ~Registry() { s->Close(); }

  // A failed create records a failure that doesn't stop the test, then returns null. On success
  // the new ID is looked up again to get the session itself.
  SessionPtr create(const base::Context& ctx = {}, int windows = 1, std::string label = {}) {
    apitypes::CreateSessionInput in;
    in.Label = apitypes::Label(std::move(label));
    for (int i = 0; i < windows; i++) in.InitialWindows.push_back(window());
    auto out = s->create(ctx, in);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return nullptr;
    return s->Lookup(out->SessionID).first;
  }
};

// A connected client whose record a context carries, attached where asked.
struct Client {
  std::shared_ptr<::internal::client::Client> record;
  base::Context ctx;

  explicit Client(int64_t uid = 1000, std::string kind = "app") {
    apitypes::ClientInfo info;
    info.Kind = apitypes::ClientKind{kind};
    record = ::internal::client::New(identity::UnixPrincipal(identity::Peer{.UID = uid, .GID = uid}, ""), info);
    // Calls made with this context act as this client, so it comes from the same record whose ID
    // attach registers.
    ctx = record->WithContext(base::Background());
  }
  ClientID id() const { return record->ID(); }
  void attach(session::Session& s) const {
    auto detach = s.RegisterClient(std::make_shared<sessiontest::FakeClient>(record->ID()));
    ASSERT_TRUE(detach);
  }
};

}  // namespace testing
}  // namespace internal::server
