// jov forward close against the fake server where a real one cannot be
// timed: a session destroyed between resolving and attaching, blocks that
// close during --all; and the orphan warnings. The foreground forwards
// against the fake server with a fake tunnel engine: their arguments, what
// the engine is given, and the exit status of every way a run ends.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/command/command.h"
#include "internal/cli/forward.h"
#include "internal/cli/forward_parts.h"
#include "internal/cli/requests.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli {
namespace {

using FwCall = clitest::Call;
using FwRow = clitest::Row;

constexpr std::string_view kFwS1 = "session:00000000-0000-4000-8000-000000000001";
constexpr std::string_view kFwB1 = "block:00000000-0000-4000-8000-0000001234ab";
constexpr std::string_view kFwB2 = "block:00000000-0000-4000-8000-0000005678cd";
constexpr std::string_view kFwGone = R"(!{"code":"session_not_found","message":"no such session","status":404})";

std::string fwBlockResolved(std::string_view query, std::string_view block) {
  return fmt::format(
      R"({{"results":[{{"query":"{}","status":"resolved","target":{{"kind":"block","session_id":"{}","block_id":"{}","label":""}}}}]}})",
      query, kFwS1, block);
}
std::string fwSessionResolved() {
  return fmt::format(
      R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"work"}}}}]}})",
      kFwS1);
}
std::string fwTwoTunnels() {
  return fmt::format(
      R"({{"blocks":[{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel"}},{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel"}}]}})",
      kFwB1, kFwB2);
}

std::vector<std::string> fwMethods(const clitest::Result& r) {
  std::vector<std::string> out;
  for (const FwCall& c : r.calls) out.push_back(c.method);
  return out;
}

TEST(ForwardCloseTest, GoneSessionsAndVanishedBlocks) {
  clitest::Fake fake;
  // The session went between target.resolve and session.attach: its
  // forwards went with it.
  auto gone = clitest::Expect(&fake, {.name = "destroyed meanwhile",
                                      .args = {"forward", "close", "1234ab"},
                                      .replies = {{"target.resolve", fwBlockResolved("1234ab", kFwB1)},
                                                  {"session.attach", std::string(kFwGone)}},
                                      .out = "",
                                      .status = 0});
  EXPECT_EQ(fwMethods(gone), (std::vector<std::string>{"target.resolve", "session.attach"}));

  // Both blocks close before --all reaches them.
  auto vanished = clitest::Expect(
      &fake, {.name = "closed meanwhile",
              .args = {"forward", "close", "--all"},
              .replies = {{"target.resolve", fwSessionResolved()},
                          {"session.attach", "{}"},
                          {"session.list_blocks", fwTwoTunnels()},
                          {"session.list_clients", R"({"clients":[]})"},
                          {"block.method", R"({"flavor":"dial","target":"db:5432","connections":0})"},
                          {"block.close", R"(!{"code":"not_found","message":"no such block","status":404})"}},
              .out = "",
              .status = 0});
  EXPECT_EQ(std::count(vanished.calls.begin(), vanished.calls.end(),
                       FwCall{"block.close", fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kFwS1, kFwB2)}),
            1);

  // The session goes while --orphaned lists it.
  auto listing = clitest::Expect(&fake, {.name = "destroyed while listed",
                                         .args = {"forward", "close", "--orphaned"},
                                         .replies = {{"target.resolve", fwSessionResolved()},
                                                     {"session.attach", "{}"},
                                                     {"session.list_blocks", std::string(kFwGone)}},
                                         .out = "",
                                         .status = 0});
  EXPECT_EQ(fwMethods(listing).back(), "session.list_blocks");

  // Any other refusal of a close is the command's failure.
  auto refused = clitest::Run(&fake, {.name = "refused",
                                      .args = {"forward", "close", "--all"},
                                      .replies = {{"target.resolve", fwSessionResolved()},
                                                  {"session.attach", "{}"},
                                                  {"session.list_blocks", fwTwoTunnels()},
                                                  {"session.list_clients", R"({"clients":[]})"},
                                                  {"block.method", R"({"flavor":"listen","connections":0})"},
                                                  {"block.close", R"(!{"code":"refused","message":"no","status":403})"}}});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(std::count(refused.calls.begin(), refused.calls.end(),
                       FwCall{"block.close", fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kFwS1, kFwB1)}),
            1);
  const std::vector<std::string> sent = fwMethods(refused);
  EXPECT_EQ(sent.back(), "block.close");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "block.close"), 1);
}

