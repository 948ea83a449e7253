#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/io/deadline.h"
#include "base/log.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"

namespace internal::server::lifecycle {
namespace stdio_test {

using namespace std::chrono_literals;

base::Error Exit(int code, std::vector<std::string> lines) {
  return base::MakeError<sshtunnel::RemoteError>("ann@box", code, std::move(lines));
}

const std::string kPipeStatus = R"({"listeners":[{"endpoint":"npipe:////./pipe/jov","primary":true}]})";
const std::string kPipeStarted = R"({"listeners":[{"endpoint":"npipe:////./pipe/jov","primary":true}],"started":true})";

// A bridge on a fake host. It gives answer once it holds want bytes, then
// ends with end (the end of input, or the bridge's exit).
class BridgeConn final : public sshtunnel::LoginConn, public sshtunnel::HalfCloser {
 public:
  BridgeConn(std::string answer, base::Error end, size_t want = 0)
      : answer_(std::move(answer)), end_(std::move(end)), want_(want) {}

  base::IOResult Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    // Bounded, so a fault that leaves the reader waiting fails the test.
    if (!cv_.wait_for(lock, 30s, [&] { return closed_ || writeClosed_ || got_.size() >= want_; })) {
      return {0, base::New("the test bridge waited 30 s for bytes that never came")};
    }
    if (closed_) return {0, base::ErrFileClosed};
    if (got_.size() < want_) return {0, end_};  // input ended short
    if (pos_ < answer_.size()) {
      const size_t n = std::min(buf.size(), answer_.size() - pos_);
      std::copy_n(answer_.data() + pos_, n, buf.data());
      pos_ += n;
      return {n, {}};
    }
    return {0, end_};
  }
  base::IOResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_ || writeClosed_) return {0, base::ErrFileClosed};
    got_.append(data);
    cv_.notify_all();
    return {data.size(), {}};
  }
  base::Error CloseWrite() override {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return {};
  }
  sshtunnel::Addr LocalAddr() const override { return {"ssh", "local"}; }
  sshtunnel::Addr RemoteAddr() const override { return {"ssh", "ann@box"}; }
  bool LoggedIn() const override { return true; }
  base::Error SetDeadline(sshtunnel::Deadline) override { return {}; }
  base::Error SetReadDeadline(sshtunnel::Deadline) override { return {}; }
  base::Error SetWriteDeadline(sshtunnel::Deadline) override { return {}; }

  std::string got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool writeClosed() const {
    std::lock_guard lock(mu_);
    return writeClosed_;
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  const std::string answer_;
  const base::Error end_;
  const size_t want_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  size_t pos_ = 0;
  bool closed_ = false;
  bool writeClosed_ = false;
  int closes_ = 0;
};

