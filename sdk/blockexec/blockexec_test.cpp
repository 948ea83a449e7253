#include "sdk/blockexec/blockexec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "sdk/blockexec/fixture_test.h"
#include "sdk/blockserver/blockservertest/blockservertest.h"

namespace sdk::blockexec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FixtureTest;
using namespace std::chrono_literals;

constexpr std::string_view kExitedBeforeReporting = "blockexec: process exited before reporting connection info";

Option stopAfter(std::chrono::nanoseconds d) {
  return [d](config& c) { c.StopTimeout = d; };
}

std::vector<std::string> environOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

class StartTest : public FixtureTest {};

TEST_F(StartTest, ServesTheRecordAndStopsOnInterrupt) {
  auto cmd = Fixture({"serve"});
  auto [ctx, cancel] = StartContext();
  auto started = Start(ctx, cmd);
  ASSERT_TRUE(started) << started.error().message();
  auto proc = *started;

  const blockcmd::ConnectionInfo info = proc->ConnectionInfo();
  EXPECT_EQ(info.PID, proc->CommandPID());
  EXPECT_EQ(info.Network, "unix");
  EXPECT_EQ(info.BaseURL, "http://blockserver");
  EXPECT_EQ(info.SDKVersion, "fixture");
  EXPECT_EQ(proc->CommandPID(), cmd->process->Pid());

  // Both clients reach the test block server over the record's socket.
  auto client = proc->APIClient();
  ASSERT_TRUE(client) << client.error().message();
  auto creators = (*client)->CreatorList(ctx);
  ASSERT_TRUE(creators) << creators.error().message();
  ASSERT_EQ(creators->size(), 1u);
  EXPECT_EQ((*creators)[0].Name, blockserver::blockservertest::kEchoCreator);
  auto control = proc->ControlClient(ctx);
  ASSERT_TRUE(control) << control.error().message();
  auto again = (*control)->CreatorList(ctx);
  ASSERT_TRUE(again) << again.error().message();
  (*control)->CloseNow();

  EXPECT_FALSE(proc->Done().IsClosed());
  // The fixture exits 0 on the interrupt.
  EXPECT_TRUE(proc->Close().nil());
  EXPECT_TRUE(proc->Done().IsClosed());
  EXPECT_TRUE(proc->Wait().nil());
  EXPECT_TRUE(proc->Close().nil());
}

