/*
 * Checks the log functions against real files, sockets and child processes in temporary
 * directories. The offset and tail tests work on small files or on a counted read function, while
 * the tests of printing and following share a fixture with a config of its own. Following is
 * tested with a forked child that plays the server and changes the log on a timetable. Startup
 * deadlines and config defaults are covered at the end.
 */
#include "internal/server/lifecycle/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/io/io.h"
#include "internal/server/lifecycle/config.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

struct StringWriter : base::Writer {
  std::mutex mu;
  std::string out;
  base::IOResult Write(std::string_view d) override {
    std::lock_guard lock(mu);
    out.append(d);
    return {d.size(), {}};
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return out;
  }
};

struct Dir {
  std::string path;
  Dir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a literal.
    char t[] = "/tmp/jovl.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { (void)base::RemoveTree(path); }
};

// The stream is a temporary and closes at the end of the statement, so the data can be read once
// this returns. An existing file keeps its inode and mode.
void WriteFile(const std::string& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

TEST(LastLinesOffset, Table) {
  Dir d;
  struct Case {
    std::string data;
    int64_t n;
    std::string want;  // the text from the offset on
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 2, "b\nc"},   {"a\nb\nc\n", 9, "a\nb\nc\n"},
      {"a\nb\nc\n", 0, "a\nb\nc\n"}, {"", 3, ""},             {"\n\n", 1, "\n"},
  };
  // Without a final newline, "a\nb\nc" with n = 2 counts the newlines at 3 and 1 and gives 2. In
  // "\n\n" with n = 1 the last newline only ends a line, so the one at 0 decides and the offset is
  // 1.
  for (const auto& c : cases) {
    const std::string p = d.path + "/f";
    WriteFile(p, c.data);
    base::Fd fd(*base::Open(p, O_RDONLY));
    auto off = lastLinesOffset(fd.get(), c.n);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(c.data.substr(static_cast<size_t>(*off)), c.want) << base::Quote(c.data) << " " << c.n;
  }
}

TEST(LastLinesOffset, ReadsOnlyTheBlocksItNeedsAndCountsABoundaryNewlineOnce) {
  // 4 blocks; the newline before the last line sits at the last byte of block 3.
  std::string data(4 * kLogBlockBytes, 'x');
  data[3 * kLogBlockBytes - 1] = '\n';
  data[data.size() - 1] = '\n';
  data[10] = '\n';
  int reads = 0;
  auto read_at = [&](char* buf, size_t n, int64_t off) -> base::Result<size_t> {
    ++reads;
    std::memcpy(buf, data.data() + off, n);
    return n;
  };
  // The last block holds only the final newline, so the search goes on to block 3 and stops at its
  // last byte, which gives the first offset of block 4. Asking for two lines needs the newline at
  // 10, so all four blocks are read and the offset is 11.
  auto off = detail::lastLinesOffsetWith(read_at, static_cast<int64_t>(data.size()), 1);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, 3 * kLogBlockBytes);
  EXPECT_EQ(reads, 1 + 2);  // the last byte, then two of the four blocks
  reads = 0;
  off = detail::lastLinesOffsetWith(read_at, static_cast<int64_t>(data.size()), 2);
  EXPECT_EQ(*off, 11);
  EXPECT_EQ(reads, 1 + 4);
}

TEST(LogTail, OnlyAPlainSingleLinkedFileBelowTheRoot) {
  Dir d;
  const std::string servers = d.path + "/servers";
  ASSERT_FALSE(base::MkdirAll(servers, 0700));
  WriteFile(servers + "/a.log", "0123456789");
  EXPECT_EQ(logTail(servers + "/a.log", 4), "6789");
  EXPECT_EQ(logTail(servers + "/a.log", 100), "0123456789");
  ASSERT_EQ(::link((servers + "/a.log").c_str(), (servers + "/b.log").c_str()), 0);
  // The new link raises the link count of the shared inode to 2, so the log is refused under its
  // first name too.
  EXPECT_EQ(logTail(servers + "/a.log", 4), "");
  WriteFile(d.path + "/secret", "secret");
  ASSERT_EQ(::symlink((d.path + "/secret").c_str(), (servers + "/c.log").c_str()), 0);
  EXPECT_EQ(logTail(servers + "/c.log", 100), "");
  ASSERT_FALSE(base::MkdirAll(servers + "/dir.log", 0700));
  EXPECT_EQ(logTail(servers + "/dir.log", 100), "");
  EXPECT_EQ(logTail(servers + "/missing.log", 100), "");
}

