// jov forward new, open, share and ssh-agent through the built program, as a
// person types them, against a real `jov server run` on this machine: the
// server's localhost is this machine's, so the test's own listeners stand in
// for programs on either side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using child = jovproc::fileChild;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The string value of the first "name":"..." in a JSON text.
std::string member(const std::string& json, const std::string& name) {
  for (const std::string& key : {"\"" + name + "\":\"", "\"" + name + "\": \""}) {
    auto at = json.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
  }
  return "";
}

using jovproc::eventually;

int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts on fd until destroyed, answering each connection with answer.
class server {
 public:
  server(int fd, std::function<void(int)> answer) : fd_(fd) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        answer(c);
        ::close(c);
      }
    });
  }
  ~server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// Reads a request up to its blank line and answers with an HTTP page.
void servePage(int c, const std::string& body) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, size_t(n));
  }
  const std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(c, resp.data(), resp.size());
}

// Sends request on a new connection to addr and reads until the far end
// closes; empty when the connection fails.
std::string exchange(const sockaddr* addr, socklen_t len, int family, const std::string& request) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

std::string httpGet(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return exchange(reinterpret_cast<sockaddr*>(&sa), sizeof sa, AF_INET, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

std::string unixExchange(const std::string& path, const std::string& request) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  return exchange(reinterpret_cast<sockaddr*>(&sa), sizeof sa, AF_UNIX, request);
}

// The body of an HTTP answer.
std::string bodyOf(const std::string& resp) {
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

// The port after the last ":" of the first line of text.
uint16_t portOf(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  auto colon = line.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string digits;
  for (char c : line.substr(colon + 1)) {
    if (c < '0' || c > '9') break;
    digits += c;
  }
  return digits.empty() ? 0 : uint16_t(std::stoi(digits));
}

class ForwardRunProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovfwr.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
    sfs::create_directories(dir_ + "/bin");
  }
  void TearDown() override {
    running_.clear();
    if (server_) {
      ::kill(server_->pid, SIGTERM);
      server_->wait(30s);
    }
    server_.reset();
    agents_.clear();
    std::error_code ec;
    sfs::remove_all(dir_, ec);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir_ + "/bin:/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::vector<std::string> clientEnv(std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(), {"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"});
    return env(std::move(extra));
  }
  struct run {
    int status = -1;
    std::string out, err;
  };
  run tool(std::vector<std::string> argv, std::vector<std::string> extra = {}) {
    child c;
    c.start(argv, clientEnv(std::move(extra)), dir_ + "/cmd" + std::to_string(++runs_));
    run r;
    r.status = c.wait();
    r.out = slurp(c.outPath);
    r.err = slurp(c.errPath);
    return r;
  }
  run jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), JOV_BINARY);
    return tool(std::move(args), std::move(extra));
  }
  // jov ARGS left running; the test signals and waits for it.
  child& start(std::vector<std::string> args, std::vector<std::string> extra = {}, const std::string& cwd = "") {
    args.insert(args.begin(), JOV_BINARY);
    if (!cwd.empty()) args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd});
    running_.push_back(std::make_unique<child>());
    running_.back()->start(args, clientEnv(std::move(extra)), dir_ + "/bg" + std::to_string(++runs_));
    return *running_.back();
  }
  // The first line the running command printed; empty if it ended first.
  std::string firstLine(child& c) {
    std::string out;
    int status = 0;
    eventually([&] {
      out = slurp(c.outPath);
      return out.find('\n') != std::string::npos || (c.pid > 0 && c.exited(&status));
    });
    EXPECT_NE(out.find('\n'), std::string::npos) << "no line; standard error: " << slurp(c.errPath);
    return out.substr(0, out.find('\n'));
  }
  // SIGINT, then the status; -1 if the command outlived limit.
  static int interrupt(child& c, std::chrono::milliseconds limit, std::chrono::milliseconds* took = nullptr) {
    const auto from = std::chrono::steady_clock::now();
    ::kill(c.pid, SIGINT);
    const int status = c.wait(limit);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    return status;
  }
  void startServer(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<child>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env(std::move(extra)), dir_ + "/server");
    ASSERT_TRUE(eventually([&] { return jov({"ls", "-q"}).status == 0; })) << slurp(server_->errPath);
  }
  // A new session; its ID.
  std::string newSession(const std::string& name) {
    run r = jov({"new", name});
    EXPECT_EQ(r.status, 0) << r.err;
    run listed = jov({"ls", "--json"});
    // The ID of the session of that label: the one before its label member.
    const auto label = listed.out.find("\"" + name + "\"");
    const auto id = listed.out.rfind("session:", label);
    EXPECT_NE(id, std::string::npos) << listed.out;
    return listed.out.substr(id, listed.out.find('"', id) - id);
  }
  std::string blockCall(const std::string& block, const std::string& method, const std::string& args = "") {
    std::vector<std::string> a = {"block", "call", "-b", block, method};
    if (!args.empty()) a.push_back(args);
    return jov(a).out;
  }
  // A terminal block in session; its ID.
  std::string newTerminal(const std::string& session, const std::string& options, const std::string& label = "") {
    std::string args = R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.terminal.shell","options":)" +
                       options;
    if (!label.empty()) args += R"(,"label":")" + label + "\"";
    args += "}";
    run r = jov({"api", "call", "session.new_block", args});
    EXPECT_EQ(r.status, 0) << r.err;
    return member(r.out, "block_id");
  }
  bool typeAndSee(const std::string& term, const std::string& line, const std::string& want) {
    blockCall(term, "write", R"({"data":")" + line + R"(\n"})");
    return eventually([&] { return blockCall(term, "format").find(want) != std::string::npos; });
  }
  // An executable script in the test's bin directory, first on PATH.
  void script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  bool forwardsListed(const std::string& session = "") {
    std::vector<std::string> a = {"forward", "ls", "-q"};
    if (!session.empty()) a.insert(a.end(), {"-s", session});
    return !jov(a).out.empty();
  }

  std::string dir_, sock_;
  std::unique_ptr<child> server_;
  std::vector<std::unique_ptr<child>> running_;
  std::vector<std::unique_ptr<child>> agents_;
  int runs_ = 0;
};