// The person named forwards, so a name that finds none speaks of forwards
// and says where to look.
TEST(ForwardCloseTest, AnUnknownNameIsCalledAForward) {
  clitest::Fake fake;
  const std::string twoLabelled =
      fmt::format(R"({{"results":[{{"query":"web","status":"ambiguous","reason":"2 blocks are labelled web",)"
                  R"("candidates":[{{"kind":"block","block_id":"{}","label":"web","where":"work: 1"}},)"
                  R"({{"kind":"block","block_id":"{}","label":"web","where":"work: 2"}}]}}]}})",
                  kFwB1, kFwB2);
  std::vector<FwRow> rows = {
      {.name = "not found",
       .args = {"forward", "close", "nosuch"},
       .replies = {{"target.resolve", R"({"results":[{"query":"nosuch","status":"not_found"}]})"}},
       .err = "Error: forward \"nosuch\" not found; jov forward ls lists the forwards\n",
       .status = 3},
      {.name = "not found with the server's reason",
       .args = {"forward", "close", "-s", "work", "nosuch"},
       .replies = {{"target.resolve",
                    R"({"results":[{"query":"nosuch","status":"not_found","reason":"no such block"}]})"}},
       .err = "Error: forward \"nosuch\" not found: no such block; jov forward ls lists the forwards\n",
       .status = 3},
      {.name = "ambiguous",
       .args = {"forward", "close", "web"},
       .replies = {{"target.resolve", twoLabelled}},
       .err = "Error: forward \"web\" is ambiguous: 2 blocks are labelled web\n"
              "  web  \u20261234ab  work: 1\n"
              "  web  \u20265678cd  work: 2\n",
       .status = 3},
  };
  for (FwRow& row : rows) clitest::Expect(&fake, row);
}

TEST(ForwardListTest, OrphanWarnings) {
  auto row = [](std::string session, std::string_view id, std::string state) {
    forwardListRow r;
    r.session = std::move(session);
    r.listing.SessionID = *sdk::apitypes::ParseSessionID(id);
    r.listing.State = std::move(state);
    return r;
  };
  const std::string s2 = "session:00000000-0000-4000-8000-000000000002";
  const std::vector<forwardListRow> rows = {
      row("work", kFwS1, "active"),  row("it's", s2, "orphaned"),     row("work", kFwS1, "orphaned"),
      row("work", kFwS1, "orphaned"), row("it's", s2, "away"),
  };
  EXPECT_EQ(orphanedForwardsWarnings(rows, true),
            (std::vector<std::string>{
                "warning: 1 forward in session it's has no client; close it with jov forward close --orphaned -s "
                "'it'\\''s'",
                "warning: 2 forwards in session work have no client; close them with jov forward close --orphaned "
                "-s work"}));
  EXPECT_EQ(orphanedForwardsWarnings({rows[2], rows[3]}, false),
            (std::vector<std::string>{
                "warning: 2 forwards have no client; close them with jov forward close --orphaned"}));
  EXPECT_TRUE(orphanedForwardsWarnings({rows[0], rows[4]}, true).empty());
}

// A tunnel engine that records what it was given and ends as told.
struct fwdFakeEngine {
  struct State {
    std::mutex mu;
    std::optional<forwardConfig> cfg;
    bool ownAPI = false;  // the control client's own request path at start
    base::Error startErr, runErr, closeErr;
    std::vector<std::string> addrs{"127.0.0.1:41000"};
    std::function<void()> onStart, onRun;
    int runs = 0, closes = 0;
    bool closeCtxDone = true;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  class tunnel final : public forwardTunnel {
   public:
    explicit tunnel(std::shared_ptr<State> s) : s_(std::move(s)) {}
    base::Error Run(const base::Context&) override {
      ++s_->runs;
      if (s_->onRun) s_->onRun();
      return s_->runErr;
    }
    base::Error Close(const base::Context& ctx) override {
      ++s_->closes;
      s_->closeCtxDone = ctx.IsDone();
      return s_->closeErr;
    }
    std::vector<std::string> Addrs() const override { return s_->addrs; }

   private:
    std::shared_ptr<State> s_;
  };

