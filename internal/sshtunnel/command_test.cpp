/*
 * Pins down the exact results of building and running an ssh command: argument lists,
 * environments, error kinds and full message texts are compared word for word, so a changed
 * wording or option order fails here. The table tests feed values straight into normalized(),
 * QuoteArg(), args(), environ() and failure() without starting ssh. The last pair of tests uses
 * real processes: one test re-runs this binary to execute the other as a helper, kills that helper
 * and checks that the ssh it started ends too.
 */
#include "internal/sshtunnel/command.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"

namespace internal::sshtunnel {
namespace {

using W = std::vector<std::string>;

TEST(CommandChecksTest, Table) {
  struct Case {
    // Label for SCOPED_TRACE, so a failing row can be told from the others.
    const char* name;
    Command cmd;
    // The exact error message, or empty when the command must pass.
    std::string want;
  };
  // Each row starts from a valid command and changes just what it tests. SSHPath names /bin/sh, an
  // existing executable, so the rows don't depend on an ssh client being installed.
  const auto base_cmd = [](auto edit) {
    Command c{.Destination = "ann@box", .Args = {"true"}, .SSHPath = "/bin/sh"};
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"fine", base_cmd([](Command&) {}), ""},
      {"no destination", base_cmd([](Command& c) { c.Destination = ""; }), "ssh tunnel has no destination"},
      {"control in destination", base_cmd([](Command& c) { c.Destination = "box\n-oProxyCommand=x"; }),
       "ssh destination \"box\\n-oProxyCommand=x\" contains a control character"},
      {"DEL in destination", base_cmd([](Command& c) { c.Destination = "box\x7f"; }),
       "ssh destination \"box\\x7f\" contains a control character"},
      {"unparsable destination", base_cmd([](Command& c) { c.Destination = "user@"; }),
       "ssh destination: \"user@\" names no host"},
      {"option with a dash", base_cmd([](Command& c) { c.Options = {"ConnectTimeout=5", "-oProxyCommand=x"}; }),
       "ssh option \"-oProxyCommand=x\" is not written as Keyword=value"},
      {"option with a blank", base_cmd([](Command& c) { c.Options = {"ConnectTimeout 5"}; }),
       "ssh option \"ConnectTimeout 5\" is not written as Keyword=value"},
      {"option with a control character", base_cmd([](Command& c) { c.Options = {"A=b\tc"}; }),
       "ssh option \"A=b\\tc\" is not written as Keyword=value"},
      {"askpass without program", base_cmd([](Command& c) { c.Prompt = AskpassPrompt{}; }),
       "AskpassPrompt has no Program"},
      {"no words", base_cmd([](Command& c) { c.Args = {}; }), "remote command is empty"},
      {"word with a tab", base_cmd([](Command& c) { c.Args = {"echo", "a\tb", "c\n"}; }),
       "remote command word \"a\\tb\" contains a control character"},
      // The destination is checked before the words.
      {"order", base_cmd([](Command& c) { c.Destination = ""; c.Args = {}; }), "ssh tunnel has no destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalized(c.cmd);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // ASSERT rather than EXPECT, because error() on the next line needs a result that holds an
      // error.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(CommandChecksTest, FindingSSH) {
  char tmpl[] = "/tmp/jov-sshcmd-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must be a writable array and is read as
  // the directory's name afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    std::string path, detail;
  };
  // The directory exists but can't be run as a program, and the second path doesn't exist. Both
  // must end in the same kind, with the detail telling them apart.
  const Case cases[] = {
      {dir, dir + " is a directory"},
      {dir + "/missing", dir + "/missing does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = normalized(Command{.Destination = "box", .Args = {"true"}, .SSHPath = c.path});
    ASSERT_FALSE(got);
    // The typed Error is looked up to check its fields one by one. The sentinel check with
    // base::Is further down covers callers that ask just for the kind of failure.
    const auto* e = base::As<Error>(got.error());
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->Kind, KindNotInstalled);
    EXPECT_EQ(e->Destination, "box");
    EXPECT_EQ(e->Detail, c.detail);
    EXPECT_TRUE(base::Is(got.error(), ErrNotInstalled));
  }

  // PATH belongs to the whole process, so it is saved here and put back before the first assertion
  // that could leave the test early.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir + "/missing").c_str(), 1);
  // With no SSHPath the client is searched for on PATH, which at this point names a single
  // directory that doesn't exist.
  auto got = normalized(Command{.Destination = "box", .Args = {"true"}});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no ssh client is installed (box): no ssh on PATH. Install the openssh-client package");
  (void)base::RemoveTree(dir);
}

TEST(QuoteArgTest, Table) {
  // Words made wholly of plain characters stay as they are; others are put in single quotes. A
  // quote can't be escaped inside single quotes, so it's becomes 'it', then \', then 's'. The
  // empty word needs '' or the remote shell would drop it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"abcXYZ019@%+=,./-_", "abcXYZ019@%+=,./-_"},
      {"a:b", "'a:b'"},  // the remote shell's plain set has no colon
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteArg(in), want) << in;
}

TEST(CommandArgsTest, EveryMode) {
  // Built by hand instead of through normalized(), so /usr/bin/ssh need not exist. The URL form of
  // the destination must come out as "-p 2222" and the bare host ::1, without brackets.
  normalizedCommand n{Command{.Destination = "ssh://[::1]:2222",
                              .Args = {"jov", "server", "status"},
                              .Options = {"ConnectTimeout=5"}},
                      "/usr/bin/ssh"};
  const W lease = {"-o", "ControlMaster=auto", "-o", "ControlPath=/run/c", "-o", "ControlPersist=60"};
  // Ends in a lone "-o" because the keepalive count that completes the pair differs between modes;
  // want() appends it. These settings stand before the caller's Options, and ssh keeps the first
  // value it gets for an option, so a caller's ForwardAgent=yes would lose to ForwardAgent=no.
  const W common = {"-o", "ClearAllForwardings=yes", "-o", "ForwardAgent=no", "-o", "ServerAliveInterval=15", "-o"};
  // The "--" ends ssh's own options, so neither the host nor the remote words after it can be read
  // as one.
  const W tail = {"-o", "ConnectTimeout=5", "-p", "2222", "--", "::1", "jov", "server", "status"};
  // Puts the expected list together in ssh's argument order: terminal flag, lease options, common
  // options, keepalive count, optional BatchMode, tail.
  auto want = [&](const char* t, const W& l, const char* count, bool batch) {
    W w = {t};
    w.insert(w.end(), l.begin(), l.end());
    w.insert(w.end(), common.begin(), common.end());
    w.push_back(count);
    if (batch) {
      w.push_back("-o");
      w.push_back("BatchMode=yes");
    }
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  // The flags are batch, tty and dial, followed by the lease's options. With a probe every 15
  // seconds, a count of 5 gives up on a silent host after about 75 seconds and a count of 20 after
  // about 300.
  EXPECT_EQ(n.args(true, false, false, {}), want("-T", {}, "ServerAliveCountMax=5", true)) << "batch";
  EXPECT_EQ(n.args(false, false, false, {}), want("-T", {}, "ServerAliveCountMax=20", false)) << "asks";
  EXPECT_EQ(n.args(false, true, false, {}), want("-t", {}, "ServerAliveCountMax=20", false)) << "tty";
  EXPECT_EQ(n.args(false, false, false, lease), want("-T", lease, "ServerAliveCountMax=20", false)) << "lease";
  EXPECT_EQ(n.args(false, false, true, {}), want("-T", {}, "ServerAliveCountMax=5", false)) << "dial";
  // With this set, a command that holds a lease gets the short count of a dial. The last case
  // shows that the setting changes nothing when there are no lease options.
  n.cmd.ShareCarriesDial = true;
  EXPECT_EQ(n.args(false, false, false, lease), want("-T", lease, "ServerAliveCountMax=5", false))
      << "share carries dial";
  EXPECT_EQ(n.args(false, false, false, {}), want("-T", {}, "ServerAliveCountMax=20", false))
      << "share carries dial, no lease";
}

TEST(EnvironTest, AskpassReplacesInheritedNames) {
  // SSH_ASKPASSX shares a prefix with a replaced name and must survive, so names have to be
  // compared up to the "=".
  const W inherited = {"PATH=/bin", "SSH_ASKPASS=/old", "FOO=inherited", "SSH_ASKPASSX=kept", "HOME=/h"};
  EXPECT_EQ(environ(NoPrompt{}, inherited), inherited);
  EXPECT_EQ(environ(TerminalPrompt{}, inherited), inherited);
  // Inherited entries for SSH_ASKPASS and FOO are removed and the new values appended, so no name
  // occurs twice. SSH_ASKPASS_REQUIRE=force makes ssh use the program even when it has a terminal.
  const W got = environ(AskpassPrompt{.Program = "/usr/lib/jov-askpass", .Env = {"FOO=mine", "BAR=1"}}, inherited);
  EXPECT_EQ(got, (W{"PATH=/bin", "SSH_ASKPASSX=kept", "HOME=/h", "SSH_ASKPASS=/usr/lib/jov-askpass",
                    "SSH_ASKPASS_REQUIRE=force", "FOO=mine", "BAR=1"}));
}

TEST(FailureTest, Mapping) {
  normalizedCommand n{Command{.Destination = "box", .Args = {"true"}}, "/usr/bin/ssh"};
  // ssh passes on the remote command's exit status and uses 255 for its own errors. So 3 must be
  // reported as the command's failure, and 255 is explained from what ssh printed.
  const base::Error exit3 = base::MakeError<base::ExitError>(3, 0, false);
  const base::Error exit255 = base::MakeError<base::ExitError>(255, 0, false);

  base::Error e = n.failure({"oops"}, exit3);
  const auto* r = base::As<RemoteError>(e);
  ASSERT_NE(r, nullptr) << e.message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(e.message(), "command on box failed: oops");
  EXPECT_EQ(n.failure({}, exit3).message(), "command on box exited with status 3");
  // A failure of the remote command must not look like a failure of the tunnel, even with the same
  // printed lines.
  EXPECT_EQ(base::As<Error>(n.failure({"oops"}, exit3)), nullptr);

  e = n.failure({"debug", "ann@box: Permission denied (publickey)."}, exit255);
  const auto* k = base::As<Error>(e);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Kind, KindAuthentication);
  // The detail is the line that matched a pattern, not simply the first one printed.
  EXPECT_EQ(k->Detail, "ann@box: Permission denied (publickey).");
  EXPECT_EQ(k->Err, exit255);

  // ssh never ran in this case, so the given lines can't be its output: they must appear neither
  // in the detail nor in Stderr.
  const base::Error start = base::MakeError<base::PathError>("fork/exec", "/usr/bin/ssh", base::Errno(ENOENT));
  e = n.failure({"ignored"}, start);
  k = base::As<Error>(e);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Kind, KindNotInstalled);
  EXPECT_EQ(k->Detail, "starting /usr/bin/ssh: " + start.message());
  EXPECT_TRUE(k->Stderr.empty());
  const base::Error denied = base::MakeError<base::PathError>("fork/exec", "/usr/bin/ssh", base::Errno(EACCES));
  EXPECT_EQ(base::As<Error>(n.failure({}, denied))->Kind, KindNotInstalled);

