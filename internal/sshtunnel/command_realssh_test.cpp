// Remote commands against a real sshd through the real ssh.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/io/deadline.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/command.h"

namespace internal::sshtunnel {
namespace {

using namespace std::chrono_literals;

// Records what a login watch tells, and lets a test wait for its end.
struct WatchRecorder : LoginWatcher {
  // Guards the three fields below, since the callbacks may come on a thread other than the test's.
  // Tests read the fields without it, but only after WaitEnd or Output has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int ends = 0;
  base::Error err;
  // Counts instead of setting a flag, so a login reported as ended twice shows up as ends == 2.
  void End(base::Error e) override {
    std::lock_guard lock(mu);
    ++ends;
    err = std::move(e);
    cv.notify_all();
  }
  void Line(std::string_view l) override {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  // False when the limit passes first. The predicate looks at the count before sleeping, so an End
  // that came before the call is not missed.
  bool WaitEnd(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ends > 0; });
  }
};

class CommandRealSSHTest : public ::testing::Test {
 protected:
  // Writing to an ssh that has exited would otherwise kill the whole test process instead of
  // returning an error to Write.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // Runs before each test, so no two tests share a server. A fatal failure here makes gtest skip
  // the test body, which is why the bodies use sshd_ without a null check.
  void SetUp() override {
    auto s = sshtest::Sshd::Start();
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
  }
  // Prompt stays at its first alternative, NoPrompt, so these runs are batch runs unless a test
  // sets another. The words go in as given: the caller quotes whatever the remote shell must not
  // split or interpret.
  Command Cmd(std::vector<std::string> words) const {
    return Command{.Destination = sshd_->Host(), .Args = std::move(words), .SSHPath = sshd_->SSHPath()};
  }
  std::unique_ptr<sshtest::Sshd> sshd_;
};

TEST_F(CommandRealSSHTest, OutputDropsTheStartMarkerOnlyAtTheFront) {
  // The doubled backslash sends the two characters \n inside single quotes, and the remote printf
  // turns them into a newline. StartMarker below holds the real newline, because it is compared
  // with the output.
  Command c = Cmd({"printf", QuoteArg("JOV-START\\n{\"ok\": true}\\n")});
  c.StartMarker = "JOV-START\n";
  auto got = c.Output(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"ok\": true}\n");

  // StartMarker is still set from the first half, but "late " now comes before it, so the whole
  // output must survive.
  c.Args = {"printf", QuoteArg("late JOV-START\\n")};
  got = c.Output(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "late JOV-START\n");
}

TEST_F(CommandRealSSHTest, RemoteFailures) {
  // The script has to reach sh as one word. Unquoted, the remote shell would read "sh -c echo oops
  // >&2" and then "exit 3" itself: echo would print an empty line and "oops" would be lost.
  auto got = Cmd({"sh", "-c", QuoteArg("echo oops >&2; exit 3")}).Output(base::Background());
  ASSERT_FALSE(got);
  const auto* r = base::As<RemoteError>(got.error());
  ASSERT_NE(r, nullptr) << got.error().message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(got.error().message(), "command on " + sshd_->Host() + " failed: oops");

  // Nothing is printed on standard error here, so the message falls back to the form with the
  // status.
  got = Cmd({"exit", "3"}).Output(base::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "command on " + sshd_->Host() + " exited with status 3");

  base::BufferWriter err;
  base::Error run = Cmd({"sh", "-c", QuoteArg("echo oops >&2; exit 4")}).Run(base::Background(), {.Stderr = &err});
  EXPECT_EQ(run.message(), "command on " + sshd_->Host() + " failed: oops");
  EXPECT_EQ(err.str(), "oops\n") << "Run passes standard error through";
}

TEST_F(CommandRealSSHTest, WrongKeyIsAuthenticationEverywhere) {
  Command c = Cmd({"true"});
  c.Destination = sshd_->WrongKeyHost();
  auto out = c.Output(base::Background());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrAuthentication)) << out.error().message();

  base::Error run = c.Run(base::Background(), {});
  EXPECT_TRUE(base::Is(run, ErrAuthentication)) << run.message();

  // Dial succeeds even with the wrong key, because it only starts ssh. The login failure arrives
  // with the first Read, and Close does not report it again.
  auto conn = c.Dial(base::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  char buf[64];
  base::IOResult r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, ErrAuthentication)) << r.err.message();
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(CommandRealSSHTest, RunCopiesAReaderAndWritesTheOutput) {
  base::StringReader in("through the pipe\n");
  base::BufferWriter out;
  // cat exits only at the end of its input, so this also shows that Run passes on the end of the
  // reader; otherwise it would not return.
  base::Error err = Cmd({"cat"}).Run(base::Background(), {.Stdin = &in, .Stdout = &out});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.str(), "through the pipe\n");
}