  forwardEngine engine() const {
    return [s = s](const base::Context&, forwardConfig cfg) -> base::Result<std::unique_ptr<forwardTunnel>> {
      s->ownAPI = dynamic_cast<requestInvoker*>(&cfg.Control->Api().invoker()) == nullptr;
      s->cfg = cfg;
      if (s->onStart) s->onStart();
      if (s->startErr) return base::Unexpected(s->startErr);
      return std::make_unique<tunnel>(s);
    };
  }
  // Adds the forward group on this engine to the root as "fakefwd".
  clitest::Setup setup() const {
    forwardEngine e = engine();
    return [e](App& app) {
      app.extendRoot = [&app, e](command::Command& root) {
        clitest::AddTestCommand(app, root);
        auto group = newForwardCommandWith(app, e);
        group->use = "fakefwd [command]";
        group->aliases.clear();
        group->hidden = true;
        root.Add(std::move(group));
      };
    };
  }
};

std::map<std::string, clitest::Reply> fwdSessionReplies() { return {{"target.resolve", fwSessionResolved()}}; }

TEST(ForwardNewTest, ArgumentsAreCheckedBeforeConnecting) {
  clitest::Fake fake;
  fwdFakeEngine eng;
  auto specError = [](tunnel::Direction d, std::string_view text) {
    return "Error: " + tunnel::ParseSpec(d, text).error().message() + "\n";
  };
  const std::vector<clitest::Row> rows = {
      {.name = "nothing to forward", .args = {"fakefwd", "new", "--session", "work"},
       .err = "Error: give at least one -L or -R\n", .status = 2},
      {.name = "one bad value among good ones",
       .args = {"fakefwd", "new", "-L", "8080:localhost:80", "-L", "8080:localhost"},
       .err = specError(tunnel::Local, "8080:localhost"), .status = 2},
      {.name = "every -L before any -R", .args = {"fakefwd", "new", "-R", "nope", "-L", "alsono"},
       .err = specError(tunnel::Local, "alsono"), .status = 2},
      {.name = "a blank session", .args = {"fakefwd", "new", "-L", "8080:localhost:80", "-s", " "},
       .err = "Error: invalid session: target must not be empty\n", .status = 2},
      {.name = "a session with a control character",
       .args = {"fakefwd", "new", "-L", "8080:localhost:80", "--session", "a\tb"},
       .err = "Error: invalid session: target \"a\\tb\" contains a control character\n", .status = 2},
  };
  // Status 2 is a usage error: the usage hint follows the message.
  for (const clitest::Row& row : rows) {
    clitest::Result r = clitest::Run(&fake, row, eng.setup());
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(row.err + "\nUsage:\n")) << row.name << ": " << r.err;
  }
  EXPECT_EQ(fake.Connections(), 0);
  EXPECT_FALSE(eng.s->cfg.has_value());
}