TEST_F(StartTest, CommandChecks) {
  auto [ctx, cancel] = StartContext();
  auto r = Start(ctx, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: command is nil");

  r = Start(ctx, std::make_shared<base::Cmd>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: command path is empty");

  auto missing = std::make_shared<base::Cmd>();
  missing->path = "/nonexistent/block-plugin";
  r = Start(ctx, missing);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("blockexec: starting command: fork/exec /nonexistent/block-plugin"));
  EXPECT_FALSE(missing->process);
}

// The record's checks, in order, as a plug-in program writes the record.
TEST_F(StartTest, RecordChecks) {
  struct Case {
    std::string record;
    std::string want;  // empty: accepted
  } cases[] = {
      // pid 0 is not given, whatever the child's ID; tcp networks are not dialled at start.
      {R"({"pid":0,"network":"tcp6","addr":"[::1]:9","base_url":"http://[::1]:9"})", ""},
      {R"({"network":"tcp","addr":"127.0.0.1:9","base_url":"http://127.0.0.1:9","features":["x"]})", ""},
      {R"({"network":"udp","addr":"127.0.0.1:9","base_url":"http://127.0.0.1:9"})",
       R"(blockexec: unsupported connection network "udp")"},
      {R"({"network":"","addr":"","base_url":""})", "blockexec: connection info base URL is empty"},
      {R"({"network":"unix","addr":"","base_url":"http://x"})", "blockexec: connection info address is empty"},
      {R"({"network":"unix","addr":"/s","base_url":"http://x","pid":"7"})",
       "blockexec: reading connection info: "},
      {R"(["not a record"])", "blockexec: reading connection info: "},
      {R"(x{})", "blockexec: reading connection info: invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto cmd = Fixture({"raw", c.record});
    auto [ctx, cancel] = StartContext();
    auto r = Start(ctx, cmd);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE((*r)->Close().nil());
    } else {
      ASSERT_FALSE(r);
      // The stop added nothing: the fixture exits 0 on the interrupt.
      EXPECT_THAT(r.error().message(), StartsWith(c.want));
      if (c.want.back() != ' ') {
        EXPECT_EQ(r.error().message(), c.want);
      }
      EXPECT_TRUE(cmd->process->Reaped());
    }
  }
}

// The clients follow the record: TCP networks dial the URL's host, and a
// base URL the client library refuses fails the client, not the start.
TEST_F(StartTest, ClientsForTheRecord) {
  auto [ctx, cancel] = StartContext();
  // A port that nothing listens on: bound, then closed.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  ::close(s);

  auto tcp = Start(ctx, Fixture({"raw", R"({"network":"tcp4","addr":"127.0.0.1:)" + port +
                                            R"(","base_url":"http://127.0.0.1:)" + port + R"("})"}));
  ASSERT_TRUE(tcp) << tcp.error().message();
  auto control = (*tcp)->ControlClient(ctx);
  ASSERT_FALSE(control);
  EXPECT_THAT(control.error().message(), StartsWith("blockexec: opening blockserver control: "));
  EXPECT_THAT(control.error().message(), HasSubstr("refused"));
  EXPECT_TRUE((*tcp)->Close().nil());

  auto user = Start(ctx, Fixture({"raw", R"({"network":"unix","addr":"/nonexistent","base_url":"http://u@plugin"})"}));
  ASSERT_TRUE(user) << user.error().message();
  auto client = (*user)->APIClient();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "blockexec: creating blockserver client: Jov API base URL must not include user information; use "
            "Config.Account");
  EXPECT_TRUE((*user)->Close().nil());
}

TEST_F(StartTest, PIDOfAnotherProcessWhenChecked) {
  auto cmd = Fixture({"wrong-pid"});
  auto [ctx, cancel] = StartContext();
  auto r = Start(ctx, cmd);
  ASSERT_FALSE(r);
  const int pid = cmd->process->Pid();
  EXPECT_EQ(r.error().message(),
            "blockexec: connection info pid = " + std::to_string(pid + 1) + ", want child pid " + std::to_string(pid));
  EXPECT_TRUE(cmd->process->Reaped());

  // Without the check the same record is accepted.
  auto unchecked = Fixture({"wrong-pid"});
  auto ok = Start(ctx, unchecked, {WithPIDValidation(false)});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->ConnectionInfo().PID, (*ok)->CommandPID() + 1);
  EXPECT_TRUE((*ok)->Close().nil());
}

// A build-and-run command: the wrapper runs the real server as its child,
// which reports its own pid.
TEST_F(StartTest, WrapperReportsItsChild) {
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"wrapper"});
  auto r = Start(ctx, cmd, {WithPIDValidation(false)});
  ASSERT_TRUE(r) << r.error().message();
  auto proc = *r;
  const int64_t nested = proc->ConnectionInfo().PID;
  EXPECT_NE(nested, proc->CommandPID());
  EXPECT_FALSE(testing::ProcGone(nested));
  auto control = proc->ControlClient(ctx);
  ASSERT_TRUE(control) << control.error().message();
  (*control)->CloseNow();
  EXPECT_TRUE(proc->Close().nil());
  EXPECT_TRUE(testing::WaitProcGone(nested)) << "nested server " << nested << " still runs";

  // Checked, the child's pid fails the start, and the wrapper takes its
  // child down when it is stopped.
  auto checked = Fixture({"wrapper"});
  auto f = Start(ctx, checked);
  ASSERT_FALSE(f);
  long long got = 0, want = 0;
  ASSERT_EQ(sscanf(f.error().message().c_str(), "blockexec: connection info pid = %lld, want child pid %lld", &got,
                   &want),
            2)
      << f.error().message();
  EXPECT_EQ(want, checked->process->Pid());
  EXPECT_TRUE(testing::WaitProcGone(got)) << "nested server " << got << " still runs";
}

TEST_F(StartTest, ExitBeforeReporting) {
  auto [ctx, cancel] = StartContext();
  auto clean = Fixture({"exit", "0"});
  auto r = Start(ctx, clean);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kExitedBeforeReporting);

  auto failed = Fixture({"exit", "3"});
  r = Start(ctx, failed);
  ASSERT_FALSE(r);
  // The exit result once, though the stop that follows returns it too.
  EXPECT_EQ(r.error().message(), std::string(kExitedBeforeReporting) + ": exit status 3");
  auto* exit = base::As<base::ExitError>(r.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code(), 3);
}

TEST_F(StartTest, RecordThenExit) {
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"write-exit"});
  auto r = Start(ctx, cmd);
  if (r) {
    // Start may see the record before the exit.
    EXPECT_TRUE((*r)->Wait().nil());
    EXPECT_TRUE((*r)->Close().nil());
  } else {
    EXPECT_EQ(r.error().message(), "blockexec: process exited before startup completed");
  }
}