TEST(StartupError, Text) {
  EXPECT_EQ(StartupError(base::New("boom"), "").message(), "starting Jov server: boom");
  EXPECT_EQ(StartupError(base::New("boom"), "line 1\nline 2\n").message(), "starting Jov server: boom\nline 1\nline 2\n");
}

TEST(ProcessWatch, GoneMissingAndFailedOpen) {
  // A child that exits: the watch closes.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::this_thread::sleep_for(300ms);
    _exit(0);
  }
  // The child is not reaped until the watch has ended. Its pidfd already becomes readable when it
  // exits, so no waitpid is needed for that.
  auto w = processWatch(base::Background(), pid);
  EXPECT_TRUE(w.exited.WaitFor(5s));
  EXPECT_FALSE(w.err());
  w.stop();
  ::waitpid(pid, nullptr, 0);
  // Reaped: the process is gone at once.
  auto gone = processWatch(base::Background(), pid);
  EXPECT_TRUE(gone.exited.IsClosed());
  EXPECT_FALSE(gone.err());
  // No descriptor left is an error, not an exit.
  testing::SetPidfdOpen([](int) {
    errno = EMFILE;
    return -1;
  });
  // The watched process is this one, which is plainly running, so the closed signal can come only
  // from the failed open.
  auto failed = processWatch(base::Background(), ::getpid());
  testing::SetPidfdOpen(nullptr);
  EXPECT_TRUE(failed.exited.IsClosed());
  ASSERT_TRUE(failed.err());
  EXPECT_NE(failed.err().message().find("too many open files"), std::string::npos) << failed.err().message();
}

// Paths lie in a temporary directory and getenv finds nothing, so the variables of the machine
// running the test do not reach the config through it. The log exists from the start, made by
// openLogFile.
struct LogFixture {
  Dir d;
  Config cfg;
  Endpoint ep;
  std::string log;
  LogFixture() {
    cfg.RuntimeDir = d.path + "/run";
    cfg.StateDir = d.path + "/state";
    cfg.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    cfg.Environment.machine_key = [] { return std::string(); };
    EXPECT_FALSE(base::MkdirAll(cfg.RuntimeDir, 0700));
    ep = *defaultEndpoint(cfg.RuntimeDir, cfg.Environment);
    log = *logPathFor(cfg.StateDir, ep, cfg.Environment);
    auto f = openLogFile(log);
    EXPECT_TRUE(f.has_value());
  }
};