TEST(ForwardNewTest, TheEngineIsGivenTheRunsSettings) {
  clitest::Fake fake;
  fwdFakeEngine eng;
  clitest::Result r = clitest::Run(
      &fake,
      {.name = "two forwards",
       .args = {"--timeout", "7s", "fakefwd", "new", "-R", "9000:localhost:80", "-L", "8080:db:5432"},
       .replies = fwdSessionReplies()},
      eng.setup());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(eng.s->cfg.has_value());
  const forwardConfig& cfg = *eng.s->cfg;
  ASSERT_EQ(cfg.Forwards.size(), 2u);
  EXPECT_EQ(cfg.Forwards[0], tunnel::ParseSpec(tunnel::Local, "8080:db:5432").value());
  EXPECT_EQ(cfg.Forwards[1], tunnel::ParseSpec(tunnel::Remote, "9000:localhost:80").value());
  EXPECT_EQ(cfg.SessionID.String(), kFwS1);
  EXPECT_EQ(cfg.RequestTimeout, std::chrono::seconds(7));
  EXPECT_EQ(cfg.Server, server::lifecycle::ParseEndpoint(fake.SocketPath()).value().String());
  EXPECT_EQ(cfg.ControlOptions.size(), 2u);
  EXPECT_TRUE(eng.s->ownAPI) << "the command line's request path stayed installed after the plan";
  EXPECT_EQ(eng.s->runs, 1);
  EXPECT_EQ(eng.s->closes, 1);
  // The session was asked for as the default one, in no scope.
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls[0].method, "target.resolve");
  // The client describes itself with this machine's short name.
  const std::string label = forwardClientInfo().Label;
  ASSERT_EQ(fake.Hellos().size(), 1u);
  if (!label.empty()) {
    EXPECT_NE(fake.Hellos()[0].find("\"label\":\"" + label + "\""), std::string::npos) << fake.Hellos()[0];
  }
}

TEST(ForwardRunTest, ExitStatuses) {
  const base::Error gone = base::Errorf("the session is gone: {}", base::Error(sdk::apiclient::ErrSessionGone));
  struct Case {
    std::string name;
    std::function<void(fwdFakeEngine::State&)> arrange;
    int status;
    std::string err;
    int runs, closes;
  } cases[] = {
      {"ends cleanly", [](auto&) {}, 0, "", 1, 1},
      {"session gone at start", [&](auto& s) { s.startErr = gone; }, 3,
       "Error: session \u2026000001 is gone, so its forwards cannot start\n", 0, 0},
      {"another start failure", [](auto& s) { s.startErr = base::New("tunnel: no forwards"); }, 1,
       "Error: tunnel: no forwards\n", 0, 0},
      {"session destroyed while running", [&](auto& s) { s.runErr = gone; }, 3,
       "Error: session \u2026000001 is gone, so its forwards stopped\n", 1, 1},
      {"another run failure", [](auto& s) { s.runErr = base::New("boom"); }, 1, "Error: boom\n", 1, 1},
      {"a failed close after a clean run", [](auto& s) { s.closeErr = base::New("closing the tunnel: x"); }, 1,
       "Error: closing the tunnel: x\n", 1, 1},
      {"a failed run hides the failed close",
       [](auto& s) {
         s.runErr = base::New("boom");
         s.closeErr = base::New("closing");
       },
       1, "Error: boom\n", 1, 1},
      {"no listening address for share", [](auto& s) { s.addrs = {}; }, 1,
       "Error: the tunnel does not have exactly one forward\n", 0, 1},
  };
  for (const Case& c : cases) {
    clitest::Fake fake;
    fwdFakeEngine eng;
    c.arrange(*eng.s);
    const bool share = c.name.find("share") != std::string::npos;
    clitest::Result r = clitest::Run(
        &fake,
        {.name = c.name,
         .args = share ? std::vector<std::string>{"fakefwd", "share", "3000"}
                       : std::vector<std::string>{"fakefwd", "new", "-L", "8080:localhost:80"},
         .replies = fwdSessionReplies()},
        eng.setup());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(eng.s->runs, c.runs) << c.name;
    EXPECT_EQ(eng.s->closes, c.closes) << c.name;
    if (c.closes == 0) { EXPECT_EQ(fake.LastClientClose(), 1000) << c.name; }
  }
}