// What the route's dial gets: a handle on a bridge the test keeps.
class BridgeHandle final : public sshtunnel::LoginConn, public sshtunnel::HalfCloser {
 public:
  explicit BridgeHandle(std::shared_ptr<BridgeConn> b) : b_(std::move(b)) {}
  base::IOResult Read(std::span<char> buf) override { return b_->Read(buf); }
  base::IOResult Write(std::string_view d) override { return b_->Write(d); }
  base::Error CloseWrite() override { return b_->CloseWrite(); }
  base::Error Close() override { return b_->Close(); }
  sshtunnel::Addr LocalAddr() const override { return b_->LocalAddr(); }
  sshtunnel::Addr RemoteAddr() const override { return b_->RemoteAddr(); }
  bool LoggedIn() const override { return true; }
  base::Error SetDeadline(sshtunnel::Deadline t) override { return b_->SetDeadline(t); }
  base::Error SetReadDeadline(sshtunnel::Deadline t) override { return b_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(sshtunnel::Deadline t) override { return b_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<BridgeConn> b_;
};

struct MemHosts final : SSHStdioHostCache {
  std::mutex mu;
  std::map<std::string, SSHStdioHost> m;
  void DeleteStdioHost(const std::string& k) override {
    std::lock_guard lock(mu);
    m.erase(k);
  }
  std::pair<SSHStdioHost, bool> LoadStdioHost(const std::string& k) override {
    std::lock_guard lock(mu);
    auto it = m.find(k);
    if (it == m.end()) return {{}, false};
    return {it->second, true};
  }
  void StoreStdioHost(const std::string& k, const SSHStdioHost& h) override {
    std::lock_guard lock(mu);
    m[k] = h;
  }
};

struct FixedAskpass final : SSHAskpass {
  sshtunnel::AskpassPrompt prompt;
  base::Error Close() override { return {}; }
  base::Result<sshtunnel::AskpassPrompt> Start() override { return prompt; }
};

std::string Line(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

class SSHStdioTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)CloseSSHTunnels(); }
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
  }
  std::shared_ptr<sshRoute> Route(const std::string& text, SSHOptions o = {}) {
    auto ep = ParseEndpoint(text);
    EXPECT_TRUE(ep) << ep.error().message();
    o.StdioHostCache = hosts_;
    if (o.SSHPath.empty()) o.SSHPath = "/nonexistent/ssh";  // nothing here reaches a real host
    SetSSHOptions(o);
    auto r = routeFor(*ep);
    r->seams.output = [this](const base::Context&, const sshtunnel::Command& c) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      lines_.push_back(Line(c.Args));
      return answer_(lines_.back());
    };
    r->seams.dial = [this](const base::Context&,
                           const sshtunnel::Command& c) -> base::Result<std::unique_ptr<sshtunnel::LoginConn>> {
      std::lock_guard lock(mu_);
      dialed_.push_back(Line(c.Args));
      if (bridges_.empty()) return base::Unexpected(base::New("the test has no more bridges"));
      auto b = bridges_.front();
      bridges_.erase(bridges_.begin());
      if (onDial_) onDial_();
      return std::unique_ptr<sshtunnel::LoginConn>(std::make_unique<BridgeHandle>(b));
    };
    return r;
  }
  std::shared_ptr<BridgeConn> Bridge(std::string answer, base::Error end, size_t want = 0) {
    auto b = std::make_shared<BridgeConn>(std::move(answer), std::move(end), want);
    std::lock_guard lock(mu_);
    bridges_.push_back(b);
    return b;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  static std::string ReadAll(sshtunnel::LoginConn& c, base::Error* err) {
    std::string out;
    char buf[64];
    for (;;) {
      auto r = c.Read(buf);
      out.append(buf, r.n);
      if (r.err) {
        *err = r.err;
        return out;
      }
    }
  }

  std::shared_ptr<MemHosts> hosts_ = std::make_shared<MemHosts>();
  std::mutex mu_;
  std::vector<std::string> lines_;   // remote commands run
  std::vector<std::string> dialed_;  // bridge commands dialled
  std::vector<std::shared_ptr<BridgeConn>> bridges_;
  std::function<base::Result<std::string>(const std::string&)> answer_ = [](const std::string&) {
    return base::Result<std::string>(kPipeStatus);
  };
  std::function<void()> onDial_;
};

TEST_F(SSHStdioTest, OnlyTheFirstBridgeMayAskUnlessTheAskpassAsksEveryRun) {
  SSHOptions o;
  o.Prompt = sshtunnel::TerminalPrompt{};
  auto r = Route("ssh://ann@box/run/jov%20dir/jov.sock", o);
  {
    std::lock_guard lock(r->mu);
    r->jovProgram = "~/.local/bin/jov";
    auto first = r->bridgeCommand();
    auto second = r->bridgeCommand();
    EXPECT_TRUE(std::holds_alternative<sshtunnel::TerminalPrompt>(first.Prompt));
    EXPECT_TRUE(std::holds_alternative<sshtunnel::NoPrompt>(second.Prompt));
    EXPECT_EQ(first.Args, (std::vector<std::string>{"~/.local/bin/jov", "-S", "'/run/jov dir/jov.sock'", "__internal",
                                                     "dial-stdio"}));
    EXPECT_EQ(first.Destination, "ssh://ann@box");
    EXPECT_EQ(r->stdioDials, 2);
  }

  for (bool everyRun : {false, true}) {
    SCOPED_TRACE(everyRun);
    (void)CloseSSHTunnels();
    auto askpass = std::make_shared<FixedAskpass>();
    askpass->prompt = {.Program = "/usr/bin/jov", .EveryRun = everyRun};
    SSHOptions a;
    a.Askpass = askpass;
    auto ra = Route("ssh://ann@box", a);
    std::lock_guard la(ra->mu);
    EXPECT_TRUE(std::holds_alternative<sshtunnel::AskpassPrompt>(ra->bridgeCommand().Prompt));
    EXPECT_EQ(std::holds_alternative<sshtunnel::AskpassPrompt>(ra->bridgeCommand().Prompt), everyRun);
    EXPECT_EQ(ra->bridgeCommand().Args, (std::vector<std::string>{"jov", "__internal", "dial-stdio"}))
        << "no socket and no program known: plain jov";
  }
}