TEST_F(CommandRealSSHTest, CancelledOutputKeepsThePrintedLines) {
  const std::string flag = sshd_->Dir() + "/printed";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] {
    // Waits at most 60 s (6000 times 10 ms) and then cancels even if the flag never appeared, so
    // neither Output nor the join can wait for the 600 s sleep.
    for (int i = 0; i < 6000 && !std::filesystem::exists(flag); ++i) std::this_thread::sleep_for(10ms);
    // The flag is written on the remote side as soon as the line is: the
    // line may still be on its way through sshd and ssh.
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto got = Cmd({"sh", "-c", QuoteArg("echo still working >&2; touch " + flag + "; exec sleep 600")}).Output(ctx);
  canceller.join();
  ASSERT_FALSE(got);
  // One error answers both questions: As finds the StoppedError with its lines, and Is still
  // recognises the cancellation.
  const auto* s = base::As<StoppedError>(got.error());
  ASSERT_NE(s, nullptr) << got.error().message();
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(s->Stderr, std::vector<std::string>{"still working"});
  EXPECT_EQ(PrintedLines(got.error()), std::vector<std::string>{"still working"});
}

TEST_F(CommandRealSSHTest, DialCarriesAMebibyteEachWay) {
  auto conn = Cmd({"cat"}).Dial(base::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  LoginConn& c = **conn;
  const pid_t pid = dialProcessID(c);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid) << "ssh runs in a process group of its own";
  EXPECT_TRUE(c.LoggedIn());
  EXPECT_EQ(c.RemoteAddr().Network, "ssh");
  EXPECT_EQ(c.RemoteAddr().Text, sshd_->Host());
  EXPECT_EQ(c.LocalAddr().Text, "local");

  std::string data(1 << 20, '\0');
  // Gives every byte value, zeros and newlines included, in a pattern that repeats only after 2048
  // bytes. It starts 0, 221, 187: for i = 1, 7919 >> 3 is 989, whose low byte is 221.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  base::Error write_err;
  // Writing needs its own thread: cat sends data back while it reads, so with nobody reading, the
  // buffers both ways could fill and leave Write blocked for good.
  std::thread writer([&] {
    base::IOResult w = c.Write(data);
    write_err = w.err;
  });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    base::IOResult r = c.Read(buf);
    // Append before looking at the error, since a read may deliver its last bytes together with
    // one.
    got.append(buf, r.n);
    if (r.err) {
      ADD_FAILURE() << "read after " << got.size() << " bytes: " << r.err.message();
      break;
    }
  }
  writer.join();
  EXPECT_FALSE(write_err) << write_err.message();
  EXPECT_TRUE(got == data) << "the bytes came back changed";
  EXPECT_FALSE(c.Close());
  // A second Close is allowed and reports no error.
  EXPECT_FALSE(c.Close());
  for (int i = 0; i < 500 && !sshtest::ProcessGone(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sshtest::ProcessGone(pid)) << "ssh outlived Close";
}