// The common case: a web app on the server's localhost, opened here.
TEST_F(ForwardRunProcess, OpenPrintsTheURLCarriesTheAppAndEndsOnCtrlC) {
  startServer();
  newSession("work");
  uint16_t appPort = 0;
  int lfd = jovproc::listenLoopback(&appPort);
  ASSERT_GE(lfd, 0);
  server app(lfd, [](int c) { servePage(c, "the server's page\n"); });

  child& open = start({"forward", "open", "--url-only", std::to_string(appPort)});
  const std::string url = firstLine(open);
  ASSERT_EQ(url.rfind("http://localhost:", 0), 0u) << url << slurp(open.errPath);
  const uint16_t local = portOf(url);
  ASSERT_NE(local, 0);
  ASSERT_NE(local, appPort);
  EXPECT_EQ(bodyOf(httpGet(local)), "the server's page\n");
  EXPECT_TRUE(forwardsListed());

  std::chrono::milliseconds took{};
  EXPECT_EQ(interrupt(open, 30s, &took), 0) << slurp(open.errPath);
  EXPECT_LT(took, 8s) << "the forward took long to close";
  EXPECT_EQ(slurp(open.errPath), "");
  EXPECT_FALSE(forwardsListed());

  // Without --url-only the URL goes to the system's opener, which is the
  // first xdg-open on PATH...
  script("xdg-open", "echo \"$@\" > '" + dir_ + "/xdg-open.args'");
  child& opened = start({"forward", "open", std::to_string(appPort)});
  const std::string url2 = firstLine(opened);
  EXPECT_TRUE(eventually([&] { return slurp(dir_ + "/xdg-open.args") == url2 + "\n"; }))
      << slurp(dir_ + "/xdg-open.args");
  EXPECT_EQ(interrupt(opened, 30s), 0) << slurp(opened.errPath);

  // ...or, for http, what BROWSER names.
  script("mybrowser", "echo \"$@\" > '" + dir_ + "/mybrowser.args'");
  child& browsed = start({"forward", "open", std::to_string(appPort)}, {"BROWSER=mybrowser --new %s"});
  const std::string url3 = firstLine(browsed);
  EXPECT_TRUE(eventually([&] { return slurp(dir_ + "/mybrowser.args") == "--new " + url3 + "\n"; }))
      << slurp(dir_ + "/mybrowser.args");
  EXPECT_EQ(interrupt(browsed, 30s), 0) << slurp(browsed.errPath);
  EXPECT_EQ(bodyOf(httpGet(portOf(url3))), "") << "the forward outlived its command";
}