TEST_F(SSHStdioTest, TheBridgeIsToldNotToAutostartWhenNoDialAllowedItOrThePipeHostStartsItByStatus) {
  struct Case {
    std::string name;
    bool denied, allowed, namedPipe;
    sshAutostartMode mode;
    bool noAutostart;
  };
  const std::vector<Case> cases = {
      {"every dial without autostart", true, false, false, sshAutostartMode::kUnknown, true},
      {"one dial allowed it", true, true, false, sshAutostartMode::kUnknown, false},
      {"only dials with autostart", false, true, false, sshAutostartMode::kScript, false},
      {"named pipe, mode unknown", false, true, true, sshAutostartMode::kUnknown, true},
      {"named pipe, mode script", false, true, true, sshAutostartMode::kScript, true},
      {"named pipe, mode autostart-status", false, true, true, sshAutostartMode::kAutostartStatus, true},
      {"named pipe, mode status", false, true, true, sshAutostartMode::kStatus, false},
      {"named pipe, mode status, never allowed", true, false, true, sshAutostartMode::kStatus, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)CloseSSHTunnels();
    auto r = Route("ssh://ann@box");
    if (c.denied) r->noteAutostart(false);
    if (c.allowed) r->noteAutostart(true);
    std::lock_guard lock(r->mu);
    r->namedPipe = c.namedPipe;
    r->autostartMode = c.mode;
    r->jovProgram = "jov";
    const auto words = r->bridgeCommand().Args;
    EXPECT_EQ(words.back() == "--autostart=false", c.noAutostart) << Line(words);
  }
  // A route that goes through sh goes there for the bridge too.
  auto r = Route("ssh://ann@box/run/s.sock");
  std::lock_guard lock(r->mu);
  r->jovProgram = "jov";
  r->posixSh = true;
  EXPECT_EQ(Line(r->bridgeCommand().Args), "sh -c 'GODEBUG= exec jov -S /run/s.sock __internal dial-stdio'");
}

TEST_F(SSHStdioTest, ARememberedPipeHostIsUsedForADayWithoutAnyRemoteCommand) {
  const std::regex reason(
      "the host's server listens only on a named pipe, as on Windows, which ssh cannot forward to. Jov found this at "
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} \\S+, and asks the host again after a day, or when jov hosts check runs");
  EXPECT_TRUE(std::regex_match(rememberedNamedPipeReason(std::chrono::system_clock::now()), reason))
      << rememberedNamedPipeReason(std::chrono::system_clock::now());

  struct Case {
    std::string name;
    std::string endpoint;
    std::string program;
    std::chrono::hours age;
    bool used;
  };
  const std::vector<Case> cases = {
      {"23 hours ago", "ssh://ann@box", "~/.local/bin/jov", 23h, true},
      {"25 hours ago", "ssh://ann@box", "~/.local/bin/jov", 25h, false},
      {"a program that is no candidate", "ssh://ann@box", "/tmp/evil", 1h, false},
      {"an endpoint that names the socket", "ssh://ann@box/run/s.sock", "jov", 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)CloseSSHTunnels();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    auto r = Route(c.endpoint);
    const auto found = std::chrono::system_clock::now() - c.age;
    hosts_->m[r->endpoint.String()] = {.Program = c.program, .Autostart = "script", .FoundAt = found};
    base::Error err = r->ensure(base::Background(), false);
    std::lock_guard lock(r->mu);
    if (c.used) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(lines().empty()) << lines().front();
      EXPECT_TRUE(r->stdio && r->namedPipe && r->remembered);
      EXPECT_EQ(r->jovProgram, c.program);
      EXPECT_EQ(r->autostartMode, sshAutostartMode::kScript);
      EXPECT_TRUE(r->posixSh);
      EXPECT_EQ(hosts_->m[r->endpoint.String()].FoundAt, found) << "using an entry does not renew it";
    } else {
      if (r->endpoint.Address().empty()) { EXPECT_FALSE(lines().empty()) << "the host is asked again"; }
      EXPECT_FALSE(r->remembered);
    }
  }
}