  // Killed by a signal: no known status, so ssh's lines decide.
  e = n.failure({"Connection closed by 10.0.0.1 port 22"}, base::MakeError<base::ExitError>(0, 9, false));
  EXPECT_EQ(base::As<Error>(e)->Kind, KindConnect);
}

// Fails each write and counts them, to show whether the line writer tries again after an error.
struct FailingWriter : base::Writer {
  int calls = 0;
  base::IOResult Write(std::string_view) override {
    ++calls;
    return {0, base::New("gone")};
  }
};

TEST(LineWriterTest, LinesCRsAndLongLines) {
  ring r;
  FailingWriter out;
  lineWriter w(&r, nullptr, &out);
  // "two" arrives split over two writes and must come out as one line. Carriage returns before the
  // newline are stripped, and the empty lines, including one with just a carriage return, are
  // dropped.
  w.write("one\r\r\ntw");
  w.write("o\n\n\r\n");
  // The 70000 characters are stored as 1024, and "last" has no newline, so it appears because of
  // flush().
  w.write(std::string(70000, 'x') + "\nlast");
  w.flush();
  EXPECT_EQ(out.calls, 1) << "a failed pass-through is given up";
  const auto lines = r.snapshot();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], std::string(1024, 'x'));
  EXPECT_EQ(lines[3], "last");
}

}  // namespace
}  // namespace internal::sshtunnel

