// The server object's construction, setters, loads and close order.
#include <unistd.h>

#include <thread>

#include "internal/server/requests/invoker.h"
#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

apitypes::ControlHello serverHello(const Server& s) {
  apitypes::ControlHello h;
  h.Type = "hello";
  h.APIRevision = s.currentRevision();
  return h;
}

TEST(ServerObject, AnEmptyConfigGivesAWorkingServer) {
  auto srv = NewConfig({.Logger = base::Logger()});
  EXPECT_TRUE(srv->creators().empty());
  EXPECT_EQ(srv->ReconnectGrace(), std::chrono::seconds(60));
  EXPECT_EQ(srv->streams().streams().grace(), std::chrono::seconds(60));
  RuntimeInfo r = srv->runtimeInfo();
  EXPECT_EQ(r.PID, ::getpid());
  auto id = base::ParseUuid(r.InstanceID);
  ASSERT_TRUE(id) << r.InstanceID;
  EXPECT_EQ(id->Version(), 4);
  EXPECT_EQ(r.InstanceID.size(), 36u);
  EXPECT_FALSE(r.StartedAt.IsZero());
  EXPECT_EQ(srv->Sessions()->Count(), 0);
  EXPECT_EQ(srv->ConfigLoader().State()->Generation, 1u);  // the first load
  EXPECT_EQ(srv->ControlHistory().Range().Max, srv->currentRevision());
  EXPECT_FALSE(srv->Ready().IsClosed());
  auto listed = srv->ServeAPI(rigCaller("unix"), rigRequest("block_creator.list"));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed->Encode(), R"({"creators":[]})");
  EXPECT_FALSE(srv->Close());
}

TEST(ServerObject, ReconnectGraceAndLimits) {
  struct Case {
    std::chrono::nanoseconds grace, want;
  };
  for (const Case& c : std::vector<Case>{{-std::chrono::seconds(1), std::chrono::seconds(60)},
                                         {std::chrono::nanoseconds(0), std::chrono::seconds(60)},
                                         {std::chrono::seconds(5), std::chrono::seconds(5)}}) {
    ServerRig rig({.ReconnectGrace = c.grace});
    EXPECT_EQ(rig.srv->ReconnectGrace(), c.want);
    EXPECT_EQ(rig.parts.data->settings.grace, c.want);
    EXPECT_EQ(rig.srv->streams().streams().grace(), c.want);
  }
  struct LimitCase {
    int sessions;
    int admitted;  // of three tries
  };
  for (const LimitCase& c : std::vector<LimitCase>{{-5, 3}, {0, 3}, {2, 2}}) {
    ServerRig rig({.Limits = {.Sessions = c.sessions}});
    int admitted = 0;
    for (int i = 0; i < 3; i++) {
      admitted += rig.srv->Sessions()->create(base::Background(), apitypes::CreateSessionInput{}).has_value();
    }
    EXPECT_EQ(admitted, c.admitted) << c.sessions;
  }
}

TEST(ServerObject, RuntimeFactsAreNormalized) {
  ServerRig rig;
  const base::Time now = base::FromSysTime(rig.clock.Now()).UTC();
  EXPECT_EQ(rig.srv->runtimeInfo().StartedAt, now);
  struct Case {
    RuntimeInfo in;
    bool ownPID, newID, nowStarted;
  };
  const base::Time earlier = base::FromSysTime(rig.clock.Now() - std::chrono::hours(1)).UTC();
  std::vector<Case> cases = {
      {{}, true, true, true},
      {{.PID = -3, .InstanceID = "kept", .HostID = "h", .Account = "alice"}, true, false, true},
      {{.PID = 42, .StartedAt = earlier, .ExitEmpty = true}, false, true, false},
  };
  std::string lastID;
  for (const Case& c : cases) {
    rig.srv->SetRuntimeInfo(c.in);
    RuntimeInfo got = rig.srv->runtimeInfo();
    EXPECT_EQ(got.PID, c.ownPID ? ::getpid() : c.in.PID);
    if (c.newID) {
      EXPECT_TRUE(base::ParseUuid(got.InstanceID)) << got.InstanceID;
      EXPECT_NE(got.InstanceID, lastID);
    } else {
      EXPECT_EQ(got.InstanceID, c.in.InstanceID);
    }
    EXPECT_EQ(got.StartedAt, c.nowStarted ? now : c.in.StartedAt);
    EXPECT_EQ(got.HostID, c.in.HostID);
    EXPECT_EQ(got.Account, c.in.Account);
    EXPECT_EQ(got.ExitEmpty, c.in.ExitEmpty);
    lastID = got.InstanceID;
  }
}

TEST(ServerObject, MarkReadyClosesTheSignalOnce) {
  ServerRig rig;
  base::SignalView ready = rig.srv->Ready();
  std::vector<std::thread> marks;
  for (int i = 0; i < 4; i++) marks.emplace_back([&] { rig.srv->MarkReady(); });
  for (auto& t : marks) t.join();
  EXPECT_TRUE(ready.IsClosed());
  rig.srv->MarkReady();
  EXPECT_TRUE(rig.srv->Ready().IsClosed());
}