TEST_F(StartTest, ClosedOrCutShortRecord) {
  auto [ctx, cancel] = StartContext();
  auto closed = Fixture({"close"});
  auto r = Start(ctx, closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: connection info closed before reporting connection info: EOF");
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));

  auto half = Fixture({"half"});
  r = Start(ctx, half);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: reading connection info: unexpected end of JSON input");
  EXPECT_TRUE(base::Is(r.error(), base::json::ErrUnexpectedEnd));
}

TEST_F(StartTest, ContextEndsTheWait) {
  auto cmd = Fixture({"silent"});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1500ms);
  auto r = Start(ctx, cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(cmd->process->Reaped());
}

TEST_F(StartTest, EndlessRecordFailsAtTheBound) {
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"forever"});
  auto r = Start(ctx, cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blockexec: reading connection info: connection record exceeds 1048576 bytes");
}

TEST_F(StartTest, KilledAfterTheStopTimeout) {
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"ignore-int"});
  auto r = Start(ctx, cmd, {stopAfter(300ms)});
  ASSERT_TRUE(r) << r.error().message();
  const auto before = std::chrono::steady_clock::now();
  base::Error err = (*r)->Close();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(err.message(), "blockexec: process did not exit within 300ms\nsignal: killed");
  auto* exit = base::As<base::ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Signal(), SIGKILL);
  EXPECT_EQ((*r)->Close(), err);
}

TEST_F(StartTest, CloseOfAnExitedProgram) {
  auto [ctx, cancel] = StartContext();
  auto cmd = Fixture({"serve"});
  auto r = Start(ctx, cmd);
  ASSERT_TRUE(r) << r.error().message();
  auto proc = *r;
  ASSERT_TRUE(cmd->process->Kill().nil());
  EXPECT_EQ(proc->Wait().message(), "signal: killed");

  auto client = proc->APIClient();
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::Is(client.error(), ErrProcessExited));
  EXPECT_EQ(client.error().message(), "blockexec: process exited\nsignal: killed");
  auto control = proc->ControlClient(ctx);
  ASSERT_FALSE(control);
  EXPECT_TRUE(base::Is(control.error(), ErrProcessExited));

  // Its exit result, without a signal; the second call gives the same.
  base::Error first = proc->Close();
  EXPECT_EQ(first.message(), "signal: killed");
  EXPECT_EQ(proc->Close(), first);
}

// A program that started a child of its own in its process group: however
// the program is stopped, the child goes with it, and nothing of the group
// is left running.
TEST_F(StartTest, TheProgramsGroupEndsWithIt) {
#if defined(__SANITIZE_THREAD__)
  // An interrupted fixture built with ThreadSanitizer takes longer to exit.
  constexpr auto kStop = 3s;
  const std::string stopText = "3s";
#else
  constexpr auto kStop = 300ms;
  const std::string stopText = "300ms";
#endif
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::chrono::milliseconds startLimit;  // zero: the test's whole limit
    std::string startErr;                  // empty: the start succeeds and Close stops it
    std::string closeErr;  // empty: Close succeeds
    bool killFirst = false;  // the program is killed from outside before Close
  } cases[] = {
      {"exits before reporting", {"exit", "3"}, 0ms, std::string(kExitedBeforeReporting) + ": exit status 3", ""},
      {"closes the pipe", {"close"}, 0ms,
       "blockexec: connection info closed before reporting connection info: EOF", ""},
      {"never reports", {"silent"}, 1500ms, "context deadline exceeded", ""},
      {"reports another pid", {"wrong-pid"}, 0ms, "blockexec: connection info pid = ", ""},
      {"stopped", {"serve"}, 0ms, "", ""},
      // Told to go only once the program has gone, and killed at the time-out.
      {"stopped, with a child that ignores the stop", {"serve", "--stubborn-child"}, 0ms, "", ""},
      {"killed at the time-out, child and all", {"ignore-int", "--stubborn-child"}, 0ms, "",
       "blockexec: process did not exit within " + stopText + "\nsignal: killed"},
      {"killed before the stop", {"serve"}, 0ms, "", "signal: killed", true},
  };
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = dir.path() + "/sleeper" + std::to_string(++n);
    std::vector<std::string> args = c.args;
    args.push_back("--fork-sleep=" + pidFile);
    auto cmd = Fixture(args);
    auto [ctx, cancel] = c.startLimit.count() > 0 ? base::WithTimeout(base::Background(), c.startLimit) : StartContext();
    const auto before = std::chrono::steady_clock::now();
    auto r = Start(ctx, cmd, {stopAfter(kStop)});
    ASSERT_TRUE(cmd->process);
    const int64_t leader = cmd->process->Pid();
    const testing::Sleeper child = testing::ReadSleeper(pidFile);
    const int64_t sleeper = child.pid;
    int64_t guard = 0;
    ASSERT_GT(sleeper, 0) << "the fixture wrote no child pid";
    EXPECT_EQ(child.group, leader);
    if (!c.startErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(c.startErr));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      guard = testing::GroupGuard(leader);
      EXPECT_GT(guard, 0) << "the group has no guard";
      EXPECT_THAT(testing::GroupMembers(leader), ::testing::UnorderedElementsAre(leader, sleeper, guard));
      if (c.killFirst) {
        ASSERT_TRUE(cmd->process->Kill().nil());
        (void)(*r)->Wait();
        // The exited program is held unreaped, and its child runs on.
        EXPECT_FALSE(cmd->process->Reaped());
        EXPECT_FALSE(testing::ProcGone(sleeper));
      }
      base::Error err = (*r)->Close();
      if (c.closeErr.empty()) {
        EXPECT_TRUE(err.nil()) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.closeErr);
      }
    }
    // The stop waited for the group: nothing of it is left, at once, and
    // the guard has been reaped too.
    EXPECT_THAT(testing::GroupMembers(leader), ::testing::IsEmpty());
    EXPECT_TRUE(testing::ProcGone(sleeper));
    EXPECT_TRUE(cmd->process->Reaped());
    if (guard > 0) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(guard))) << "guard " << guard;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  }
}