TEST(Logs, HistoryAndErrors) {
  LogFixture f;
  WriteFile(f.log, "a\nb\nc\n");
  StringWriter w;
  f.cfg.LogLines = 2;
  ASSERT_FALSE(Logs(w, f.cfg));
  EXPECT_EQ(w.Get(), "b\nc\n");
  // WriteFile only truncated the fixture's file, so the mode seen here is still the one
  // openLogFile set.
  struct stat st {};
  ASSERT_EQ(::stat(f.log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove(f.log);
  base::Error err = Logs(w, f.cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_TRUE(err.message().starts_with("opening detached server log \"" + f.log + "\" created by jov server start"))
      << err.message();
  ::mkfifo(f.log.c_str(), 0600);
  err = Logs(w, f.cfg);  // a FIFO is refused, not waited on
  ASSERT_TRUE(err);
  f.cfg.Server = "https://example.invalid";
  EXPECT_TRUE(base::Is(Logs(w, f.cfg), ErrNeedLocalEndpoint));
}

TEST(Tail, NoServerPrintsHistory) {
  LogFixture f;
  WriteFile(f.log, "one\n");
  StringWriter w;
  // Nothing listens at the endpoint, so Tail returns without an error after the history.
  ASSERT_FALSE(Tail(base::Background(), w, f.cfg));
  EXPECT_EQ(w.Get(), "one\n");
}

TEST(Tail, FollowsTruncationAndReplacementUntilTheServerExits) {
  LogFixture f;
  WriteFile(f.log, "old 1\n");
  const std::string sock = f.ep.Address();
  const std::string log = f.log;
  pid_t pid = ::fork();
  if (pid == 0) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock.c_str());
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(s, 4);
    // The pause gives the parent time to connect and print the history. The later ones are well
    // above the 50 ms between two looks at the log, so each change is met on its own.
    std::this_thread::sleep_for(700ms);
    { std::ofstream(log, std::ios::app) << "old 2\n"; }
    std::this_thread::sleep_for(300ms);
    std::filesystem::rename(log, log + ".1");
    { std::ofstream(log) << "new 1\n"; }
    std::this_thread::sleep_for(300ms);
    { std::ofstream(log, std::ios::app) << "new 2\n"; }
    // After this pause the follower has read the 12 bytes of both new lines. The 4 bytes of "cut"
    // leave its position past the end, which sends it back to the start.
    std::this_thread::sleep_for(300ms);
    { std::ofstream(log, std::ios::trunc) << "cut\n"; }
    std::this_thread::sleep_for(300ms);
    { std::ofstream(log, std::ios::app) << "last\n"; }
    // _exit runs no destructors, so the child does not remove the directory that the parent still
    // uses.
    _exit(0);
  }
  // Wait for the socket before following.
  for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  StringWriter w;
  // The limit turns a follow that misses the child's exit into a failed expectation instead of a
  // hang.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  base::Error err = Tail(ctx, w, f.cfg);
  cancel();
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(err) << err.message();
  const std::string out = w.Get();
  EXPECT_TRUE(out.starts_with("old 1\nold 2\nnew 1\nnew 2\n")) << out;
  EXPECT_NE(out.find("cut\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("last\n")) << out;
}

// Text that is no number, a time not after now and one 11 minutes ahead all give the fallback. A
// deadline 5 s ahead comes back as 3 s, 2 s earlier than given.
TEST(StartupDeadline, FromEnv) {
  const base::Time now = base::UnixMilli(1'700'000'000'000);
  const base::Time fallback = now.Add(10s);
  struct Case {
    std::string text;
    base::Time want;
  } cases[] = {
      {"", fallback},
      {"soon", fallback},
      {std::to_string(now.UnixMilli() - 1), fallback},
      {std::to_string(now.UnixMilli()), fallback},
      {std::to_string(now.Add(11min).UnixMilli()), fallback},
      {std::to_string(now.Add(5s).UnixMilli()), now.Add(3s)},
  };
  for (const auto& c : cases) EXPECT_EQ(startupDeadlineFromEnv(now, c.text), c.want) << c.text;
  EXPECT_EQ(startupDeadlineToEnv(base::UnixMilli(1500)), "1500");
  auto [t, ok] = StartupDeadline(withStartupDeadline(base::Background(), now));
  EXPECT_TRUE(ok);
  EXPECT_EQ(t, now);
  EXPECT_FALSE(StartupDeadline(base::Background()).second);
}

// Unset fields get defaults in the returned copy, the IdleGrace set by the caller is kept, and the
// caller's own StartupTimeout stays 0.
TEST(Config, ResolvedKeepsTheCallersRecord) {
  Config c;
  c.IdleGrace = 30s;
  Config r = c.resolved();
  EXPECT_EQ(r.StartupTimeout, 15s);
  EXPECT_EQ(r.ShutdownTimeout, 5s);
  EXPECT_EQ(r.IdleGrace, 30s);
  EXPECT_EQ(r.SocketMode, 0600u);
  EXPECT_EQ(c.StartupTimeout.count(), 0);
}

}  // namespace
}  // namespace internal::server::lifecycle
