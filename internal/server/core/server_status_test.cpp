// server.status, server.stop, server.version, server.whoami and
// server.config_reload.
#include <mutex>

#include "internal/server/core/server_fixture.h"
#include "sdk/apitypes/pairing.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

// Joins the log into one string, so that a test can look for a fragment without knowing which line
// holds it.
std::string joinedLines(const base::MemorySink& sink) {
  std::string out;
  for (const auto& l : sink.Lines()) out += l + "\n";
  return out;
}

// Looks for the quoted name followed by a colon, so a plain string value with the same text does
// not count. The search ignores nesting: a member at any depth matches.
bool statusHas(const std::string& json, const std::string& member) {
  return json.find("\"" + member + "\":") != std::string::npos;
}

// Checks both forms of the answer: the JSON text shows which members are left out, and the typed
// output gives exact values. Pairing is then added to the running server, and each transport is
// tried for whether it sees it.
TEST(ServerStatusMethod, WithoutControllersAndWithPairing) {
  ServerRig rig;
  rig.parts.loader->hash = "";
  rig.session();
  rig.session();
  std::string plain = rig.text("tcp", "server.status");
  ASSERT_FALSE(plain.starts_with("error")) << plain;
  EXPECT_FALSE(statusHas(plain, "tailscale")) << plain;
  EXPECT_FALSE(statusHas(plain, "pairing")) << plain;
  EXPECT_TRUE(statusHas(plain, "config")) << plain;
  auto out = rig.call("tcp", "server.status");
  const auto* st = out->As<apitypes::ServerStatusOutput>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->SessionCount, 2);
  // Building the rig already made the first load, so the generation is 1 before any reload.
  EXPECT_EQ(st->Config.Generation, 1);
  EXPECT_EQ(st->Config.Hash, "");
  EXPECT_EQ(st->APIRevision, int64_t(rig.srv->ControlHistory().Range().Max.value()));
  EXPECT_EQ(st->APIMinRevision, int64_t(rig.srv->ControlHistory().Range().Min.value()));
  EXPECT_EQ(st->InstanceID, rig.srv->runtimeInfo().InstanceID);

  auto pairing = std::make_shared<sst::FakePairingController>();
  pairing->status.State = apitypes::PairingStateStarting;
  rig.srv->SetPairingController(pairing);
  struct Case {
    std::string transport;
    bool sees;
  };
  // The empty transport stands for a context without a principal, which must count as remote, not
  // as local.
  for (const Case& c : std::vector<Case>{{"unix", true}, {"named_pipe", true}, {"tcp", false},
                                         {"tailscale", false}, {"pairing", false}, {"", false}}) {
    // The counter runs on through the cases, so each one compares the difference: 1 for unix and
    // named_pipe, 0 for the others. A status that asked the controller and then dropped the answer
    // would fail here.
    int before = pairing->calls.load();
    std::string text = rig.text(c.transport, "server.status");
    EXPECT_EQ(statusHas(text, "pairing"), c.sees) << c.transport << ": " << text;
    EXPECT_EQ(pairing->calls.load() - before, c.sees ? 1 : 0) << c.transport;
  }
}

// The sign-in link of a waiting node signs it in to whoever opens it: only
// local callers see it.
TEST(ServerStatusMethod, TheSignInLinkOnlyReachesLocalCallers) {
  ServerRig rig;
  auto ts = std::make_shared<sst::FakeTailscaleController>();
  ts->status.DNSName = "node.example.ts.net";
  ts->status.AuthURL = "https://login.example/a/123";
  rig.srv->SetTailscaleController(ts);
  for (const std::string transport : {"unix", "named_pipe", "tcp", "tailscale", "pairing", ""}) {
    const bool local = transport == "unix" || transport == "named_pipe";
    // No session exists in this rig, so getting 4 back shows that the count passed in is reported
    // untouched.
    auto st = rig.srv->serverStatusWithSessionCount(rigCaller(transport), 4);
    EXPECT_EQ(st.SessionCount, 4);
    // The node's name reaches every transport; only the link is withheld, so the rest of the
    // Tailscale status must survive for remote callers.
    EXPECT_EQ(st.Tailscale.DNSName, "node.example.ts.net") << transport;
    EXPECT_EQ(st.Tailscale.AuthURL, local ? ts->status.AuthURL : "") << transport;
  }
}