// A command the caller placed in a group of its choice stays there, and the
// stop signals the program alone, never that group.
TEST_F(StartTest, AGroupTheCallerChoseIsLeftAlone) {
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(holder, holder);  // whichever of the two runs first
  auto cmd = Fixture({"serve"});
  cmd->attr.setpgid = true;
  cmd->attr.pgid = holder;
  auto [ctx, cancel] = StartContext();
  auto r = Start(ctx, cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(cmd->process->LeadsGroup());
  // No guard joins a group that is not the program's own: it would kill
  // that group with this process.
  EXPECT_THAT(testing::GroupMembers(holder), ::testing::UnorderedElementsAre(holder, (*r)->CommandPID()));
  EXPECT_TRUE((*r)->Close().nil());
  EXPECT_FALSE(testing::ProcGone(holder));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST_F(StartTest, ConcurrentClosesShareTheResult) {
  auto [ctx, cancel] = StartContext();
  auto r = Start(ctx, Fixture({"ignore-int"}), {stopAfter(200ms)});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::thread> closers;
  std::vector<base::Error> got(4);
  for (size_t i = 0; i < got.size(); ++i) closers.emplace_back([&, i] { got[i] = (*r)->Close(); });
  for (auto& t : closers) t.join();
  ASSERT_TRUE(got[0]);
  for (auto& e : got) EXPECT_EQ(e, got[0]);
}

// The descriptor follows the command's own extra files, and the variable
// is set in a copy of the command's environment.
TEST_F(StartTest, DescriptorAndEnvironment) {
  auto [ctx, cancel] = StartContext();
  base::Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(devnull.valid());
  auto cmd = Fixture({"serve"});
  cmd->extra_files = {devnull.get()};
  std::vector<std::string> env = base::Environ();
  env.push_back("JOV_BLOCKSERVER_INFO_FD=99");
  env.push_back("BLOCKEXEC_TEST_MARK=1");
  cmd->env = env;
  auto r = Start(ctx, cmd);
  ASSERT_TRUE(r) << r.error().message();
  const auto childEnv = environOf((*r)->CommandPID());
  EXPECT_THAT(childEnv, ::testing::Contains("JOV_BLOCKSERVER_INFO_FD=4"));
  EXPECT_THAT(childEnv, ::testing::Not(::testing::Contains("JOV_BLOCKSERVER_INFO_FD=99")));
  EXPECT_THAT(childEnv, ::testing::Contains("BLOCKEXEC_TEST_MARK=1"));
  EXPECT_EQ(cmd->extra_files.size(), 2u);
  EXPECT_TRUE((*r)->Close().nil());

  // Without an environment of its own the command gets the server's.
  ASSERT_EQ(setenv("BLOCKEXEC_TEST_INHERITED", "yes", 1), 0);
  auto plain = Fixture({"serve"});
  auto p = Start(ctx, plain);
  unsetenv("BLOCKEXEC_TEST_INHERITED");
  ASSERT_TRUE(p) << p.error().message();
  const auto plainEnv = environOf((*p)->CommandPID());
  EXPECT_THAT(plainEnv, ::testing::Contains("JOV_BLOCKSERVER_INFO_FD=3"));
  EXPECT_THAT(plainEnv, ::testing::Contains("BLOCKEXEC_TEST_INHERITED=yes"));
  EXPECT_TRUE((*p)->Close().nil());
}

TEST(MergeEnvTest, FirstEntryReplacedOrOneAppended) {
  const std::vector<std::string> twice = {"A=1", "V=old", "B=2", "V=later"};
  EXPECT_EQ(detail::MergeEnv(twice, "V", "3"), (std::vector<std::string>{"A=1", "V=3", "B=2", "V=later"}));
  EXPECT_EQ(twice[1], "V=old");  // the caller's list is left alone
  // Names match exactly, case and all.
  EXPECT_EQ(detail::MergeEnv({"VV=1", "v=2", "V"}, "V", "3"), (std::vector<std::string>{"VV=1", "v=2", "V", "V=3"}));
  EXPECT_EQ(detail::MergeEnv({}, "V", "3"), (std::vector<std::string>{"V=3"}));
  EXPECT_EQ(detail::MergeEnv({"V="}, "V", "4"), (std::vector<std::string>{"V=4"}));
}

// The record reader alone, over a pipe a test thread writes.
class ReadRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    rd_.Reset(p[0]);
    wr_.Reset(p[1]);
    int w[2];
    ASSERT_EQ(::pipe2(w, O_CLOEXEC), 0);
    wakeRd_.Reset(w[0]);
    wakeWr_.Reset(w[1]);
  }
  base::Result<blockcmd::ConnectionInfoPayload> Read() { return detail::ReadConnectionInfo(rd_.get(), wakeRd_.get()); }

  base::Fd rd_, wr_, wakeRd_, wakeWr_;
};