TEST(ForwardRunTest, InterruptsAndPlans) {
  // Ctrl-C while the forwards run: the close still gets a live context,
  // and the run succeeds.
  {
    clitest::Fake fake;
    fwdFakeEngine eng;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    eng.s->onRun = cancel;
    clitest::Result r = clitest::Run(
        &fake, {.name = "interrupted",
                 .args = {"fakefwd", "new", "-L", "8080:localhost:80"},
                 .replies = fwdSessionReplies(),
                 .ctx = ctx},
        eng.setup());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eng.s->closes, 1);
    EXPECT_FALSE(eng.s->closeCtxDone);
  }
  // Interrupted before the start returned: 130.
  {
    clitest::Fake fake;
    fwdFakeEngine eng;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    eng.s->onStart = cancel;
    eng.s->startErr = base::New("attaching to the session: context canceled");
    clitest::Result r = clitest::Run(
        &fake, {.name = "interrupted start",
                 .args = {"fakefwd", "new", "-L", "8080:localhost:80"},
                 .replies = fwdSessionReplies(),
                 .ctx = ctx},
        eng.setup());
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(eng.s->runs, 0);
  }
  // A session that does not resolve ends the run before the engine starts.
  {
    clitest::Fake fake;
    fwdFakeEngine eng;
    clitest::Result r = clitest::Run(
        &fake,
        {.name = "unknown session",
         .args = {"fakefwd", "new", "-L", "8080:x:1", "-s", "nope"},
         .replies = {{"target.resolve",
                      R"({"results":[{"query":"nope","status":"not_found","reason":"no such session"}]})"}}},
        eng.setup());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(eng.s->cfg.has_value());
    EXPECT_EQ(fake.LastClientClose(), 1000);
  }
}

TEST(ForwardOpenTest, PrintsWhereTheForwardListens) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, out;
    int status = 0;
    std::string err;
  } cases[] = {
      {{"fakefwd", "open", "--url-only", "8080"}, "127.0.0.1:41000", "http://localhost:41000\n"},
      {{"fakefwd", "open", "--no-open", "-b", "::1", "3000"}, "[::1]:41001", "http://[::1]:41001\n"},
      {{"fakefwd", "open", "--url-only", "-b", "*", "postgres://db/app"}, "0.0.0.0:41002",
       "postgres://localhost:41002/app\n"},
      {{"fakefwd", "share", "3000"}, "127.0.0.1:42000", "localhost:42000\n"},
      {{"fakefwd", "share", "-b", "*", "http://localhost:3000/app"}, "0.0.0.0:42001",
       "http://localhost:42001/app\n"},
      {{"fakefwd", "open", "gopher://host/"}, "", "", 2,
       "Error: target \"gopher://host/\": give a port; jov does not know the usual port for gopher\n"},
      {{"fakefwd", "open", "localhost:0"}, "", "", 2,
       "Error: target \"localhost:0\": port \"0\" is not a number from 1 to 65535\n"},
      {{"fakefwd", "share", "-b", "box", "3000"}, "", "", 2, ""},
      {{"fakefwd", "open", "-s", " ", "3000"}, "", "", 2, "Error: invalid session: target must not be empty\n"},
      {{"fakefwd", "open", "we\x01" "b"}, "", "", 2, "Error: target \"we\\x01b\" contains a control character\n"},
  };
  for (const Case& c : cases) {
    clitest::Fake fake;
    fwdFakeEngine eng;
    eng.s->addrs = {c.addr};
    std::vector<std::string> opened;
    clitest::Setup setup = eng.setup();
    clitest::Result r = clitest::Run(&fake, {.name = c.args.back(), .args = c.args, .replies = fwdSessionReplies()}, [&](App& app) {
      setup(app);
      app.openURLFunc = [&](const base::Context&, std::string_view url) {
        opened.emplace_back(url);
        return base::Error();
      };
    });
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    if (c.status != 0) {
      if (!c.err.empty()) { EXPECT_TRUE(r.err.starts_with(c.err + "\nUsage:\n")) << r.err; }
      EXPECT_EQ(fake.Connections(), 0) << c.args.back();
    }
    EXPECT_TRUE(opened.empty()) << c.args.back();
    if (c.status == 0) {
      ASSERT_TRUE(eng.s->cfg.has_value());
      const tunnel::Spec& spec = eng.s->cfg->Forwards.at(0);
      EXPECT_EQ(spec.Direction, c.args[1] == "share" ? tunnel::Remote : tunnel::Local);
    }
  }
}

// Standard error that says when a line arrives.
class fwdSignallingWriter final : public base::Writer {
 public:
  explicit fwdSignallingWriter(base::Writer* inner) : inner_(inner) {}
  base::IOResult Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    cv.notify_all();
    return inner_->Write(data);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string text;

 private:
  base::Writer* inner_;
};