// Saving is asked at every request, so a saver that starts failing or
// recovers shows at once; a server that was told nothing leaves it out.
TEST(ServerStatusMethod, SavingIsReportedAsItIsNow) {
  ServerRig rig;
  std::string plain = rig.text("unix", "server.status");
  EXPECT_FALSE(statusHas(plain, "saving")) << plain;

  std::atomic<int> calls{0};
  apitypes::ServerSavingStatus now{.State = "ok", .Error = "", .Message = ""};
  std::mutex mu;
  rig.srv->SetSavingStatus([&] {
    calls++;
    // The saver locks the same mutex as the change below, so a request never reads the status half
    // replaced, whatever thread it runs on.
    std::lock_guard g(mu);
    return now;
  });
  // The closing brace right after the state matters: it shows that the empty error and message are
  // left out of the JSON.
  EXPECT_NE(rig.text("tcp", "server.status").find(R"("saving":{"state":"ok"})"), std::string::npos);
  {
    std::lock_guard g(mu);
    now = {.State = "disabled", .Error = "the database is damaged", .Message = "run 'jov server stop --discard'"};
  }
  auto out = rig.call("tcp", "server.status");
  ASSERT_TRUE(out) << out.error().message();
  const auto* st = out->As<apitypes::ServerStatusOutput>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Saving, now);
  // One call for each of the two requests made since the saver was set. A cached status would
  // leave this at 1, and the comparison above would see the old state.
  EXPECT_EQ(calls.load(), 2);
}

// Goes through three stages on one server: no controller, a controller that refuses, and one that
// agrees. The controller is set after the methods were registered, so the handler has to look it
// up at each call.
TEST(ServerStatusMethod, Stop) {
  ServerRig rig;
  auto none = rig.call("unix", "server.stop");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this server cannot be stopped through the API");
  EXPECT_EQ(base::CodeOf(none.error()), "not_supported");
  // The type is checked besides the code, since callers may look for a StopError in the error they
  // get.
  EXPECT_NE(base::As<StopError>(none.error()), nullptr);

  auto stop = std::make_shared<sst::FakeStopController>();
  stop->err = base::MakeError<StopError>(apitypes::ErrorCode("conflict"), base::New("the server has 2 sessions"));
  rig.srv->SetStopController(stop);
  auto busy = rig.call("unix", "server.stop", R"({"if_idle":true})");
  ASSERT_FALSE(busy);
  // Equal to the controller's own error, so the handler neither wraps nor rewrites it.
  EXPECT_EQ(busy.error(), stop->err);
  EXPECT_EQ(base::CodeOf(busy.error()), "conflict");
  // An empty error means success, and the reply is then an empty object.
  stop->err = {};
  EXPECT_EQ(rig.text("unix", "server.stop"), "{}");
  // The last request had no arguments, so this shows that if_idle defaults to false and that the
  // true of the earlier request did not stick.
  EXPECT_FALSE(stop->lastIfIdle.load());
  // Two, not three: the first request came before the controller was set and never reached it.
  EXPECT_EQ(stop->calls.load(), 2);
}

TEST(ServerStatusMethod, VersionAndWhoami) {
  ServerRig rig;
  auto v = rig.call("tcp", "server.version");
  ASSERT_TRUE(v) << v.error().message();
  const auto* version = v->As<apitypes::VersionOutput>();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->APIRevision, int64_t(rig.srv->ControlHistory().Range().Max.value()));
  EXPECT_FALSE(version->JovVersion.empty());
  EXPECT_FALSE(version->Platform.empty());

  // An empty transport gives a context with no principal at all, unlike "tcp", which gives an
  // anonymous one.
  auto anonymous = rig.call("", "server.whoami");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(),
            "server.whoami: the request context carries no principal, which every served connection has, so this "
            "request was not dispatched by a listener");
  // The error carries no code, unlike the refusals of server.stop.
  EXPECT_TRUE(base::CodeOf(anonymous.error()).empty());
  // Until runtime information is set, the account is left out of the JSON rather than sent empty.
  EXPECT_EQ(rig.text("unix", "server.whoami").find("\"account\""), std::string::npos);
  rig.srv->SetRuntimeInfo({.Account = "alice"});
  auto who = rig.call("unix", "server.whoami");
  ASSERT_TRUE(who) << who.error().message();
  const auto* w = who->As<apitypes::ServerWhoamiOutput>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Principal, rigPrincipal("unix").API());
  EXPECT_EQ(w->Account, "alice");
}

// Each reload must raise the generation by one and send one KeymapChanged event with the same
// generation and the new hash. The load made while the rig was built is generation 1, so the
// reloads give 2 and 3.
TEST(ServerStatusMethod, ConfigReload) {
  ServerRig rig;
  std::vector<apitypes::KeymapChanged> changed;
  auto remove = rig.srv->Listen([&](const apitypes::Event& ev) {
    if (auto* k = std::get_if<apitypes::KeymapChanged>(&ev)) changed.push_back(*k);
  });
  rig.parts.loader->hash = "abc";
  // Diagnostics alone do not make the call fail: the reload still succeeds and returns them in its
  // reply.
  rig.parts.loader->diagnostics = {apitypes::ConfigDiagnostic{.Message = "init.lua:3: unexpected symbol"}};
  auto out = rig.call("unix", "server.config_reload");
  ASSERT_TRUE(out) << out.error().message();
  const auto* r = out->As<apitypes::ServerConfigReloadOutput>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Generation, 2u);
  ASSERT_EQ(r->Diagnostics.size(), 1u);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Generation, 2u);
  EXPECT_EQ(changed[0].Hash, "abc");
  auto again = rig.call("unix", "server.config_reload");
  EXPECT_EQ(again->As<apitypes::ServerConfigReloadOutput>()->Generation, 3u);
  EXPECT_EQ(changed.size(), 2u);
  // The listener writes into changed, which is destroyed before the rig, so it has to go before
  // the server closes.
  remove();
}

