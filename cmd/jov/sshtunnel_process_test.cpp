// `jov __internal ssh-tunnel` as a desktop app runs it: JSON lines on its
// standard input and output, a real loopback sshd, a real remote server
// (the fixture's host is this machine), and API clients that connect where
// "ready" says.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/json/json.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/sshtest/sshtest.h"

namespace {

using namespace std::chrono_literals;

// An unreadable or missing file reads as empty text, the same as an empty one. Polls can therefore
// call this before a child has written anything, but a caller that needs the content has to check
// for empty itself.
std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// The processes whose command lines hold every one of needles.
std::vector<pid_t> processesWith(std::initializer_list<std::string> needles) {
  // The kernel parts the arguments in cmdline with NUL bytes, so a needle has to lie within one
  // argument: "ls -q" would not be found where ls and -q are two. Needles may match in different
  // arguments and in any order.
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Entries that are not all digits, such as "self" and "meminfo", are no process ids. Skipping
    // "self" also keeps this process from being counted twice.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = base::ReadFile(e.path().string() + "/cmdline");
    // A process can end between the listing and this read. A zombie is still listed, but its
    // command line is empty, so it matches no needle that has text.
    if (!cmd) continue;
    bool all = true;
    for (const std::string& n : needles) all = all && cmd->find(n) != std::string::npos;
    if (all) out.push_back(std::stoi(name));
  }
  return out;
}

// The deadline is looked at between calls of cond, so a slow cond can overrun it. cond may run
// many times and has to bear repetition.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds within = 60s) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep.
  return cond();
}

// A message of the helper, by the members the tests read.
struct message {
  // The defaults matter: an empty type stands for "no message" in until(), and a pid of 0 shows
  // that a prompt named no process.
  std::string type, state, mode, reason, error_kind, id, kind, text, network, socket, host, remote_socket;
  int64_t pid = 0;
  int version = 0;
  JOV_JSON_FIELDS(field(&message::type, "type"), field(&message::state, "state"), field(&message::mode, "mode"),
                  field(&message::reason, "reason"), field(&message::error_kind, "error_kind"),
                  field(&message::id, "id"), field(&message::kind, "kind"), field(&message::text, "text"),
                  field(&message::network, "network"), field(&message::socket, "socket"),
                  field(&message::host, "host"), field(&message::remote_socket, "remote_socket"),
                  field(&message::pid, "pid"), field(&message::version, "version"))
};

