// The askpass bridge: its rules, its socket, a terminal, and real ssh.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/fs/removetree.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/sshaskpass/sshaskpass.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/command.h"

namespace internal::sshaskpass {
namespace {

using namespace std::chrono_literals;

// The first two rows show that a known variable value beats the prompt's text: "confirm" wins even
// over a passphrase prompt. With an empty or unknown value the text decides, and what is not
// recognised as a yes/no question is a secret.
TEST(AskpassRulesTest, KindOf) {
  struct Case {
    std::string var, prompt, want;
  };
  const Case cases[] = {
      {"none", "Allow use of key?", "message"},
      {"confirm", "Enter passphrase for key '/k': ", "confirm"},
      {"", "Are you sure you want to continue connecting (yes/no/[fingerprint])? ", "confirm"},
      {"", "Please type 'yes', 'no' or the fingerprint: ", "confirm"},
      {"", "Enter passphrase for key '/k': ", "secret"},
      {"other", "Password:", "secret"},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.var, c.prompt), c.want) << c.var << " " << c.prompt;
}

// Prompts for passwords and passphrases may be answered from memory; one-time codes may not, since
// the next one differs.
TEST(AskpassRulesTest, Reuse) {
  struct Case {
    std::string prompt;
    bool want;
  };
  // The rows come in near pairs that mark the edges. Two quotes around an empty key name pass
  // while a single quote does not, user@host may hold no space, and line ends are ignored after
  // the prompt but not inside it.
  const Case cases[] = {
      {"Enter passphrase for key '/root/.ssh/id_ed25519': ", true},
      {"Enter passphrase for key '':", true},
      {"Enter passphrase for key ':", false},
      {"(ann@box) Password: ", true},
      {"(ann @box) Password: ", false},
      {"ann@box's password: ", true},
      {"ann box's password:", false},
      {"LDAP Password:", true},
      {"Kerberos password", true},
      {"Fancy password:", false},
      {"Password for ann@box:", true},
      {"Password for ann at box:", false},
      {"Password:", true},
      {"Verification code: ", false},
      {"(ann@box) Verification code: ", false},
      {"Password:\nEnter it again:", false},
      {"Password:\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(canReuseAnswer(c.prompt), c.want) << c.prompt;
}

// Ids of zero and below are refused first because kill() and its kin give them a meaning of their
// own, such as a process group.
TEST(AskpassRulesTest, ProcessRunning) {
  EXPECT_FALSE(ProcessRunning(0));
  EXPECT_FALSE(ProcessRunning(-4));
  EXPECT_TRUE(ProcessRunning(::getpid()));
  EXPECT_TRUE(ProcessRunning(1));  // running, maybe someone else's
  // The child exits at once and stays a zombie until the waitpid below, so its id still exists
  // while nothing runs under it.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Waits at most 200 × 10 ms, or 2 seconds, for the child to exit.
  for (int i = 0; i < 200 && ProcessRunning(zombie); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ProcessRunning(zombie));
  ::waitpid(zombie, nullptr, 0);
  // Reaped now, so the id is gone altogether; the answer must be the same as for the zombie.
  EXPECT_FALSE(ProcessRunning(zombie));
}

// A prompter that counts, answers from a table, or blocks until cancelled.
class FakePrompter final : public Prompter {
 public:
  // The question is recorded and the answer copied under mu, but the blocking wait is outside it.
  // Otherwise count, waitAsked and setAnswer would hang for as long as a question is open.
  base::Result<std::string> Ask(const base::Context& ctx, const Question& q) override {
    std::string reply;
    {
      std::lock_guard lock(mu);
      asked.push_back(q);
      reply = answer;
      cv.notify_all();
    }
    if (block) {
      // Ends only when the server's context does, so a test that sets block must close the server
      // to finish.
      ctx.Done().Wait();
      return base::Unexpected(ctx.Err());
    }
    return reply;
  }
  // The server may still be in a question the test no longer waits for.
  void setAnswer(std::string a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  // Returns false after 20 seconds, so a question that never arrives fails the test instead of
  // hanging it.
  bool waitAsked(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return asked.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  // Tests read this without mu, which is sound only once the reply to the last question has come
  // back.
  std::vector<Question> asked;
  std::string answer = "sesame";
  // Atomic because Ask reads it after letting go of mu.
  std::atomic<bool> block{false};
};

// Runs a started server with a fake person in a temporary directory, and talks to it over its real
// socket.
class AskpassServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/jov-askpass-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prompter_ = std::make_shared<FakePrompter>();
    // The ssh directory does not exist yet, so Start has to create it with a mode its own check
    // accepts.
    server_ = NewServer(base::Background(), {.Program = "/bin/true", .Dir = dir_ + "/ssh", .Prompter = prompter_});
    auto p = server_->Start();
    ASSERT_TRUE(p) << p.error().message();
    prompt_ = *p;
  }
  void TearDown() override {
    // Destroying the server closes it and waits for its handlers, so nothing uses the directory
    // while it is being removed.
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  // Sends raw bytes as a question and reads the whole reply.
  std::string Raw(const std::string& bytes, bool close_after = false) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and listen() allows at most 107 bytes, so the path keeps its ending
    // NUL in the 108-byte field.
    std::memcpy(a.sun_path, server_->addr().data(), server_->addr().size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    base::FdWriter w(fd.get());
    (void)w.Write(bytes);
    // Gives the server an end of input while the reply can still be read. Without it, an
    // unfinished question would be held until the timeout.
    if (close_after) ::shutdown(fd.get(), SHUT_WR);
    std::string got;
    char buf[4096];
    // The server closes the connection after its one reply, and that close is what ends this loop.
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // Goes through the client side that the helper uses, where Raw can also send malformed bytes.
  base::Result<std::string> AskQ(Question q) { return Ask(base::Background(), server_->addr(), q); }
  std::string dir_;
  std::shared_ptr<FakePrompter> prompter_;
  std::unique_ptr<Server> server_;
  sshtunnel::AskpassPrompt prompt_;
};

TEST_F(AskpassServerTest, StartGivesThePromptOnceAndTheSocketIsPrivate) {
  EXPECT_EQ(prompt_.Program, "/bin/true");
  ASSERT_EQ(prompt_.Env.size(), 1u);
  EXPECT_EQ(prompt_.Env[0], "JOV_SSH_ASKPASS_SOCKET=" + server_->addr());
  const std::string name = server_->addr().substr(server_->addr().rfind('/') + 1);
  EXPECT_TRUE(name.starts_with("askpass-" + std::to_string(::getpid()) + "-")) << name;
  // The fixed part is 14 characters and the random part 26, so a four-digit pid gives 14 + 4 + 26
  // = 44.
  EXPECT_EQ(name.size(), std::string("askpass--.sock").size() + std::to_string(::getpid()).size() + 26);
  struct stat st;
  ASSERT_EQ(::stat(server_->addr().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second Start must not open a second socket: the same Env means the same random name.
  auto again = server_->Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Env, prompt_.Env);
  EXPECT_EQ(server_->Close(), base::Error());
  EXPECT_EQ(server_->Close(), base::Error());
  // Closing wins over the earlier success, since Start looks at closed_ before anything else.
  auto closed = server_->Start();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "ssh askpass server is closed");
}

// The first server fails for want of a program, the second for its directory's mode, the third for
// its path's length. The repeated call on the first shows that the failure is stored.
TEST(AskpassStartTest, FailuresAreKept) {
  auto none = NewServer(base::Background(), {.Program = "", .Dir = "/tmp"});
  EXPECT_EQ(none->Start().error().message(), "ssh askpass server needs a program and a prompter");
  EXPECT_EQ(none->Start().error().message(), "ssh askpass server needs a program and a prompter");
  // /tmp usually has mode 1777, which leaves all of the 077 bits set.
  auto open_dir = NewServer(base::Background(), {.Program = "/bin/true", .Dir = "/tmp",
                                                 .Prompter = std::make_shared<FakePrompter>()});
  auto err = open_dir->Start();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("listening for ssh's questions: \"/tmp\" is open to other accounts"))
      << err.error().message();
  // The directory takes 5 + 90 = 95 bytes and the socket's name at least 42 more, well past the
  // limit of 107.
  auto long_dir = NewServer(base::Background(), {.Program = "/bin/true", .Dir = "/tmp/" + std::string(90, 'x'),
                                                 .Prompter = std::make_shared<FakePrompter>()});
  auto long_err = long_dir->Start();
  ASSERT_FALSE(long_err);
  EXPECT_TRUE(long_err.error().message().starts_with("listening for ssh's questions: socket path"))
      << long_err.error().message();
  // The directory is checked, and so created, before the path's length is measured; the failed
  // start leaves it behind.
  std::filesystem::remove("/tmp/" + std::string(90, 'x'));
}

TEST_F(AskpassServerTest, KindsAndBadQuestions) {
  EXPECT_EQ(Raw(R"({"prompt":"a"})"), R"({"answer":"sesame"})");
  // Three things at once: an unknown kind is taken as secret, an unknown field is ignored, and the
  // brace inside the string does not end the value early.
  EXPECT_EQ(Raw(R"({"prompt":"b","kind":"weird","extra":[1,{"x":"}"}]})"), R"({"answer":"sesame"})");
  EXPECT_EQ(Raw(R"({"prompt":"c","kind":"confirm"})"), R"({"answer":"sesame"})");
  // The prompts differ and carry no pid, so none of them could be answered from memory.
  ASSERT_EQ(prompter_->count(), 3u);
  EXPECT_EQ(prompter_->asked[0].Kind, "secret");
  EXPECT_EQ(prompter_->asked[1].Kind, "secret");
  EXPECT_EQ(prompter_->asked[2].Kind, "confirm");

  // Fails at the first byte, since only an object or an array may begin a question.
  EXPECT_TRUE(Raw("not json", true).starts_with(R"({"error":"reading the question: )"));
  EXPECT_TRUE(Raw(R"({"prompt":)", true).starts_with(R"({"error":"reading the question: )"));
  // The value would need more than 70000 bytes, while the server gives up at 65536 without seeing
  // its closing brace.
  const std::string big = R"({"prompt":")" + std::string(70000, 'p') + R"("})";
  const std::string big_reply = Raw(big);
  EXPECT_TRUE(big_reply.starts_with(R"({"error":"reading the question: )")) << big_reply;
  // Changed between questions, because serve reads it without a lock.
  server_->questionTimeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  // The connection stays open with the string unfinished, so only the time limit can end this one.
  const std::string slow = Raw(R"({"prompt":"slo)");
  EXPECT_EQ(slow, R"({"error":"reading the question: i/o timeout"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(prompter_->count(), 3u);  // none of these reached the person

  prompter_->setAnswer("");
  // An empty answer is left out of the JSON, and there is no error to report either, so the reply
  // is an empty object.
  EXPECT_EQ(Raw(R"({"prompt":"d"})"), "{}");
}

// Half a question keeps a handler in its read loop, which has to notice the cancelled context
// between two short polls.
TEST_F(AskpassServerTest, CloseDoesNotWaitOutASlowPeer) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, server_->addr().data(), server_->addr().size());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(fd.get(), "{\"prompt\":", 10), 10);
  // Gives the server time to accept the connection and start reading; closing sooner could miss
  // the case under test.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Close(), base::Error());
  // Well under the 10-second question limit, so a pass means that the cancel, not the timeout,
  // ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  // The handler still writes its reply after the cancel, and Close waits for it, so the text is
  // already there to read.
  EXPECT_EQ(got, R"({"error":"reading the question: context canceled"})");
  EXPECT_EQ(prompter_->count(), 0u);
}

// The count of questions that reached the person tells a remembered answer from a fresh one.
TEST_F(AskpassServerTest, RemembersReusableAnswersPerProcess) {
  const std::string key = "Enter passphrase for key '/k': ";
  auto a = AskQ({.Prompt = key, .Kind = "secret", .PID = 100});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "sesame");
  prompter_->setAnswer("other");
  // The person would now say "other", so getting "sesame" proves that it came from memory.
  auto b = AskQ({.Prompt = key, .Kind = "secret", .PID = 200});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "sesame");
  EXPECT_EQ(prompter_->count(), 1u);
  // The first ssh asking again: the answer did not work.
  auto c = AskQ({.Prompt = key, .Kind = "secret", .PID = 100});
  // The old answer was dropped and the person asked again, which brings the count to 2.
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "other");
  EXPECT_EQ(prompter_->count(), 2u);

  // No pid, a prompt that is not reusable, a confirm, an empty answer: asked each time.
  for (int i = 0; i < 2; ++i) (void)AskQ({.Prompt = key, .Kind = "secret", .PID = 0});
  // The pids differ here, so it is the prompt alone that rules out reuse.
  for (int i = 0; i < 2; ++i) (void)AskQ({.Prompt = "Verification code: ", .Kind = "secret", .PID = 300 + i});
  // 2 from before, 2 without a pid and 2 for the codes.
  EXPECT_EQ(prompter_->count(), 6u);
  prompter_->setAnswer("");
  (void)AskQ({.Prompt = "LDAP Password:", .Kind = "secret", .PID = 400});
  // Had the empty answer been remembered, pid 401 would get it and the count would stop at 7.
  prompter_->setAnswer("x");
  (void)AskQ({.Prompt = "LDAP Password:", .Kind = "secret", .PID = 401});
  EXPECT_EQ(prompter_->count(), 8u);
}

TEST_F(AskpassServerTest, AQuestionBeingAnsweredHoldsTheGate) {
  bool ran = false;
  EXPECT_TRUE(server_->RunUnlessAsking([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The view is taken before the question is sent, so it is the opening of the question that fires
  // it.
  auto [open, changed] = server_->Asking();
  EXPECT_FALSE(open);
  prompter_->block = true;
  auto pending = std::async(std::launch::async, [&] { return AskQ({.Prompt = "Password:", .PID = 7}); });
  // Once the prompter has been entered, the question is counted and asking_ is held, so the checks
  // below do not depend on timing.
  ASSERT_TRUE(prompter_->waitAsked(1));
  EXPECT_TRUE(changed.WaitFor(5s));
  EXPECT_TRUE(server_->Asking().first);
  ran = false;
  EXPECT_FALSE(server_->RunUnlessAsking([&] { ran = true; }));
  EXPECT_FALSE(ran);
  // Closing the server cancels the person's question; the helper hears why.
  EXPECT_EQ(server_->Close(), base::Error());
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  // Close waited for the handler, which had already taken its question off the count.
  EXPECT_FALSE(server_->Asking().first);
}

TEST_F(AskpassServerTest, RunHelperPrintsTheAnswer) {
  // Builds a lookup over a fixed map in place of the real environment. The map is captured by
  // value, so the lookup outlives the call that made it.
  auto env = [&](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  base::BufferWriter w;
  // A reference to the writer's own buffer: it follows later writes and becomes empty again at
  // clear.
  const std::string& out = w.str();
  EXPECT_EQ(RunHelper(base::Background(), env({{"JOV_SSH_ASKPASS_SOCKET", server_->addr()}}), "Password:", w),
            base::Error());
  EXPECT_EQ(out, "sesame\n");
  w.clear();
  // The fake person still answers "sesame", so the empty output shows that the helper prints
  // nothing for a message.
  EXPECT_EQ(RunHelper(base::Background(),
                      env({{"JOV_SSH_ASKPASS_SOCKET", server_->addr()}, {"SSH_ASKPASS_PROMPT", "none"}}),
                      "Confirm user presence", w),
            base::Error());
  EXPECT_EQ(out, "");
  EXPECT_EQ(prompter_->asked.back().Kind, "message");
  // The helper reports its parent as the asker, since ssh starts it directly. Here it runs inside
  // the test, so that is the test's parent.
  EXPECT_EQ(prompter_->asked.back().PID, ::getppid());
  EXPECT_EQ(RunHelper(base::Background(), env({}), "Password:", w).message(),
            "JOV_SSH_ASKPASS_SOCKET is not set, so there is no Jov process to ask");
  base::Error gone = RunHelper(base::Background(), env({{"JOV_SSH_ASKPASS_SOCKET", "/nonexistent"}}), "Password:", w);
  EXPECT_TRUE(gone.message().starts_with("connecting to the Jov process that asks ssh's questions: ")) << gone.message();
  // Neither failure may print anything, because ssh would take it for the answer.
  EXPECT_EQ(out, "");
}

TEST_F(AskpassServerTest, AnotherAccountGetsNoReply) {
  // Only root can change to another account, so the test is skipped elsewhere.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no nobody account";
  // Open the way for the other account, which the server would refuse to
  // listen in; the credentials check is what is left.
  ASSERT_EQ(::chmod((dir_ + "/ssh").c_str(), 0711), 0);
  // 0711 adds the search bit needed to pass through a directory, and 0666 below the write bit
  // needed to connect to the socket.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server_->addr().c_str(), 0666), 0);
  const std::string path = server_->addr();
  // Looked up before the fork, so the child needs nothing but plain system calls and a copy.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the child would no longer have the right to change it.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // The child cannot use the test's assertions, so its exit codes tell the cases apart: 10 for
    // the account, 11 for the connection, 13 for a reply that should not have come.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    const char q[] = R"({"prompt":"Password:","pid":1})";
    // The server may have closed already: a failed write is no answer either.
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(fd, q, sizeof q - 1);
    char b;
    // Closed unread (a reset) or closed: either way, no answer.
    ::_exit(::read(fd, &b, 1) <= 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The person must not have been asked, even though the question itself was well formed.
  EXPECT_EQ(prompter_->count(), 0u);
}

// A terminal of the test's own.
struct TestPty {
  TestPty() {
    // O_NOCTTY keeps the new terminal from becoming the test's controlling one. The test types and
    // watches on the master side, while the prompter works on the slave.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~TestPty() {
    ::close(slave);
    ::close(master);
  }
  // Collects output until 200 ms pass without more, so a call that finds nothing still costs that
  // long.
  std::string Drain() {
    std::string out;
    char buf[256];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int master = -1, slave = -1;
};

TEST(TerminalPrompterTest, SecretsWithoutEchoConfirmsWithIt) {
  TestPty t;
  ASSERT_GE(t.slave, 0);
  TerminalPrompter p(t.slave, t.slave);
  auto pending = std::async(std::launch::async, [&] { return p.Ask(base::Background(), {.Prompt = "Password: ", .Kind = "secret"}); });
  std::string shown;
  // Up to 100 drains, or about 20 seconds. The quiet time at the end of a drain also lets Ask turn
  // echo off, which it does after showing the prompt.
  for (int i = 0; i < 100 && shown.find("Password: ") == std::string::npos; ++i) shown += t.Drain();
  ASSERT_NE(shown.find("Password: "), std::string::npos) << shown;
  ASSERT_EQ(::write(t.master, "hunter2\n", 8), 8);
  auto secret = pending.get();
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "hunter2");
  shown += t.Drain();
  // The Enter that ends a secret is not echoed, so Ask writes the line break itself and the
  // terminal turns it into "\r\n".
  EXPECT_NE(shown.find("Password: \r\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  termios now{};
  ASSERT_EQ(::tcgetattr(t.slave, &now), 0);
  // Ask put back the settings it found, echo included.
  EXPECT_TRUE(now.c_lflag & ECHO);

  // Typed ahead of the question: the terminal echoes the line at once and keeps it until Ask reads
  // it.
  ASSERT_EQ(::write(t.master, "yes\n", 4), 4);
  auto yes = p.Ask(base::Background(), {.Prompt = "Continue (yes/no)? ", .Kind = "confirm"});
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_EQ(*yes, "yes");
  EXPECT_NE(t.Drain().find("yes"), std::string::npos);

  auto msg = p.Ask(base::Background(), {.Prompt = "Touch your key\r\n", .Kind = "message"});
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "");
  // Ask strips the prompt's own "\r\n" and adds a single "\n", so exactly one line break is shown.
  EXPECT_EQ(t.Drain(), "Touch your key\r\n");  // the terminal turns "\n" into "\r\n"

  // /dev/null is no terminal, so reading its settings fails before the prompt is written.
  TerminalPrompter not_a_terminal(::open("/dev/null", O_RDONLY | O_CLOEXEC), t.slave);
  auto bad = not_a_terminal.Ask(base::Background(), {.Prompt = "x", .Kind = "secret"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading the terminal's state: ")) << bad.error().message();
  ::close(not_a_terminal.In);
}

TEST(TerminalPrompterTest, ACancelledQuestionLeavesTheNextLineToTheTerminal) {
  TestPty t;
  TerminalPrompter p(t.slave, t.slave);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto pending = std::async(std::launch::async, [&] { return p.Ask(ctx, {.Prompt = "Password: ", .Kind = "secret"}); });
  // Long enough for Ask to show its prompt and settle into waiting for input.
  std::this_thread::sleep_for(200ms);
  cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  termios now{};
  ASSERT_EQ(::tcgetattr(t.slave, &now), 0);
  EXPECT_TRUE(now.c_lflag & ECHO);
  // A cancelled question ends its line too, so what is printed next starts on a new one.
  EXPECT_NE(t.Drain().find("Password: \r\n"), std::string::npos);
  // What the person types next is the shell's, not the cancelled question's.
  ASSERT_EQ(::write(t.master, "ls -l\n", 6), 6);
  pollfd pf{t.slave, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 5000), 1);
  char buf[64];
  const ssize_t n = ::read(t.slave, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The whole line is still there, so no leftover reader took even its first byte.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ls -l\n");
}

// ssh's askpass program for the tests below: this test program, started
// through a script that gives it the prompt and keeps its own output apart
// from the answer (on descriptor 3).
TEST(AskpassHelperProgram, Main) {
  // Unset in an ordinary run, so there the test skips itself; the script below sets it.
  const char* prompt = std::getenv("JOV_TEST_ASKPASS_PROMPT");
  if (!prompt) GTEST_SKIP() << "only run by ssh";
  base::FdWriter out(3);
  base::Error err = RunHelper(
      base::Background(),
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      prompt, out);
  ::_exit(err ? 1 : 0);
}

// Lets a real ssh client and server ask their questions through this test program, with only the
// person faked.
class AskpassRealSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sshtest::Sshd::Start();
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    program_ = sshd_->Dir() + "/askpass";
    // The redirections apply from left to right: descriptor 3 becomes the pipe ssh reads, then
    // standard output goes to /dev/null. In the other order the answer would be lost there too.
    // "$1" is the prompt ssh passes.
    std::ofstream(program_) << "#!/bin/sh\nJOV_TEST_ASKPASS_PROMPT=\"$1\" exec " << self
                            << " --gtest_filter=AskpassHelperProgram.Main 3>&1 1>/dev/null 2>/dev/null\n";
    // ssh executes the script directly, so it needs the execute bits.
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    prompter_ = std::make_shared<FakePrompter>();
    server_ = NewServer(base::Background(), {.Program = program_, .Dir = sshd_->Dir() + "/ssh", .Prompter = prompter_});
    auto p = server_->Start();
    ASSERT_TRUE(p) << p.error().message();
    prompt_ = *p;
  }
  sshtunnel::Command Cmd(const std::string& host, std::vector<std::string> opts = {}) const {
    return sshtunnel::Command{.Destination = host, .Args = {"echo", "in"}, .Prompt = prompt_,
                              .SSHPath = sshd_->SSHPath(), .Options = std::move(opts)};
  }
  // Declared first and so destroyed last: the server, whose socket directory lies inside this
  // one's, is closed before it.
  std::unique_ptr<sshtest::Sshd> sshd_;
  std::string program_;
  std::shared_ptr<FakePrompter> prompter_;
  std::unique_ptr<Server> server_;
  sshtunnel::AskpassPrompt prompt_;
};

// Each run is a new ssh with its own pid, so the second gets the remembered passphrase instead of
// counting as a retry.
TEST_F(AskpassRealSSHTest, ThePassphraseIsAskedOnceForTwoRuns) {
  prompter_->setAnswer(sshd_->Passphrase());
  for (int i = 0; i < 2; ++i) {
    auto got = Cmd(sshd_->PassphraseHost()).Output(base::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "in\n");
  }
  ASSERT_EQ(prompter_->count(), 1u);
  EXPECT_EQ(prompter_->asked[0].Kind, "secret");
  EXPECT_TRUE(prompter_->asked[0].Prompt.starts_with("Enter passphrase for key '")) << prompter_->asked[0].Prompt;
  // answer() remembers only for a pid above zero, so reuse depends on the helper sending one.
  EXPECT_GT(prompter_->asked[0].PID, 0);
}

// ssh asks about a host key only when the key is unknown and strict checking is set to ask; the
// empty file and the options below bring about both.
TEST_F(AskpassRealSSHTest, AnUnknownHostKeyIsConfirmed) {
  const std::string empty = sshd_->Dir() + "/empty_known_hosts";
  std::ofstream(empty).flush();
  prompter_->setAnswer("yes");
  auto got = Cmd(sshd_->Host(), {"StrictHostKeyChecking=ask", "UserKnownHostsFile=" + empty}).Output(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "in\n");
  ASSERT_EQ(prompter_->count(), 1u);
  EXPECT_EQ(prompter_->asked[0].Kind, "confirm");
  EXPECT_NE(prompter_->asked[0].Prompt.find("(yes/no"), std::string::npos) << prompter_->asked[0].Prompt;
}

}  // namespace
}  // namespace internal::sshaskpass