// How the last load went, in server.status and in the reply of the reload
// that made it: the file's path and first error only for local callers;
// and each load's lines in the server's log, at warn when it failed.
TEST(ServerStatusMethod, ConfigStateAndTheLog) {
  auto sink = std::make_shared<base::MemorySink>();
  Config cfg;
  // Without timestamps, each line's text is fixed and can be searched for as it stands.
  cfg.Logger = base::Logger(base::LoggerOptions{.sink = sink, .timestamps = false});
  cfg.ConfigPath = "/home/ann/.config/jov/init.lua";
  const apitypes::ConfigDiagnostic syntax{
      .Severity = apitypes::DiagnosticSeverityError, .Source = "init.lua:3", .Message = "syntax error near '='"};
  const apitypes::ConfigDiagnostic unknown{.Severity = apitypes::DiagnosticSeverityWarning,
                                           .Source = "init.lua:1",
                                           .Message = "jov.set: this version of Jov does not know the setting"};
  // Kept outside the rig so that the test can steer later loads. It has to be set up inside the
  // tweak, because the first load runs while the rig is being built and would be over by the time
  // the constructor returns.
  std::shared_ptr<sst::FakeLoader> loader;
  ServerRig rig(std::move(cfg), [&](serverDeps& d) {
    loader = std::make_shared<sst::FakeLoader>(std::make_shared<sst::StepLog>());
    // The first load, at start, fails with no earlier good one.
    loader->exists = true;
    loader->failed = true;
    loader->settingsIncomplete = true;
    // The warning comes first on purpose: the status must skip it and report the syntax error,
    // which taking the first diagnostic would get wrong.
    loader->diagnostics = {unknown, syntax};
    d.newLoader = [loader](const std::string& path, std::shared_ptr<configScriptInvoker>,
                           std::shared_ptr<configPrompter>) {
      loader->path = path;
      return loader;
    };
  });
  // Copied before any reload, so these lines can only come from the first load.
  const std::string startLog = joinedLines(*sink);
  EXPECT_NE(startLog.find("WARN the configuration file did not load; only the built-in defaults and what it set "
                          "before it stopped are in force"),
            std::string::npos)
      << startLog;
  EXPECT_NE(startLog.find("err=\"init.lua:3: syntax error near '='\""), std::string::npos) << startLog;
  EXPECT_NE(startLog.find("WARN configuration problem"), std::string::npos) << startLog;

  struct Case {
    std::string name;
    bool exists, failed, incomplete;
    std::string state;
    bool kept;
  };
  // The first two rows differ only in incomplete, and that alone turns kept from false to true.
  // The last two have not failed, so nothing counts as kept, even where no file exists.
  const std::vector<Case> cases = {
      {"failed at start", true, true, true, "failed", false},
      {"failed after a good load", true, true, false, "failed", true},
      {"loaded", true, false, false, "loaded", false},
      {"no file", false, false, false, "none", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Row 0 describes the load already made at start. Reloading for it would push each generation
    // one too high.
    if (i > 0) {
      loader->exists = c.exists;
      loader->failed = c.failed;
      loader->settingsIncomplete = c.incomplete;
      auto out = rig.call("unix", "server.config_reload");
      ASSERT_TRUE(out) << out.error().message();
      const auto* r = out->As<apitypes::ServerConfigReloadOutput>();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->State, c.state);
      EXPECT_EQ(r->KeptLastGood, c.kept);
    }
    for (const std::string transport : {"unix", "tcp"}) {
      SCOPED_TRACE(transport);
      const bool local = transport == "unix";
      auto st = rig.srv->serverStatusWithSessionCount(rigCaller(transport), 0);
      // Every load counts, failed or without a file: the rows see generations 1, 2, 3 and 4.
      EXPECT_EQ(st.Config.Generation, int64_t(i + 1));
      EXPECT_EQ(st.Config.State, c.state);
      EXPECT_EQ(st.Config.KeptLastGood, c.kept);
      EXPECT_EQ(st.Config.Path, local ? "/home/ann/.config/jov/init.lua" : "");
      // The loader keeps both diagnostics through all the rows, so the "loaded" row shows that an
      // old error is not reported once a load succeeds.
      EXPECT_EQ(st.Config.Diagnostic, local && c.failed ? syntax : apitypes::ConfigDiagnostic{});
    }
  }
  // Read again to take in the reloads: the same failure now has other words, since a good
  // configuration stays in force, and the loads that did not fail are logged at info.
  const std::string all = joinedLines(*sink);
  EXPECT_NE(all.find("WARN the configuration file did not load; the last good configuration stays in force"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("INFO configuration loaded"), std::string::npos) << all;
  EXPECT_NE(all.find("INFO no configuration file"), std::string::npos) << all;
}

}  // namespace
}  // namespace internal::server