TEST_F(ReadRecordTest, OneValueInPiecesAndNothingAfterIt) {
  const std::string record = R"( {"pid":7,"network":"unix","addr":"/s","base_url":"http://b","x":{"y":"}"}} {"pid":)";
  std::thread writer([&] {
    for (char c : record) ASSERT_EQ(::write(wr_.get(), &c, 1), 1);
    // Kept open: the reader must not wait for more after the value.
  });
  auto got = Read();
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Info.PID, 7);
  EXPECT_EQ(got->Info.Addr, "/s");
  EXPECT_EQ(got->Info.BaseURL, "http://b");
}

TEST_F(ReadRecordTest, RecordOfExactlyTheBound) {
  std::string record = R"({"network":"unix","addr":"/s","base_url":"http://b","pad":")";
  record += std::string(kMaxConnectionInfoBytes - record.size() - 2, 'p') + "\"}";
  ASSERT_EQ(record.size(), kMaxConnectionInfoBytes);
  std::thread writer([&] {
    base::FdWriter w(wr_.get());
    (void)base::WriteString(w, record);
    wr_.Reset();
  });
  auto got = Read();
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Info.Addr, "/s");
}

// A writer that never stops: the reader gives up at the bound, having read
// at most a chunk past it, so the writer is left blocked on a full pipe
// until the read end goes.
TEST_F(ReadRecordTest, EndlessWriterIsCutOff) {
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    const std::string lead = "[";
    (void)!::write(wr_.get(), lead.data(), lead.size());
    const std::string block(16 * 1024, ' ');
    for (;;) {
      const ssize_t n = ::write(wr_.get(), block.data(), block.size());
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
  });
  signal(SIGPIPE, SIG_IGN);
  auto got = Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection record exceeds 1048576 bytes");
  // Give the writer time to fill the pipe behind the reader.
  std::this_thread::sleep_for(200ms);
  const size_t atStop = written.load();
  rd_.Reset();
  writer.join();
  EXPECT_LE(atStop, kMaxConnectionInfoBytes + 64 * 1024 + 1024 * 1024);
  EXPECT_GE(atStop, kMaxConnectionInfoBytes - 16 * 1024);
}

TEST_F(ReadRecordTest, EndsWithoutAValue) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"pid":1)", "unexpected end of JSON input"},
      // A bare number is whole at the end, and no record.
      {"12", "want an object, got a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    base::FdWriter w(wr_.get());
    ASSERT_TRUE(base::WriteString(w, c.text).nil());
    wr_.Reset();
    auto got = Read();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  }
}

TEST_F(ReadRecordTest, WakeStopsTheReader) {
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (void)!::write(wakeWr_.get(), "x", 1);
  });
  auto got = Read();
  waker.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace sdk::blockexec