// A port on the server that reaches a program here.
TEST_F(ForwardRunProcess, ShareOffersALocalServerOnTheServer) {
  startServer();
  newSession("work");
  uint16_t localPort = 0;
  int lfd = jovproc::listenLoopback(&localPort);
  ASSERT_GE(lfd, 0);
  server local(lfd, [](int c) { servePage(c, "this machine's page\n"); });

  child& share = start({"forward", "share", std::to_string(localPort)});
  const std::string where = firstLine(share);
  ASSERT_EQ(where.rfind("localhost:", 0), 0u) << where << slurp(share.errPath);
  const uint16_t serverPort = portOf(where);
  ASSERT_NE(serverPort, 0);
  EXPECT_EQ(bodyOf(httpGet(serverPort)), "this machine's page\n");
  EXPECT_EQ(interrupt(share, 30s), 0) << slurp(share.errPath);
}

// A terminal's development server, named by the terminal's label.
TEST_F(ForwardRunProcess, OpenATerminalByName) {
  startServer();
  const std::string session = newSession("work");
  const std::string web =
      newTerminal(session, R"({"shell":"none","command":[")" + std::string(FWD_LISTENER) + R"(","web"]})", "web");
  const std::string two =
      newTerminal(session, R"({"shell":"none","command":[")" + std::string(FWD_LISTENER) + R"(","a","b"]})", "two");
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE(two.empty());

  ASSERT_TRUE(eventually([&] { return blockCall(web, "format").find("listening for web") != std::string::npos; }))
      << blockCall(web, "format");
  ASSERT_TRUE(eventually([&] { return blockCall(two, "format").find("listening for b") != std::string::npos; }))
      << blockCall(two, "format");
  child& opened = start({"forward", "open", "--url-only", "web"});
  const std::string url = firstLine(opened);
  child* open = &opened;
  ASSERT_EQ(url.rfind("http://localhost:", 0), 0u) << url;
  EXPECT_EQ(bodyOf(httpGet(portOf(url))), "page of web\n");
  EXPECT_EQ(interrupt(*open, 30s), 0) << slurp(open->errPath);

  run listed;
  ASSERT_TRUE(eventually([&] {
    listed = jov({"forward", "open", "--url-only", "two"});
    return listed.err.find("listen on 2 ports") != std::string::npos;
  })) << listed.err;
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err.rfind("Error: the programs in block \"two\" listen on 2 ports; forward one with:\n"
                             "  jov forward open 127.0.0.1:",
                             0),
            0u)
      << listed.err;
  EXPECT_FALSE(forwardsListed());
}