// The helper as the app sees it: lines in, lines out.
class helperChild {
 public:
  // A test that returns early on a failed ASSERT leaves its helper running, so it is killed and
  // reaped here. After a successful wait() pid_ is -1 and nothing is signalled, since the number
  // may by then belong to another process.
  ~helperChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  // Gives the child the read end of one pipe as standard input and the write end of the other as
  // standard output. O_CLOEXEC keeps the ends out of other programs the test starts; a stray copy
  // of the output's write end would hold off the end of output that next() waits for.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errPath) {
    errPath_ = errPath;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Standard error goes to a file, so a helper that logs a lot cannot stall on a full pipe that
    // nobody reads, and err() can look at it at any time. The child's two ends are closed here
    // afterwards; with out[1] still open, next() would run to its time limit instead of seeing the
    // end.
    ASSERT_EQ(jovproc::spawnChild(pid_, argv, env,
                                  {{0, in[0]}, {1, out[1]}, {2, -1, errPath, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The newline is added here, so line must not bring its own: the helper takes one message per
  // line.
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line, or empty once the output ended or 90 s passed.
  std::string next() {
    // One deadline covers the whole line, so output that trickles in without a newline does not
    // extend the wait.
    const auto until = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      // The buffer is looked at before the pipe, as one read can bring several lines. If "a\nb\n"
      // arrives at once, this call returns "a" and leaves "b\n", which the next call returns
      // without polling.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Kept so that tests can compare the exact text, or show that some message did not come.
        // The empty result at the end is not added, so lines.back() stays the last real line.
        lines.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout and a signal's interruption both go round again, where the deadline decides. A
      // closed pipe also wakes poll, and the read below then returns 0.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      // An unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  message nextMessage() {
    message m;
    const std::string line = next();
    // Unmarshal returns an error, so false means success. At the end of output the line is empty:
    // the test is marked failed and type stays empty, which ends the loop in until().
    EXPECT_FALSE(base::json::Unmarshal(line, m)) << "not a message: " << line << "\nstderr:\n" << readText(errPath_);
    return m;
  }
  // Messages until one of type, answering ssh's questions with answer.
  message until(const std::string& type, const std::function<std::string(const message&)>& answer = nullptr) {
    // The 90 s limit applies to each message, not to the whole wait. An empty type also returns,
    // so callers check the type they got.
    for (;;) {
      message m = nextMessage();
      if (m.type.empty() || m.type == type) return m;
      // Without an answer function prompts are passed over in silence, and those of kind "message"
      // get no reply in either case. A prompt that is itself the awaited type is returned, not
      // answered.
      if (m.type == "prompt" && m.kind != "message" && answer) {
        // The id and the answer go into the JSON as they are, so neither may hold a quote or a
        // backslash.
        send(R"({"type":"answer","id":")" + m.id + R"(","text":")" + answer(m) + R"("})");
      }
    }
  }
  // Returns the exit status, or 128 plus the signal for a killed child: SIGTERM, 15, gives 143.
  // After 60 s it returns -1 and keeps pid_, so the destructor still kills the child. Call it once
  // per child, as success forgets the pid.
  int wait() {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string err() const { return readText(errPath_); }
  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_, errPath_;
};

// SetUp starts the sshd and lays out the directories; a test then calls startRemoteServer(),
// startHelper() and, once "ready" names a socket, listThrough(). The helper is a local of the test
// body, so it is gone before TearDown removes the directory its files are in.
class SSHTunnelProcess : public ::testing::Test {
 protected:
  // Called from SetUp, not from a constructor, so that a derived fixture's override takes effect.
  virtual internal::sshtest::SshdOptions sshdOptions() const { return {}; }
  void SetUp() override {
    auto sshd = internal::sshtest::Sshd::Start(sshdOptions());
    // Without a usable sshd the test is skipped, not failed. TearDown still runs then, which is
    // why it checks server_ and dir_ first.
    if (!sshd) GTEST_SKIP() << sshd.error().message();
    sshd_ = std::move(*sshd);
    // mkdtemp writes the final name into this array. Keep it short: a Unix socket's path has room
    // for 107 bytes on Linux, and the relay's socket lies below this directory.
    char t[] = "/tmp/jovtunnel.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    remoteSock_ = sshd_->RuntimeDir() + "/server.sock";
    // The host's own jov, found on its PATH for the status and the bridge.
    const std::string path = sshd_->RemoteBinDir() + "/jov";
    // The script sets ASAN_OPTIONS itself because an sshd session does not inherit env(). exec
    // puts jov in the shell's place, so no shell stays between ssh and jov. WriteFileAtomic
    // returns an error, so false is success.
    ASSERT_FALSE(base::WriteFileAtomic(
        path, std::string("#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec ") + JOV_BINARY + " \"$@\"\n", 0755));
    // chmod is not subject to the umask, so the script ends up executable whatever mode it was
    // created with.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      // waitpid returns 0 while the server still runs: 600 turns of 50 ms give it 30 s to shut
      // down by itself.
      for (int i = 0; i < 600 && ::waitpid(server_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // The order is part of the contract: startRemoteServer() replaces entries 3 and 5 by index.
    // Add new variables after those.
    std::vector<std::string> e = {"PATH=" + sshd_->BinDir() + ":/usr/bin:/bin",
                                  "HOME=" + dir_ + "/home",
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                                  "JOV_AUTOSTART=false",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // A plain command of this machine's jov; its output.
  std::pair<int, std::string> jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    jovproc::fileChild c;
    args.insert(args.begin(), JOV_BINARY);
    // The counter gives each run output files of its own, so a repeated command does not overwrite
    // what an earlier one left.
    c.start(args, env(std::move(extra)), dir_ + "/cmd" + std::to_string(++runs_));
    const int status = c.wait();
    return {status, readText(c.outPath) + readText(c.errPath)};
  }
  void startRemoteServer() {
    std::vector<std::string> e = env();
    // Entry 3 is the runtime directory and entry 5 the state directory; with the host's own values
    // the server shares neither with this side's account.
    e[3] = "JOV_RUNTIME_DIR=" + sshd_->RuntimeDir();
    e[5] = "XDG_STATE_HOME=" + sshd_->StateHome();
    ASSERT_EQ(jovproc::spawnChild(server_, {JOV_BINARY, "server", "run", "--listen", remoteSock_}, e,
                                  {jovproc::devNull(0), {1, -1, dir_ + "/server.out", O_WRONLY | O_CREAT | O_TRUNC},
                                   {2, -1, dir_ + "/server.err", O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    // The probe does two jobs: its success shows that the server answers, and it creates the
    // "remotework" session that the tests look for in listings.
    ASSERT_TRUE(eventually([&] { return jov({"new", "remotework"}, {"JOV_SERVER=" + remoteSock_}).first == 0; }))
        << readText(dir_ + "/server.err");
  }
  std::string target(const std::string& host) const { return "ssh://" + host + remoteSock_; }
  std::string target() const { return "ssh://127.0.0.1:" + std::to_string(sshd_->Port()) + remoteSock_; }
  void startHelper(helperChild& h, const std::string& endpoint, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {JOV_BINARY, "--timeout", "60s", "__internal", "ssh-tunnel", endpoint};
    argv.insert(argv.end(), more.begin(), more.end());
    h.start(argv, env(), dir_ + "/helper" + std::to_string(++runs_) + ".err");
  }
  // Lists the remote server's sessions through the socket "ready" named.
  std::pair<int, std::string> listThrough(const std::string& socket) {
    return jov({"--timeout", "60s", "ls"}, {"JOV_SERVER=" + socket});
  }

  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  std::string dir_, remoteSock_;
  pid_t server_ = -1;
  int runs_ = 0;
};

TEST_F(SSHTunnelProcess, ForwardReadyListAndStop) {
  // An ASSERT inside a called function returns from that function alone; this wrapper stops the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  helperChild h;
  // An option of a newer app is stepped over; -v logs ssh's lines on
  // standard error, never on the app's output.
  startHelper(h, target(), {"--some-new-option", "-v"});
  message ready = h.until("ready");
  ASSERT_EQ(ready.type, "ready") << h.err();
  // rfind with position 0 tests for a prefix. With the check of the tail below, it fixes the whole
  // line, member order included, except for the socket's path.
  EXPECT_EQ(h.lines.back().rfind(R"({"type":"ready","version":1,"network":"unix","socket":")", 0), 0u)
      << h.lines.back();
  EXPECT_EQ(ready.mode, "forward");
  EXPECT_EQ(ready.host, target());
  EXPECT_EQ(ready.remote_socket, remoteSock_);
  EXPECT_TRUE(h.lines.back().ends_with(R"(","mode":"forward","host":")" + target() + R"(","remote_socket":")" +
                                       remoteSock_ + R"("})"))
      << h.lines.back();

  auto [status, listing] = listThrough(ready.socket);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("remotework"), std::string::npos) << listing;

  h.send(R"({"type":"stop"})");
  message exit = h.until("exit");
  EXPECT_EQ(h.lines.back(), R"({"type":"exit","reason":"the app asked the helper to stop"})") << h.err();
  EXPECT_EQ(h.wait(), 0) << h.err();
  // The colon matters: the remote server still runs with this path on its command line, but as a
  // plain argument. A forwarding ssh has it after a colon, as local:remote.
  EXPECT_TRUE(eventually([&] { return processesWith({":" + remoteSock_}).empty(); })) << "an ssh outlived the helper";
  EXPECT_NE(h.err().find("INFO ssh tunnel ready"), std::string::npos) << h.err();
  (void)exit;
}

TEST_F(SSHTunnelProcess, AnEndpointOfAnotherKindEndsQuietly) {
  helperChild h;
  startHelper(h, "unix:///tmp/elsewhere.sock");
  // next(), not until(), since the exit has to be the very first line. No remote server is
  // started, as the endpoint is turned down for its kind.
  EXPECT_EQ(h.next(), R"({"type":"exit","reason":"unix:///tmp/elsewhere.sock is not an ssh:// endpoint",)"
                      R"("error_kind":"invalid_endpoint"})");
  EXPECT_EQ(h.next(), "");
  EXPECT_EQ(h.wait(), 1);
  EXPECT_EQ(h.err(), "");  // a quiet exit: the app read why
}

// With --no-prompt a key locked with a passphrase cannot be used: no
// question reaches the app, and the helper ends with the refusal.
TEST_F(SSHTunnelProcess, NoPromptNeverAsks) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  helperChild h;
  startHelper(h, target(sshd_->PassphraseHost()), {"--no-prompt"});
  message exit = h.until("exit");
  ASSERT_EQ(exit.type, "exit") << h.err();
  EXPECT_EQ(exit.error_kind, "auth") << h.lines.back();
  EXPECT_EQ(h.wait(), 1);
  // until("exit") steps over prompts without a word, so this search of the recorded lines is what
  // would catch one.
  for (const std::string& line : h.lines) {
    EXPECT_EQ(line.find(R"("type":"prompt")"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("type":"login_wait")"), std::string::npos) << line;
  }
}

// A host whose sshd forwards no sockets: the helper relays.
class SSHTunnelStdioProcess : public SSHTunnelProcess {
 protected:
  internal::sshtest::SshdOptions sshdOptions() const override { return {{"AllowStreamLocalForwarding no"}}; }
};

TEST_F(SSHTunnelStdioProcess, RelayOnAPrivateSocketServesSeveralClients) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  helperChild h;
  startHelper(h, target());
  message ready = h.until("ready");
  ASSERT_EQ(ready.type, "ready") << h.err();
  EXPECT_EQ(ready.mode, "stdio");
  EXPECT_EQ(ready.network, "unix");
  EXPECT_EQ(std::filesystem::path(ready.socket).parent_path(), dir_ + "/run/ssh");
  struct stat st{};
  // lstat does not follow links, so a symlink to a socket would fail the check below.
  ASSERT_EQ(::lstat(ready.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type: a socket's mode 0140600 becomes 0600, open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Three clients at once, each over a bridge of its own.
  std::vector<std::unique_ptr<jovproc::fileChild>> clients;
  // The clients are all started before the first is waited for, so that their connections can
  // overlap.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<jovproc::fileChild>());
    clients.back()->start({JOV_BINARY, "--timeout", "60s", "ls"}, env({"JOV_SERVER=" + ready.socket}),
                          dir_ + "/client" + std::to_string(i));
  }
  for (auto& c : clients) {
    // The 90 s here exceed the client's own 60 s timeout, so a stuck client can report its error
    // before this wait gives up.
    EXPECT_EQ(c->wait(std::chrono::milliseconds(90000)), 0) << readText(c->errPath) << "\nhelper:\n" << h.err();
    EXPECT_NE(readText(c->outPath).find("remotework"), std::string::npos) << readText(c->outPath);
  }

  // A client in the middle of a stream when the app stops the helper.
  jovproc::fileChild events;
  events.start({JOV_BINARY, "--timeout", "60s", "events"}, env({"JOV_SERVER=" + ready.socket}), dir_ + "/events");
  // The result of "new" is ignored: what counts is that the name reaches the stream's output,
  // which shows the stream is live before the stop.
  EXPECT_TRUE(eventually([&] {
    (void)jov({"--timeout", "60s", "new", "midstream"}, {"JOV_SERVER=" + ready.socket});
    return readText(events.outPath).find("midstream") != std::string::npos;
  })) << readText(events.errPath);
  // The stream's bridge, as the check after the stop finds bridges.
  EXPECT_FALSE(processesWith({"dial-stdio", remoteSock_}).empty());

  h.send(R"({"type":"stop"})");
  h.until("exit");
  EXPECT_EQ(h.lines.back(), R"({"type":"exit","reason":"the app asked the helper to stop"})");
  EXPECT_EQ(h.wait(), 0) << h.err();
  // The relay's close ended the stream's both ends.
  EXPECT_NE(events.wait(std::chrono::milliseconds(60000)), -1) << "the stream outlived the helper";
  EXPECT_FALSE(std::filesystem::exists(ready.socket));
  // Other tests run bridges of their own meanwhile, as this decoy stands
  // for: only those to this test's server count.
  const std::string fifo = dir_ + "/decoy.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  jovproc::fileChild decoy;
  // Opening the fifo with <> neither blocks nor meets an end of file, so bash stays in read for up
  // to 600 s. The fifo is $0, and the last argument is there just to be seen on the command line.
  decoy.start({"/bin/bash", "-c", "read -t 600 line <> \"$0\"", fifo, "jov __internal dial-stdio"}, {},
              dir_ + "/decoy");
  // The decoy has to be visible first, or the check below could pass without having met it. It
  // holds "dial-stdio" but not remoteSock_, so that check must not count it.
  ASSERT_TRUE(eventually([&] { return !processesWith({fifo, "dial-stdio"}).empty(); }));
  EXPECT_TRUE(eventually([&] { return processesWith({"dial-stdio", remoteSock_}).empty(); }))
      << "a bridge outlived the helper";
}

TEST_F(SSHTunnelStdioProcess, APassphraseQuestionGoesToTheApp) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  helperChild h;
  startHelper(h, target(sshd_->PassphraseHost()));
  message prompt = h.until("prompt");
  ASSERT_EQ(prompt.type, "prompt") << h.err();
  EXPECT_EQ(prompt.kind, "secret");
  EXPECT_GT(prompt.pid, 0);
  // The ssh that asks waits for the answer meanwhile.
  EXPECT_NE(readText("/proc/" + std::to_string(prompt.pid) + "/cmdline").find("ssh"), std::string::npos);
  EXPECT_NE(prompt.text.find("passphrase"), std::string::npos) << prompt.text;
  // Answered by hand, not through until(), so that the "done" message can be matched to this
  // prompt's id.
  h.send(R"({"type":"answer","id":")" + prompt.id + R"(","text":")" + sshd_->Passphrase() + R"("})");
  message done = h.until("done");
  EXPECT_EQ(done.type, "done");
  EXPECT_EQ(done.id, prompt.id);
  EXPECT_EQ(done.reason, "answered");
  // Further logins may ask again; the callback answers those.
  message ready = h.until("ready", [&](const message&) { return sshd_->Passphrase(); });
  ASSERT_EQ(ready.type, "ready") << h.err();
  auto [status, listing] = listThrough(ready.socket);
  EXPECT_EQ(status, 0) << listing << "\nhelper:\n" << h.err();
  EXPECT_NE(listing.find("remotework"), std::string::npos) << listing;
  h.send(R"({"type":"stop"})");
  h.until("exit", [&](const message&) { return sshd_->Passphrase(); });
  EXPECT_EQ(h.wait(), 0) << h.err();
}

}  // namespace

namespace {

// The host stops taking the account's key while the helper runs: the next
// relayed connection is refused for authentication; once the key is back,
// the next one logs in, gets its answer, and the state is ready again.
TEST_F(SSHTunnelStdioProcess, ARefusedLoginAndTheNextThatGetsThrough) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  helperChild h;
  startHelper(h, target());
  message ready = h.until("ready");
  ASSERT_EQ(ready.type, "ready") << h.err();

  const std::string keys = std::filesystem::path(sshd_->IdentityFile()).parent_path().string() + "/authorized_keys";
  const std::string authorized = readText(keys);
  // readText gives empty for an unreadable file too. Putting that back later would leave the key
  // locked out and spoil the second half.
  ASSERT_FALSE(authorized.empty());
  // sshd reads authorized_keys at each login, so emptying it works without a restart. The helper
  // is already ready; the next client's connection is what needs a new login.
  ASSERT_FALSE(base::WriteFileAtomic(keys, "", 0600));
  auto [failed, said] = listThrough(ready.socket);
  EXPECT_NE(failed, 0) << said;
  message refused;
  // Other states may come before the refusal and are passed over. The loop also ends when the
  // output does, as type is then empty.
  for (refused = h.until("state"); refused.type == "state" && refused.state != "refused"; refused = h.until("state")) {
  }
  EXPECT_EQ(refused.state, "refused") << testing::PrintToString(h.lines) << h.err();
  EXPECT_EQ(refused.mode, "stdio");
  EXPECT_EQ(refused.error_kind, "auth") << h.lines.back();
  EXPECT_NE(refused.reason.find("Permission denied"), std::string::npos) << refused.reason;

  ASSERT_FALSE(base::WriteFileAtomic(keys, authorized, 0600));
  // The same socket as before: a refused login must not have ended the helper or its listener.
  auto [status, listing] = listThrough(ready.socket);
  EXPECT_EQ(status, 0) << listing << "\nhelper:\n" << h.err();
  EXPECT_NE(listing.find("remotework"), std::string::npos) << listing;
  // The first state after the refusal has to be "ready". The exact line also shows that no reason
  // or error_kind is carried over from the refusal.
  h.until("state");
  EXPECT_EQ(h.lines.back(), R"({"type":"state","state":"ready","mode":"stdio"})") << h.err();

  h.send(R"({"type":"stop"})");
  h.until("exit");
  EXPECT_EQ(h.wait(), 0) << h.err();
}

}  // namespace