TEST_F(SSHStdioTest, BridgesFailingTogetherShareOneRecoveryAndAFruitlessOneIsNotRepeatedWithinTwoSeconds) {
  auto r = Route("ssh://ann@box");
  r->noteAutostart(true);
  {
    std::lock_guard lock(r->mu);
    r->stdio = r->namedPipe = true;
    r->jovProgram = "jov";
    r->autostartMode = sshAutostartMode::kAutostartStatus;
  }
  const base::Error missing = Exit(1, {"Error: connecting to the server: no Jov server is running"});
  const std::string named = "jov __internal dial-stdio on ann@box failed: connecting to the server: no Jov server is running";
  auto dial = [&] {
    auto c = r->dialStdio(base::Background(), {.recover = true, .autostart = true});
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  };
  std::vector<std::shared_ptr<sshStdioConn>> conns;
  for (int i = 0; i < 3; ++i) {
    Bridge("", missing);
    conns.push_back(dial());
  }
  std::vector<std::string> errs(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      base::Error err;
      ReadAll(*conns[i], &err);
      errs[i] = err.message();
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& e : errs) EXPECT_EQ(e, named);
  EXPECT_EQ(lines(), (std::vector<std::string>{"jov __internal autostart-status"})) << "one status run";
  for (const auto& d : dialed()) EXPECT_TRUE(d.ends_with(" --autostart=false")) << d;

  // A fourth, a moment after the fruitless recovery, reuses its outcome.
  Bridge("", missing);
  auto fourth = dial();
  base::Error err;
  ReadAll(*fourth, &err);
  EXPECT_EQ(err.message(), named);
  EXPECT_EQ(lines().size(), 1u);

  // Once the pause is over the host is asked again, and this time it
  // starts its server: the bridge is dialled anew and the request replayed.
  std::this_thread::sleep_for(kSSHBridgeRecoveryPause + 100ms);
  answer_ = [](const std::string&) { return base::Result<std::string>(kPipeStarted); };
  Bridge("", missing);
  auto answering = Bridge("welcome", base::ErrEOF, 5);
  auto fifth = dial();
  ASSERT_FALSE(fifth->Write("hello").err);
  EXPECT_EQ(ReadAll(*fifth, &err), "welcome");
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
  EXPECT_EQ(answering->got(), "hello");
  EXPECT_EQ(lines().size(), 2u);
  std::lock_guard lock(r->mu);
  EXPECT_EQ(r->recoveries, 2);
  EXPECT_TRUE(r->lastRecovery.retry);
}