namespace internal::sshtunnel {
namespace {

// The helper half of SshEndsWithTheProcess: starts an ssh that waits on a
// proxy that never answers, says its pid, and waits to be killed.
TEST(ParentDeathTest, Helper) {
  // Skipped in an ordinary run, since it would sleep for ten minutes.
  if (!std::getenv("JOV_SSHTUNNEL_TIED_HELPER")) GTEST_SKIP() << "run by SshEndsWithTheProcess";
  auto ssh = FindSSH();
  ASSERT_TRUE(ssh) << ssh.error().message();
  // "-F /dev/null" keeps the user's configuration out. The proxy reads its input and prints
  // nothing, so ssh stays waiting for the server's greeting, and no network is needed.
  auto proc = startProcess(*ssh,
                           {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "ProxyCommand=sh -c 'while read -r l; do :; done'", "--", "jov-tied.invalid", "true"},
                           base::Environ(), -1, -1, -1, true);
  ASSERT_TRUE(proc) << proc.error().message();
  auto watcher = startParentWatcher(**proc, true);
  ASSERT_TRUE(watcher) << watcher.error().message();
  EXPECT_EQ(watcher->watcherPID, 0);
  std::printf("pid %d\n", (*proc)->Pid());
  // stdout is a pipe here and therefore fully buffered; without the flush the pid would stay in
  // the buffer during the sleep.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(600));
}

TEST(ParentDeathTest, SshEndsWithTheProcess) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  base::Cmd helper = base::Command(self, {"--gtest_filter=ParentDeathTest.Helper"});
  // The helper runs one test by name: this shard's selection must not
  // reach it.
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    if (e.starts_with("GTEST_TOTAL_SHARDS=") || e.starts_with("GTEST_SHARD_INDEX=") ||
        e.starts_with("GTEST_SHARD_STATUS_FILE="))
      continue;
    env.push_back(std::move(e));
  }
  env.push_back("JOV_SSHTUNNEL_TIED_HELPER=1");
  helper.env = env;
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  // The callback and the waiting test share out, so both touch it under mu.
  helper.stdout_ = base::Stream::Writer([&](std::string_view b) {
    std::lock_guard lock(mu);
    out.append(b);
    cv.notify_all();
  });
  ASSERT_FALSE(helper.Start());
  pid_t ssh = 0;
  {
    std::unique_lock lock(mu);
    // Waits for the whole line, not just "pid ": output may arrive in pieces, and "pid 12"
    // followed by "34\n" must not be read as 12.
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      const size_t at = out.find("pid ");
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    });
    const size_t at = out.find("pid ");
    if (at != std::string::npos) ssh = static_cast<pid_t>(std::atol(out.c_str() + at + 4));
  }
  ASSERT_GT(ssh, 0) << out;
  // Opened while ssh still runs, so the descriptor stays tied to this very process even if its pid
  // is used again. ssh is not a child of this test, so waitpid can't be used; a pidfd becomes
  // readable when the process ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ssh, 0));
  ASSERT_GE(pidfd, 0);
  // Being in a group of its own, ssh would not be reached by a signal sent to the helper's group.
  EXPECT_EQ(::getpgid(ssh), ssh) << "the grouped ssh leads a process group of its own";
  ASSERT_FALSE(helper.process->Kill());
  (void)helper.Wait();
  pollfd pfd{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "ssh outlived the process that started it by 5 s";
  // No event within 5 seconds means ssh is still running, so it is killed here rather than left
  // behind by a failed test.
  if (pfd.revents == 0) ::kill(ssh, SIGKILL);
  ::close(pidfd);
}

}  // namespace
}  // namespace internal::sshtunnel