TEST(ServerObject, CloseJoinsThePersistersAndTheLoadersErrors) {
  const base::Error a = base::New("A");
  const base::Error b = base::New("B");
  struct Case {
    bool persister;
    base::Error persisterErr, loaderErr;
    std::string want;  // empty: no error
  };
  std::vector<Case> cases = {
      {false, {}, {}, ""}, {false, a, b, "B"},       {true, {}, {}, ""},
      {true, a, {}, "A"},  {true, {}, b, "B"},       {true, a, b, "A\nB"},
  };
  for (const Case& c : cases) {
    ServerRig rig;
    rig.parts.persister->closeErr = c.persisterErr;
    rig.parts.loader->closeErr = c.loaderErr;
    if (c.persister) rig.srv->SetPersister(rig.parts.persister);
    base::Error err = rig.srv->Close();
    EXPECT_EQ(err ? err.message() : "", c.want);
    EXPECT_EQ(base::Is(err, a), c.persister && bool(c.persisterErr));
    EXPECT_EQ(base::Is(err, b), bool(c.loaderErr));
    EXPECT_EQ(rig.parts.persister->closes.load(), c.persister ? 1 : 0);
    // A second close returns at once and closes nothing again.
    EXPECT_FALSE(rig.srv->Close());
    EXPECT_EQ(rig.parts.persister->closes.load(), c.persister ? 1 : 0);
  }
}

TEST(ServerObject, CloseEndsThePartsInOrder) {
  ServerRig rig;
  auto& steps = *rig.parts.steps;
  rig.srv->SetPersister(rig.parts.persister);
  SessionPtr s = rig.session();
  ASSERT_TRUE(s);
  int seenByPersister = -1;
  rig.parts.persister->onClose = [&] { seenByPersister = rig.srv->Sessions()->Count(); };
  sst::FakeControlConn conn;
  auto c = rig.srv->ConnectStream(conn.closeFunc(), rigPrincipal("unix"), serverHello(*rig.srv));
  ASSERT_TRUE(c) << c.error().message();
  c->ConfirmWelcome();
  rig.srv->listeners().addFunc(
      [&](const apitypes::Event& ev, wireEvent&) {
        if (std::holds_alternative<apitypes::ClientLeft>(ev)) steps.add("client_left");
        if (std::holds_alternative<apitypes::SessionDestroyed>(ev)) steps.add("session_destroyed");
      },
      [&] { steps.add("listeners"); });
  EXPECT_FALSE(rig.srv->Close());
  EXPECT_EQ(steps.steps(), (std::vector<std::string>{"client_left", "data", "persister", "session_destroyed",
                                                     "listeners", "loader"}));
  EXPECT_EQ(seenByPersister, 1);
  EXPECT_EQ(rig.srv->listeners().size(), 0u);
  EXPECT_TRUE(c->Stream()->isClosed());
}

TEST(ServerObject, LoadsRunOneAtATimeAndStoreTheirRules) {
  auto rules = std::make_shared<sst::FakeResumeRules>();
  ServerRig rig({.ConfigPath = "/etc/jov/init.lua", .ResumeRules = rules});
  EXPECT_EQ(rig.parts.loader->path, "/etc/jov/init.lua");
  EXPECT_NE(rig.parts.loader->invoker, nullptr);
  EXPECT_EQ(rules->stored(), std::vector<uint64_t>{1});
  rig.parts.loader->duringLoad = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  std::vector<std::thread> loads;
  for (int i = 0; i < 6; i++) loads.emplace_back([&] { rig.srv->loadConfig(base::Background()); });
  for (auto& t : loads) t.join();
  EXPECT_EQ(rig.parts.loader->maxConcurrent.load(), 1);
  EXPECT_EQ(rules->stored(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(ServerObject, TailscaleStatusesBecomeEvents) {
  ServerRig rig;
  std::vector<apitypes::TailscaleStatusChanged> seen;
  auto remove = rig.srv->Listen([&](const apitypes::Event& ev) {
    if (auto* t = std::get_if<apitypes::TailscaleStatusChanged>(&ev)) seen.push_back(*t);
  });
  auto ts = std::make_shared<sst::FakeTailscaleController>();
  rig.srv->SetTailscaleController(ts);
  EXPECT_EQ(rig.srv->tailscaleController(), ts);
  apitypes::ServerTailscaleStatus st;
  st.DNSName = "node.example.ts.net";
  st.AuthURL = "https://login.example/a";
  ts->publish(st);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].DNSName, st.DNSName);
  EXPECT_EQ(seen[0].AuthURL, st.AuthURL);
  remove();
}

TEST(ServerObject, DataHandshakesGoToTheAuthorizer) {
  ServerRig rig;
  rig.parts.data->reason = 7;
  auto hello = rig.srv->RedeemDataHello(base::Background(), "jov-data.v1", Secret{}, rigPrincipal("unix"));
  EXPECT_EQ(hello.second, 7);
  EXPECT_EQ(rig.parts.data->lastSubprotocol, "jov-data.v1");
  rig.parts.data->reason = 3;
  auto resume = rig.srv->RedeemDataResume("jov-data.v2", Secret{}, 99, rigPrincipal("unix"));
  EXPECT_EQ(resume.second, 3);
  EXPECT_EQ(rig.parts.data->lastCount, 99u);
  // Without a data plane every handshake is an internal refusal.
  ServerRig bare({}, [](serverDeps& d) { d.newDataAuthorizer = nullptr; });
  EXPECT_EQ(bare.srv->RedeemDataHello(base::Background(), "x", Secret{}, rigPrincipal("unix")).second,
            kDataRejectInternal);
}

}  // namespace
}  // namespace internal::server