TEST(ForwardOpenTest, OpensTheURLAndWarnsWhenItCannot) {
  clitest::Fake fake;
  fwdFakeEngine eng;
  std::unique_ptr<fwdSignallingWriter> err;
  std::vector<std::string> opened;
  // The run lasts until the opener's warning has arrived.
  eng.s->onRun = [&] {
    std::unique_lock lock(err->mu);
    err->cv.wait_for(lock, std::chrono::seconds(30), [&] { return err->text.find("warning:") != std::string::npos; });
  };
  clitest::Setup setup = eng.setup();
  clitest::Result r = clitest::Run(&fake, {.name = "opens", .args = {"fakefwd", "open", "-p", "9000", "8080"}, .replies = fwdSessionReplies()},
                                   [&](App& app) {
                                     setup(app);
                                     err = std::make_unique<fwdSignallingWriter>(app.Stderr);
                                     app.Stderr = err.get();
                                     app.openURLFunc = [&](const base::Context&, std::string_view url) {
                                       opened.emplace_back(url);
                                       return base::New("no display");
                                     };
                                   });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "http://localhost:41000\n");
  EXPECT_EQ(r.err, "warning: could not open http://localhost:41000: no display\n");
  EXPECT_EQ(opened, (std::vector<std::string>{"http://localhost:41000"}));
  ASSERT_TRUE(eng.s->cfg.has_value());
  EXPECT_EQ(eng.s->cfg->Forwards.at(0).Listen.Port(), 9000);
  EXPECT_EQ(eng.s->cfg->Forwards.at(0).Port, 8080);
  EXPECT_EQ(eng.s->cfg->Forwards.at(0).Host, "localhost");
}

TEST(ForwardOpenTest, TerminalBlocks) {
  const std::string terminal = fmt::format(
      R"({{"block":{{"block_id":"{}","label":"web","creator_name":"com.brindlewharf.terminal","flavor":"com.brindlewharf.terminal.shell"}},"api":{{}}}})",
      kFwB1);
  const std::string tunnelBlock = fmt::format(
      R"({{"block":{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel","flavor":"com.brindlewharf.tunnel.dial"}},"api":{{}}}})",
      kFwB1);
  const std::string onePort =
      R"({"status":"ok","ports":[{"port":5173,"address":"0.0.0.0","protocol":"tcp","first_seen_at":"2026-01-01T00:00:00Z","pid":7},{"port":5173,"address":"::","protocol":"tcp","first_seen_at":"2026-01-01T00:00:00Z","pid":7}],"processes":[]})";
  const std::string twoPorts =
      R"({"status":"ok","ports":[{"port":3000,"address":"127.0.0.1","protocol":"tcp","first_seen_at":"2026-01-01T00:00:00Z","pid":7},{"port":9229,"address":"127.0.0.1","protocol":"tcp","first_seen_at":"2026-01-01T00:00:00Z","pid":8}],"processes":[{"pid":7,"user_id":0,"name":"node","script":"/srv/app/server.js"},{"pid":8,"user_id":0,"name":"node"}]})";
  struct Case {
    std::string name;
    std::map<std::string, clitest::Reply> replies;
    int status;
    std::string err;
  } cases[] = {
      {"one listener", {{"session.describe_block", terminal}, {"block.method", onePort}}, 0, ""},
      {"two listeners", {{"session.describe_block", terminal}, {"block.method", twoPorts}}, 1,
       "Error: the programs in block \"web\" listen on 2 ports; forward one with:\n"
       "  jov forward open 127.0.0.1:3000  (server.js)\n"
       "  jov forward open 127.0.0.1:9229  (node)\n"},
      {"not a terminal", {{"session.describe_block", tunnelBlock}}, 1,
       "Error: block \"web\" is com.brindlewharf.tunnel.dial, not a terminal, so it has no ports to forward\n"},
      {"a server without the ports method",
       {{"session.describe_block", terminal},
        {"block.method", R"(!{"code":"method_not_found","message":"no method ports","status":404})"}},
       1, "Error: this server is too old to list a terminal's ports; give the port to forward instead\n"},
      {"listing fails otherwise",
       {{"session.describe_block", terminal},
        {"block.method", R"(!{"code":"internal","message":"scan failed","status":500})"},
        {"session.list_blocks", R"({"blocks":[]})"}},
       1, ""},
      // describe_block does not say the session went; asking again does.
      {"the session went",
       {{"session.describe_block", std::string(kFwGone)}, {"session.list_blocks", std::string(kFwGone)}}, 3,
       "Error: session \u2026000001 is gone, so its forwards cannot start\n"},
  };
  for (Case& c : cases) {
    clitest::Fake fake;
    fwdFakeEngine eng;
    eng.s->addrs = {"127.0.0.1:41000"};
    c.replies["target.resolve"] = fwBlockResolved("web", kFwB1);
    if (!c.replies.contains("session.attach")) c.replies["session.attach"] = "{}";
    clitest::Result r = clitest::Run(
        &fake, {.name = c.name, .args = {"fakefwd", "open", "--url-only", "web", "-s", "other"}, .replies = c.replies},
        eng.setup());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.name == "listing fails otherwise") {
      EXPECT_TRUE(r.err.starts_with("Error: listing the ports of block \"web\": ")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Looked for in the session -s names.
    ASSERT_FALSE(r.calls.empty());
    EXPECT_NE(r.calls[0].args.find("\"session\":\"other\""), std::string::npos) << r.calls[0].args;
    if (c.status != 0) {
      EXPECT_FALSE(eng.s->cfg.has_value()) << c.name;
      continue;
    }
    EXPECT_EQ(r.out, "http://localhost:41000\n");
    ASSERT_TRUE(eng.s->cfg.has_value());
    EXPECT_EQ(eng.s->cfg->SessionID.String(), kFwS1);
    const tunnel::Spec& spec = eng.s->cfg->Forwards.at(0);
    EXPECT_EQ(spec.Host, "127.0.0.1");
    EXPECT_EQ(spec.Port, 5173);
    EXPECT_EQ(spec.Direction, tunnel::Local);
  }
}