TEST_F(SSHStdioTest, BridgeFailuresAreNamedByWhetherTheProgramRanAndWhatArrived) {
  auto r = Route("ssh://ann@box");
  struct Case {
    std::string name;
    base::Error err;
    bool received;
    std::string want;  // "not found", or the text
  };
  const std::vector<Case> cases = {
      {"status 1, no error line, nothing yet", Exit(1, {"'jov' is not recognized"}), false, "not found"},
      {"status 1, no error line, after bytes", Exit(1, {"'jov' is not recognized"}), true,
       "jov __internal dial-stdio on ann@box failed: 'jov' is not recognized"},
      {"status 127, after bytes", Exit(127, {"sh: jov: not found"}), true, "not found"},
      {"jov's own error line", Exit(1, {"warning", "Error: --server x is not on this machine"}), false,
       "jov __internal dial-stdio on ann@box failed: --server x is not on this machine"},
      {"ssh itself failed", sshtunnel::NewError(sshtunnel::KindConnect, "ann@box", "Connection refused", {}, {}), false,
       "ssh could not connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = r->stdioError(c.err, c.received);
    if (c.want == "not found") {
      const auto* nf = base::As<SSHJovNotFoundError>(got);
      ASSERT_NE(nf, nullptr) << got.message();
      EXPECT_NE(base::As<sshtunnel::RemoteError>(nf->Err), nullptr);
    } else if (base::As<sshtunnel::RemoteError>(c.err)) {
      EXPECT_NE(base::As<sshStdioError>(got), nullptr);
      EXPECT_EQ(got.message(), c.want);
      EXPECT_NE(base::As<sshtunnel::RemoteError>(got), nullptr) << "the remote failure stays in the chain";
    } else {
      EXPECT_EQ(got.message(), c.err.message()) << "left as it is";
    }
  }

  // Through a connection: the same exit after bytes arrived is a bridge
  // failure, not a missing program.
  Bridge("partial", Exit(1, {}));
  auto conn = r->dialStdio(base::Background(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  base::Error err;
  EXPECT_EQ(ReadAll(**conn, &err), "partial");
  EXPECT_NE(base::As<sshStdioError>(err), nullptr) << err.message();
  EXPECT_TRUE((*conn)->received());
}

TEST_F(SSHStdioTest, ConnectionsLeaveTheSetWhenClosedAndTheRouteClosesTheRest) {
  auto r = Route("ssh://ann@box");
  {
    std::lock_guard lock(r->mu);
    r->stdio = true;
  }
  auto a = Bridge("", base::ErrEOF);
  auto b = Bridge("", base::ErrEOF);
  auto ca = r->dialStdio(base::Background(), {});
  auto cb = r->dialStdio(base::Background(), {});
  ASSERT_TRUE(ca && cb);
  {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->stdioConns.size(), 2u);
  }
  EXPECT_FALSE((*ca)->Close());
  {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->stdioConns.size(), 1u);
  }
  EXPECT_EQ(a->closes(), 1);
  EXPECT_EQ(b->closes(), 0);
  EXPECT_FALSE(r->close());
  EXPECT_EQ(b->closes(), 1) << "closing the route closed the other bridge";
  auto late = r->dialStdio(base::Background(), {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrSSHRouteClosed)) << late.error().message();

  // A route closed while its bridge logs in refuses it and closes it.
  (void)CloseSSHTunnels();
  auto r2 = Route("ssh://ann@box");
  {
    std::lock_guard lock(r2->mu);
    r2->stdio = true;
  }
  auto c = Bridge("", base::ErrEOF);
  onDial_ = [r2] { (void)r2->close(); };
  auto during = r2->dialStdio(base::Background(), {});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), "ssh connections are closed");
  EXPECT_EQ(c->closes(), 1);
}

TEST_F(SSHStdioTest, SwitchingToStdioLearnsTheProgramAndStopsOnlyWhenItIsMissing) {
  auto r = Route("ssh://ann@box/run/s.sock");
  answer_ = [](const std::string&) -> base::Result<std::string> {
    return base::Unexpected(Exit(127, {"sh: jov: not found"}));
  };
  std::lock_guard lock(r->mu);
  base::Error err = r->useStdio(base::Background(), false, "reason", {});
  EXPECT_NE(base::As<SSHJovNotFoundError>(err), nullptr) << err.message();
  EXPECT_FALSE(r->stdio);

  // A server that does not run is the first bridge's to report.
  answer_ = [](const std::string&) -> base::Result<std::string> {
    return base::Unexpected(Exit(1, {"Error: no Jov server is running at /run/s.sock"}));
  };
  EXPECT_FALSE(r->useStdio(base::Background(), false, "reason", {}));
  EXPECT_TRUE(r->stdio);
  EXPECT_EQ(r->jovProgram, "jov");
  EXPECT_EQ(lines().back(), "jov -S /run/s.sock server status --json");
}