// A socket here, relative to the working directory, to a socket there.
TEST_F(ForwardRunProcess, NewCarriesAUnixSocketRequest) {
  startServer();
  newSession("work");
  const std::string there = dir_ + "/srv/server.sock";
  sfs::create_directories(dir_ + "/srv");
  sfs::create_directories(dir_ + "/cwd");
  int lfd = listenUnix(there);
  ASSERT_GE(lfd, 0);
  server target(lfd, [](int c) {
    char buf[256];
    ssize_t n = ::read(c, buf, sizeof buf);
    const std::string answer = "pong: " + std::string(buf, n > 0 ? size_t(n) : 0);
    (void)!::write(c, answer.data(), answer.size());
  });

  child& fwd = start({"forward", "new", "-L", "./app.sock:" + there}, {}, dir_ + "/cwd");
  const std::string here = dir_ + "/cwd/app.sock";
  ASSERT_TRUE(eventually([&] { return sfs::is_socket(here); })) << slurp(fwd.errPath);
  std::string got;
  EXPECT_TRUE(eventually([&] { return (got = unixExchange(here, "ping")) == "pong: ping"; })) << got;
  EXPECT_EQ(fwd.pid > 0 ? interrupt(fwd, 30s) : -2, 0) << slurp(fwd.errPath);
  EXPECT_FALSE(sfs::exists(here)) << "the listening socket stayed";
}