TEST(ForwardSSHAgentTest, Arguments) {
  clitest::Fake fake;
  fwdFakeEngine eng;
  const std::vector<clitest::Row> rows = {
      {.name = "no agent", .args = {"fakefwd", "ssh-agent"}, .env = {{"SSH_AUTH_SOCK", ""}},
       .err = "Error: no SSH agent to forward: SSH_AUTH_SOCK is not set; start an agent or give --agent\n",
       .status = 2},
      {.name = "a bad session", .args = {"fakefwd", "ssh-agent", "--agent", "/tmp/agent.sock", "-s", "\t"},
       .err = "Error: invalid session: target must not be empty\n", .status = 2},
      {.name = "a path AgentSpec refuses", .args = {"fakefwd", "ssh-agent", "--agent", "/tmp/" + std::string(200, 'a')},
       .err = "Error: " + tunnel::AgentSpec("/tmp/" + std::string(200, 'a')).error().message() + "\n", .status = 2},
  };
  // Status 2 is a usage error: the usage hint follows the message.
  for (const clitest::Row& row : rows) {
    clitest::Result r = clitest::Run(&fake, row, eng.setup());
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(row.err + "\nUsage:\n")) << row.name << ": " << r.err;
  }
  EXPECT_EQ(fake.Connections(), 0);

  // SSH_AUTH_SOCK is read through the run's environment; --agent wins.
  for (const auto& [args, want] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"fakefwd", "ssh-agent"}, "/tmp/env-agent.sock"},
           {{"fakefwd", "ssh-agent", "--agent", "/tmp/flag-agent.sock"}, "/tmp/flag-agent.sock"}}) {
    clitest::Result r =
        clitest::Run(&fake, {.name = want, .args = args, .env = {{"SSH_AUTH_SOCK", "/tmp/env-agent.sock"}}, .replies = fwdSessionReplies()},
                     eng.setup());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eng.s->cfg.has_value());
    EXPECT_EQ(eng.s->cfg->Forwards, (std::vector<tunnel::Spec>{tunnel::AgentSpec(want).value()}));
  }
}

}  // namespace
}  // namespace internal::cli