TEST_F(SSHStdioTest, ARememberedHostWhoseProgramIsGoneIsForgottenAndAskedAgain) {
  auto r = Route("ssh://ann@box");
  hosts_->m[r->endpoint.String()] = {
      .Program = "~/.local/bin/jov", .Autostart = "status", .FoundAt = std::chrono::system_clock::now() - 1h};
  ASSERT_FALSE(r->ensure(base::Background(), false));
  EXPECT_TRUE(lines().empty());
  base::Error missing = base::MakeError<SSHJovNotFoundError>(r->endpoint, true, false, Exit(127, {}));
  auto [again, err] = r->recoverStdio(base::Background(), false, missing);
  EXPECT_TRUE(again);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(lines(), (std::vector<std::string>{"jov server status --json"})) << "discovered from scratch";
  std::lock_guard lock(r->mu);
  EXPECT_TRUE(r->stdio && r->namedPipe);
  EXPECT_FALSE(r->remembered);
  EXPECT_EQ(r->jovProgram, "jov");
  EXPECT_EQ(hosts_->m[r->endpoint.String()].Program, "jov") << "and remembered anew";
  // A host that was not remembered has nothing to forget.
  auto [again2, err2] = r->recoverStdioLocked(base::Background(), false, missing);
  EXPECT_FALSE(again2);
  EXPECT_FALSE(err2);
}