// A -L forward whose target nothing listens on: each connection is reset,
// and the person is told why, once however fast the client retries.
TEST_F(ForwardRunProcess, ARefusedTargetIsSaidOnceWhileAClientRetries) {
  startServer();
  newSession("work");
  uint16_t closed = 0, local = 0;
  ::close(jovproc::listenLoopback(&closed));  // nothing listens there any more
  ::close(jovproc::listenLoopback(&local));
  child& fwd = start({"forward", "new", "-L", std::to_string(local) + ":127.0.0.1:" + std::to_string(closed)});
  ASSERT_TRUE(eventually([&] { return forwardsListed(); })) << slurp(fwd.errPath);
  const std::string line = "WARN connect to 127.0.0.1:" + std::to_string(closed) + " refused\n";
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(httpGet(local), "");
    return slurp(fwd.errPath).find(line) != std::string::npos;
  })) << slurp(fwd.errPath);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(local), "");
  const std::string err = slurp(fwd.errPath);
  size_t lines = 0;
  for (size_t at = 0; (at = err.find(" refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(interrupt(fwd, 30s), 0) << slurp(fwd.errPath);
}

// The session goes while its forwards run: status 3 and why.
TEST_F(ForwardRunProcess, KillingTheSessionStopsTheForwards) {
  startServer();
  const std::string session = newSession("doomed");
  ASSERT_FALSE(session.empty());
  child& fwd = start({"forward", "new", "-L", "0:localhost:9", "-s", "doomed"});
  ASSERT_TRUE(eventually([&] { return forwardsListed("doomed"); })) << slurp(fwd.errPath);
  run killed = jov({"kill", "doomed"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(fwd.wait(60s), 3);
  EXPECT_NE(slurp(fwd.errPath).find("Error: session \u2026" + session.substr(session.size() - 6) +
                                    " is gone, so its forwards stopped\n"),
            std::string::npos)
      << slurp(fwd.errPath);
}

// A killed run leaves its block; the same forward run again takes it over.
TEST_F(ForwardRunProcess, ARunAfterKillMinus9AdoptsTheBlock) {
  startServer();
  newSession("work");
  uint16_t port = 0;
  ::close(jovproc::listenLoopback(&port));  // a port that was free a moment ago
  const std::string spec = std::to_string(port) + ":localhost:9";
  child& first = start({"forward", "new", "-R", spec});
  ASSERT_TRUE(eventually([&] { return forwardsListed(); })) << slurp(first.errPath);
  ::kill(first.pid, SIGKILL);
  first.wait(30s);

  child& second = start({"-v", "forward", "new", "-R", spec});
  EXPECT_TRUE(eventually([&] {
    return slurp(second.errPath).find("adopted a block that an earlier jov forward left behind") != std::string::npos;
  })) << slurp(second.errPath);
  EXPECT_EQ(interrupt(second, 30s), 0) << slurp(second.errPath);
  EXPECT_FALSE(forwardsListed());
}

// This machine's agent in a session's terminals, replaced by a second run;
// once both end, the terminal reaches the server's own agent again.
TEST_F(ForwardRunProcess, SSHAgentIsLentToTheSessionsTerminals) {
  auto startAgent = [&](const std::string& name) {
    const std::string sock = dir_ + "/agent-" + name + ".sock";
    agents_.push_back(std::make_unique<child>());
    agents_.back()->start({"/usr/bin/ssh-agent", "-D", "-a", sock}, env(), dir_ + "/agent-" + name);
    EXPECT_TRUE(eventually([&] { return sfs::exists(sock); }));
    const std::string key = dir_ + "/agent-" + name + "_key";
    EXPECT_EQ(tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name + "-key", "-f", key}).status,
              0);
    EXPECT_EQ(tool({"/usr/bin/ssh-add", key}, {"SSH_AUTH_SOCK=" + sock}).status, 0);
    return sock;
  };
  const std::string serverAgent = startAgent("server");
  const std::string laptop = startAgent("laptop");
  const std::string desk = startAgent("desk");
  startServer({"SSH_AUTH_SOCK=" + serverAgent});
  const std::string session = newSession("work");
  const std::string term = newTerminal(session, R"({"shell":"/bin/sh"})");
  ASSERT_FALSE(term.empty());
  ASSERT_TRUE(typeAndSee(term, "ssh-add -l; echo listed-$((40+1))", "listed-41"));
  EXPECT_NE(blockCall(term, "format").find("server-key"), std::string::npos) << blockCall(term, "format");

  child& first = start({"forward", "ssh-agent", "--agent", laptop});
  ASSERT_TRUE(eventually([&] { return forwardsListed(); })) << slurp(first.errPath);
  EXPECT_TRUE(typeAndSee(term, "clear; ssh-add -l; echo listed-$((40+2))", "listed-42"));
  EXPECT_NE(blockCall(term, "format").find("laptop-key"), std::string::npos) << blockCall(term, "format");

  // The newest wins; the first stops with its forward.
  child& second = start({"forward", "ssh-agent"}, {"SSH_AUTH_SOCK=" + desk});
  EXPECT_EQ(first.wait(60s), 0) << slurp(first.errPath);
  EXPECT_TRUE(typeAndSee(term, "clear; ssh-add -l; echo listed-$((40+3))", "listed-43"));
  EXPECT_NE(blockCall(term, "format").find("desk-key"), std::string::npos) << blockCall(term, "format");

  EXPECT_EQ(interrupt(second, 30s), 0) << slurp(second.errPath);
  EXPECT_TRUE(typeAndSee(term, "clear; ssh-add -l; echo listed-$((40+4))", "listed-44"));
  const std::string screen = blockCall(term, "format");
  EXPECT_NE(screen.find("server-key"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("desk-key"), std::string::npos) << screen;
}

// Run inside one of the session's own terminals, SSH_AUTH_SOCK names the
// terminal's own link; a server without an agent of its own has nothing to
// lend there.
TEST_F(ForwardRunProcess, SSHAgentFromTheSessionsOwnTerminal) {
  startServer();
  const std::string session = newSession("work");
  const std::string term = newTerminal(session, R"({"shell":"/bin/sh"})");
  ASSERT_FALSE(term.empty());
  const std::string errFile = dir_ + "/own.err";
  blockCall(term, "write",
            R"({"data":"JOV_SERVER=)" + sock_ + " JOV_AUTOSTART=false " + std::string(JOV_BINARY) + " forward ssh-agent 2>" + errFile + R"(; echo rc=$?=end\n"})");
  std::smatch m;
  std::string screen;
  ASSERT_TRUE(eventually([&] {
    screen = blockCall(term, "format");
    return std::regex_search(screen, m, std::regex("rc=([0-9]+)=end"));
  })) << screen;
  const std::string err = slurp(errFile);
  EXPECT_EQ(m[1].str(), "1") << err;
  EXPECT_NE(err.find(" is the socket of a terminal in session \u2026" + session.substr(session.size() - 6) +
                     ", and the server has no agent of its own to forward there\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(forwardsListed());
}

}  // namespace