// Once ssh is gone, a write says why instead of a bare broken pipe, and a
// read that never got data does too.
TEST_F(CommandRealSSHTest, DialReportsTheRemoteFailure) {
  auto conn = Cmd({"sh", "-c", QuoteArg("echo no such server >&2; exit 3")}).Dial(base::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string want = "command on " + sshd_->Host() + " failed: no such server";
  base::IOResult w;
  const std::string chunk(64 * 1024, 'x');
  // The first writes may succeed while ssh is still running, as they only fill buffers. The loop
  // goes on until one fails, up to 1000 chunks of 64 KiB.
  for (int i = 0; i < 1000 && !w.err; ++i) w = (*conn)->Write(chunk);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.message(), want);
  EXPECT_NE(base::As<RemoteError>(w.err), nullptr);
  char buf[16];
  base::IOResult r = (*conn)->Read(buf);
  EXPECT_EQ(r.err.message(), want);
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(CommandRealSSHTest, DialHalfClosesTheRemoteInputAndKeepsReading) {
  auto conn = Cmd({"wc", "-c"}).Dial(base::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_FALSE((*conn)->Write("twelve bytes").err);
  // LoginConn has no CloseWrite, so callers must ask for the HalfCloser side of the connection.
  auto* hc = dynamic_cast<HalfCloser*>(conn->get());
  ASSERT_NE(hc, nullptr);
  ASSERT_FALSE(hc->CloseWrite());
  // wc answers only once its input ended.
  std::string out;
  char buf[64];
  for (;;) {
    base::IOResult r = (*conn)->Read(buf);
    out.append(buf, r.n);
    if (r.err) {
      // A remote command that exits with status 0 ends the stream with a plain ErrEOF, not with a
      // RemoteError.
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.message();
      break;
    }
  }
  EXPECT_EQ(out, "12\n");
  EXPECT_TRUE((*conn)->Write("more").err) << "nothing is written after the half-close";
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(CommandRealSSHTest, DialDeadlines) {
  // The remote sleep prints nothing, so only a deadline or Close can end a Read.
  auto conn = Cmd({"sleep", "600"}).Dial(base::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  LoginConn& c = **conn;
  ASSERT_FALSE(c.SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
  char buf[16];
  base::IOResult r = c.Read(buf);
  EXPECT_TRUE(base::Is(r.err, base::ErrIOTimeout)) << r.err.message();

  // A deadline set while a read waits applies to that read.
  ASSERT_FALSE(c.SetReadDeadline({}));
  // The pause lets the Read below start waiting first. Had the expired deadline not been cleared
  // above, that Read would time out at once and prove nothing about a change during the wait.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    (void)c.SetReadDeadline(std::chrono::steady_clock::now());
  });
  r = c.Read(buf);
  later.join();
  EXPECT_TRUE(base::Is(r.err, base::ErrIOTimeout)) << r.err.message();
  EXPECT_FALSE(c.Close());
  // The deadline has passed as well, but after Close the closed state is what a read reports.
  r = c.Read(buf);
  EXPECT_TRUE(base::Is(r.err, base::ErrFileClosed)) << r.err.message();
}

// Only a run that may ask a person is watched; the first output byte ends
// the login, a failed login ends it with the failure.
TEST_F(CommandRealSSHTest, OutputLoginWatch) {
  int asked = 0;
  Command quiet = Cmd({"echo", "hi"});
  quiet.WatchLogin = [&]() -> std::shared_ptr<LoginWatcher> {
    ++asked;
    return nullptr;
  };
  ASSERT_TRUE(quiet.Output(base::Background()));
  EXPECT_EQ(asked, 0) << "a batch run has no login to watch";

  for (const std::string& host : {sshd_->Host(), sshd_->WrongKeyHost()}) {
    SCOPED_TRACE(host);
    auto rec = std::make_shared<WatchRecorder>();
    Command c = Cmd({"echo", "hi"});
    c.Destination = host;
    // If ssh does ask, this program fails without an answer, so the wrong-key run ends instead of
    // waiting for a person.
    c.Prompt = AskpassPrompt{.Program = "/bin/false"};
    c.WatchLogin = [rec] { return rec; };
    auto got = c.Output(base::Background());
    // Checked without WaitEnd: Output must have ended the watch, exactly once, before it returns.
    EXPECT_EQ(rec->ends, 1);
    if (host == sshd_->Host()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "hi\n");
      EXPECT_FALSE(rec->err) << rec->err.message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(rec->err, ErrAuthentication)) << rec->err.message();
      EXPECT_FALSE(rec->lines.empty());
    }
  }
}

// A prompt that may ask makes a watch; key logins never run the program.
TEST_F(CommandRealSSHTest, DialLoginWatch) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> words;
    bool close_first;
  };
  const Case cases[] = {
      {"first byte", sshd_->Host(), {"echo", "hi;", "exec", "cat"}, false},
      {"failed login", sshd_->WrongKeyHost(), {"true"}, false},
      {"closed", sshd_->Host(), {"sleep", "600"}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<WatchRecorder>();
    Command c = Cmd(tc.words);
    c.Destination = tc.host;
    c.Prompt = AskpassPrompt{.Program = "/bin/false"};
    c.WatchLogin = [rec] { return rec; };
    auto conn = c.Dial(base::Background());
    ASSERT_TRUE(conn) << conn.error().message();
    const pid_t pid = dialProcessID(**conn);
    if (tc.close_first) {
      EXPECT_FALSE((*conn)->Close());
      ASSERT_TRUE(rec->WaitEnd(60s));
      EXPECT_EQ(rec->err, base::Error(base::ErrCanceled));
    } else if (tc.host == sshd_->Host()) {
      char buf[16];
      base::IOResult r = (*conn)->Read(buf);
      ASSERT_GT(r.n, 0u) << r.err.message();
      ASSERT_TRUE(rec->WaitEnd(60s));
      EXPECT_FALSE(rec->err) << rec->err.message();
    } else {
      ASSERT_TRUE(rec->WaitEnd(60s));
      EXPECT_TRUE(base::Is(rec->err, ErrAuthentication)) << rec->err.message();
      EXPECT_FALSE(rec->lines.empty());
    }
    EXPECT_FALSE((*conn)->Close());
    EXPECT_EQ(rec->ends, 1);
    for (int i = 0; i < 500 && !sshtest::ProcessGone(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sshtest::ProcessGone(pid));
  }
}

}  // namespace
}  // namespace internal::sshtunnel