TEST_F(SSHStdioTest, AHalfCloseBeforeADroppedLoginReachesTheReplacementAfterItsReplay) {
  auto r = Route("ssh://ann@box");
  {
    std::lock_guard lock(r->mu);
    r->stdio = true;
  }
  const base::Error dropped = sshtunnel::NewError(sshtunnel::KindConnect, "ann@box", "Connection closed by 192.0.2.7 port 22",
                                                  {"Connection closed by 192.0.2.7 port 22"}, {});
  auto first = Bridge("", dropped, 4);
  auto second = Bridge("pong", base::ErrEOF, 4);
  auto conn = r->dialStdio(base::Background(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_FALSE((*conn)->Write("ping").err);
  ASSERT_FALSE((*conn)->CloseWrite());
  EXPECT_TRUE(first->writeClosed());
  base::Error err;
  EXPECT_EQ(ReadAll(**conn, &err), "pong");
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
  EXPECT_EQ(second->got(), "ping");
  EXPECT_TRUE(second->writeClosed()) << "the replacement saw the end of input too";
}

// The pump, over a socket pair, as the API client sees it.
class SSHStdioPumpTest : public SSHStdioTest {
 protected:
  std::pair<base::Fd, std::shared_ptr<sshStdioPump>> Pump(std::shared_ptr<BridgeConn> bridge) {
    auto r = Route("ssh://ann@box");
    {
      std::lock_guard lock(r->mu);
      r->stdio = true;
    }
    (void)bridge;
    auto c = r->dialStdio(base::Background(), {});
    EXPECT_TRUE(c) << c.error().message();
    auto p = sshStdioPump::Start(*c);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  static std::string ReadFd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  static bool WaitDone(const sshStdioPump& p) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (p.done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(SSHStdioPumpTest, BytesAndHalfClosesCrossBothWays) {
  const std::string big(200 * 1024, 'x');  // more than one buffer each way
  auto bridge = Bridge(big + "end", base::ErrEOF, big.size() + 4);
  auto [fd, pump] = Pump(bridge);
  std::thread writer([&, fd = fd.get()] {
    std::string req = big + "ping";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::shutdown(fd, SHUT_WR);
  });
  EXPECT_EQ(ReadFd(fd.get()), big + "end") << "the bridge's end of output is the client's end of input";
  writer.join();
  EXPECT_TRUE(WaitDone(*pump));
  EXPECT_EQ(bridge->got(), big + "ping");
  EXPECT_TRUE(bridge->writeClosed()) << "the client's end of input reached the bridge";
  EXPECT_FALSE(pump->failure());
  EXPECT_EQ(bridge->closes(), 1);
}

TEST_F(SSHStdioPumpTest, ABridgeFailureEndsBothSidesAndStaysReadable) {
  auto bridge = Bridge("", Exit(1, {"Error: connecting to the server: no Jov server is running"}), 4);
  auto [fd, pump] = Pump(bridge);
  ASSERT_EQ(::send(fd.get(), "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadFd(fd.get()), "");
  EXPECT_TRUE(WaitDone(*pump) || bridge->closes() == 1);
  base::Error why = pump->failure();
  EXPECT_NE(base::As<sshStdioError>(why), nullptr) << why.message();
  EXPECT_EQ(bridge->closes(), 1);

  // The client going away closes the bridge too.
  auto quiet = Bridge("", base::ErrEOF, 1);
  auto [fd2, pump2] = Pump(quiet);
  fd2 = base::Fd();
  EXPECT_TRUE(WaitDone(*pump2));
  EXPECT_EQ(quiet->closes(), 1);
  EXPECT_FALSE(pump2->failure());

  // The route closing under a pump ends the client's stream, and is no
  // failure of the bridge.
  auto held = Bridge("", base::ErrEOF, 1);
  auto [fd3, pump3] = Pump(held);
  (void)CloseSSHTunnels();
  EXPECT_EQ(ReadFd(fd3.get()), "");
  EXPECT_TRUE(WaitDone(*pump3));
  EXPECT_FALSE(pump3->failure()) << pump3->failure().message();
}

// A dropped bridge login under the real sshRetryConn: the request the
// client wrote before the drop reaches the replacement bridge on a real
// host byte for byte, as a bridge that records its input shows.
TEST(SSHStdioReplay, ARequestWrittenBeforeADroppedLoginIsReplayedWhole) {
  auto sshd = sshtest::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  const std::string record = (*sshd)->Dir() + "/record.bin";
  const std::string args = (*sshd)->Dir() + "/args.log";
  ::mkdir((*sshd)->RemoteBinDir().c_str(), 0755);
  const std::string jov = (*sshd)->RemoteBinDir() + "/jov";
  ASSERT_FALSE(base::WriteFileAtomic(jov, "#!/bin/sh\necho \"$*\" >> '" + args + "'\nexec tee '" + record + "'\n", 0755));
  ASSERT_EQ(::chmod(jov.c_str(), 0755), 0);

  (void)CloseSSHTunnels();
  SSHOptions o;
  o.SSHPath = (*sshd)->SSHPath();
  SetSSHOptions(o);
  auto ep = ParseEndpoint("ssh://" + (*sshd)->Host() + "/run/jov/x.sock");
  ASSERT_TRUE(ep);
  auto r = routeFor(*ep);
  {
    std::lock_guard lock(r->mu);
    r->stdio = true;
    r->jovProgram = "jov";
  }
  const base::Error dropped = sshtunnel::NewError(sshtunnel::KindConnect, (*sshd)->Host(),
                                                  "Connection closed by 127.0.0.1 port 22",
                                                  {"Connection closed by 127.0.0.1 port 22"}, {});
  std::string request = "GET /api/control HTTP/1.1\r\nHost: jov\r\n";
  for (int i = 0; i < 200; ++i) request += "X-Fill-" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
  request += "\r\n";
  auto first = std::make_shared<BridgeConn>("", dropped, request.size());
  std::atomic<int> dials{0};
  r->seams.dial = [&](const base::Context& ctx,
                      const sshtunnel::Command& c) -> base::Result<std::unique_ptr<sshtunnel::LoginConn>> {
    if (dials++ == 0) return std::unique_ptr<sshtunnel::LoginConn>(std::make_unique<BridgeHandle>(first));
    return c.Dial(ctx);
  };
  auto conn = r->dialStdio(base::Background(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_FALSE((*conn)->Write(request).err);
  std::string echoed;
  char buf[4096];
  while (echoed.size() < request.size()) {
    auto got = (*conn)->Read(buf);
    echoed.append(buf, got.n);
    ASSERT_FALSE(got.err && echoed.size() < request.size()) << got.err.message();
  }
  EXPECT_EQ(first->got(), request) << "the dropped login had taken the request";
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(echoed, request);
  // tee may answer before it wrote its file.
  base::Result<std::string> recorded;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    recorded = base::ReadFile(record);
    if (recorded && recorded->size() >= request.size()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE((*conn)->Close());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, request) << "byte-identical, once";
  auto ran = base::ReadFile(args);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, "-S /run/jov/x.sock __internal dial-stdio\n");
  (void)CloseSSHTunnels();
  SetSSHOptions({});
}

}  // namespace stdio_test
}  // namespace internal::server::lifecycle
