/*
 * Opens, prints and follows the log of a local server, and watches that server's process. Printing
 * turns the config into an endpoint and a log path, opens the file and copies its history, which
 * leaves the file position at the end. Following goes on from that position, so the history must
 * be copied first. It learns the server's pid from its socket and ends once a pidfd reports the
 * exit. The only process-wide state is the mutex-guarded replacement for pidfd_open.
 */
#include "internal/server/lifecycle/log.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs/files.h"
#include "base/sync/task.h"
#include "base/sync/ticker.h"
#include "base/text/format.h"

namespace internal::server::lifecycle {

std::string StartupError::message() const {
  if (Diagnostics.empty()) return "starting Jov server: " + Err.message();
  return "starting Jov server: " + Err.message() + "\n" + Diagnostics;
}

base::Result<base::Fd> openLogFile(const std::string& path) {
  if (base::Error err = base::MkdirAll(base::Dir(path), 0700)) {
    return base::Unexpected(base::Errorf("creating server log directory: {}", err));
  }
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return base::Unexpected(base::Errorf("opening server log: {}", fd.error()));
  base::Fd f(*fd);
  // The mode given to open counts only when the file is created, so a log that already exists is
  // brought to 0600 here.
  if (::fchmod(f.get(), 0600) != 0) {
    return base::Unexpected(base::Errorf("securing server log: {}", base::MakePathError("chmod", path, errno)));
  }
  return f;
}

base::Result<base::Fd> OpenLog(std::string_view stateDir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string path, logPathFor(stateDir, endpoint, env));
  return openLogFile(path);
}

namespace {

using ReadAt = std::function<base::Result<size_t>(char* buf, size_t n, int64_t off)>;

// Counts newlines backwards from the end, so a long log is read only as far as needed. For
// "a\nb\nc\n" and n = 2, the final newline closes a line and starts none, so n becomes 3; the
// newlines at 5, 3 and 1 use it up, and the result is 2. The result is 0, the whole file, when n
// is not positive or there are fewer lines than asked for.
base::Result<int64_t> lastLinesOffsetAt(const ReadAt& read_at, int64_t size, int64_t n) {
  if (size <= 0 || n <= 0) return int64_t{0};
  char last = 0;
  JOV_ASSIGN_OR_RETURN(size_t got, read_at(&last, 1, size - 1));
  if (got == 1 && last == '\n') ++n;
  std::string block(static_cast<size_t>(kLogBlockBytes), '\0');
  int64_t end = size;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - kLogBlockBytes);
    const size_t len = static_cast<size_t>(end - start);
    JOV_ASSIGN_OR_RETURN(size_t r, read_at(block.data(), len, start));
    for (size_t i = r; i-- > 0;) {
      if (block[i] == '\n' && --n == 0) return start + static_cast<int64_t>(i) + 1;
    }
    end = start;
  }
  return int64_t{0};
}

// Reads with pread, which leaves the file position alone. A count below n means that the file
// ended there.
ReadAt FdReadAt(int fd) {
  return [fd](char* buf, size_t n, int64_t off) -> base::Result<size_t> {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, buf + done, n - done, off + static_cast<int64_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Unexpected(base::MakePathError("read", "", errno));
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  };
}

// Copies from the file position to the end of the file.
base::Error copyToEnd(int fd, base::Writer& w) {
  char buf[32768];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Errno(errno);
    if (r == 0) return {};
    if (auto res = w.Write(std::string_view(buf, static_cast<size_t>(r))); res.err) return res.err;
  }
}

// A log opened for reading: only a regular file, never blocking on a FIFO
// someone put in its place.
base::Result<base::Fd> openRegular(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Unexpected(fd.error());
  base::Fd f(*fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::Unexpected(base::MakePathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(base::Errorf("open {}: not a regular file", path));
  return f;
}

// The path is kept beside the descriptor because copyLogUpdates compares the two to notice a
// replaced file; Tail dials the endpoint to find the server.
struct openedLog {
  base::Fd file;
  std::string path;
  Endpoint endpoint;
};

base::Result<openedLog> openServerLog(const Config& config) {
  JOV_ASSIGN_OR_RETURN(Endpoint ep, config.serverEndpoint());
  if (!ep.IsLocal()) return base::Unexpected(ErrNeedLocalEndpoint);
  JOV_ASSIGN_OR_RETURN(std::string path, logPathFor(config.StateDir, ep, config.Environment));
  auto f = openRegular(path);
  if (!f) {
    return base::Unexpected(base::Errorf(
        "opening detached server log {} created by jov server start (servers started by a service manager use that "
        "manager's logs): {}",
        base::Quote(path), f.error()));
  }
  return openedLog{std::move(*f), std::move(path), std::move(ep)};
}

// When lines is not positive, the copy runs from the current position, the start of a file just
// opened. Either way the position ends after the last byte read, where copyLogUpdates goes on.
base::Error copyLogHistory(base::Writer& w, int fd, int64_t lines) {
  if (lines > 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Errno(errno);
    JOV_ASSIGN_OR_RETURN(int64_t off, lastLinesOffsetAt(FdReadAt(fd), st.st_size, lines));
    if (::lseek(fd, off, SEEK_SET) < 0) return base::Errno(errno);
  }
  return copyToEnd(fd, w);
}

// Prints what was added since the last call; follows a truncation back to
// the start and a replacement to the new file.
base::Error copyLogUpdates(base::Writer& w, base::Fd& file, const std::string& path) {
  const off_t pos = ::lseek(file.get(), 0, SEEK_CUR);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::Errno(errno);
  // A position past the end means the file was cut. After 12 bytes read from a file that now holds
  // 4, the copy restarts at 0.
  if (pos > st.st_size) ::lseek(file.get(), 0, SEEK_SET);
  JOV_CHECK_ERR(copyToEnd(file.get(), w));
  struct stat now {};
  // The open file is copied before the path is looked at. The other way round, a replacement would
  // drop the old file's last lines.
  if (::stat(path.c_str(), &now) != 0) {
    // The file was moved away and no new one is there yet; a later call looks again.
    if (errno == ENOENT) return {};
    return base::MakePathError("stat", path, errno);
  }
  if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) return {};
  JOV_ASSIGN_OR_RETURN(base::Fd next, openRegular(path));
  file = std::move(next);
  return copyToEnd(file.get(), w);
}

std::mutex g_pidfd_mu;
std::function<int(int)> g_pidfd_open;

// The replacement runs with the mutex held, so it must not call SetPidfdOpen, which takes the same
// mutex. The system call runs without the lock.
int PidfdOpen(int pid) {
  {
    std::lock_guard lock(g_pidfd_mu);
    if (g_pidfd_open) return g_pidfd_open(pid);
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

namespace testing {
void SetPidfdOpen(std::function<int(int)> fn) {
  std::lock_guard lock(g_pidfd_mu);
  g_pidfd_open = std::move(fn);
}
}  // namespace testing

base::Result<int64_t> lastLinesOffset(int fd, int64_t n) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::Errno(errno));
  return lastLinesOffsetAt(FdReadAt(fd), st.st_size, n);
}

namespace detail {
base::Result<int64_t> lastLinesOffsetWith(const ReadAt& read_at, int64_t size, int64_t n) {
  return lastLinesOffsetAt(read_at, size, n);
}
}  // namespace detail

base::Error Logs(base::Writer& w, const Config& in) {
  auto [config, used] = in.withServerEnv();
  base::Error err = [&]() -> base::Error {
    JOV_ASSIGN_OR_RETURN(openedLog log, openServerLog(config));
    if (base::Error e = copyLogHistory(w, log.file.get(), config.LogLines)) {
      return base::Errorf("reading server log: {}", e);
    }
    return {};
  }();
  addServerEnvPrefix(&err, used);
  return err;
}

int64_t logSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::string logTail(const std::string& path, int64_t max, int64_t from) {
  if (max <= 0) return {};
  const std::string name = base::Base(path);
  const std::string servers = base::Dir(path);
  const std::string root = base::Dir(servers);
  auto rootfd = base::Open(root, O_PATH | O_DIRECTORY);
  if (!rootfd) return {};
  base::Fd r(*rootfd);
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // The kernel refuses a path that leaves the root directory or meets a symbolic link on the way,
  // and the result is then empty.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string rel = base::Base(servers) + "/" + name;
  long fd;
  do fd = ::syscall(SYS_openat2, r.get(), rel.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  base::Fd f(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  if (from > st.st_size) from = 0;
  // The later bound wins. For a 10 byte log and max 4, from = 0 starts at 6 and gives 4 bytes,
  // while from = 8 starts at 8 and gives 2. For a log shorter than max, from decides.
  const int64_t start = std::max<int64_t>(from, st.st_size - max);
  std::string out(static_cast<size_t>(std::min<int64_t>(max, st.st_size - start)), '\0');
  auto got = FdReadAt(f.get())(out.data(), out.size(), start);
  if (!got) return {};
  out.resize(*got);
  return out;
}

// A task of its own waits on the pidfd and shares its state with the returned functions through a
// shared_ptr, so the state lives as long as either needs it. A stop or a cancelled context ends
// the task without closing exited.
processWatchResult processWatch(const base::Context& ctx, int pid) {
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    const int e = errno;
    base::Signal closed;
    closed.Close();
    base::Error err;
    // Only a process that is gone is taken as exited; any other failure
    // (no descriptors left) is no exit, and the watch says why it ended.
    if (e != ESRCH) err = base::Errorf("watching server process {}: {}", pid, base::MakePathError("pidfd_open", "", e));
    return {closed, [] {}, [err] { return err; }};
  }
  struct state {
    base::Fd pidfd;
    base::Signal exited;
    base::Signal ended;
    std::atomic<bool> stop{false};
    std::mutex mu;
    base::Error err;
  };
  auto st = std::make_shared<state>();
  st->pidfd.Reset(fd);
  base::Go("lifecycle.processWatch", [st, ctx, pid] {
    while (!st->stop.load() && !ctx.IsDone()) {
      pollfd p{st->pidfd.get(), POLLIN, 0};
      // The wait is cut into 250 ms slices because stop and a cancelled context are noticed only
      // between two polls.
      const int rc = ::poll(&p, 1, 250);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        std::lock_guard lock(st->mu);
        // Set before exited closes, so a caller woken by exited finds the reason in err.
        st->err = base::Errorf("watching server process {}: {}", pid, base::MakePathError("poll", "", errno));
        st->exited.Close();
        break;
      }
      if (rc > 0) {
        st->exited.Close();
        break;
      }
    }
    st->pidfd.Reset();
    st->ended.Close();
  });
  return {st->exited,
          [st] {
            st->stop.store(true);
            st->ended.Wait();
          },
          [st] {
            std::lock_guard lock(st->mu);
            return st->err;
          }};
}

base::Error Tail(const base::Context& ctx, base::Writer& w, const Config& in) {
  auto [config, used] = in.withServerEnv();
  base::Error err = [&]() -> base::Error {
    JOV_ASSIGN_OR_RETURN(openedLog log, openServerLog(config));
    if (base::Error e = copyLogHistory(w, log.file.get(), config.LogLines)) {
      return base::Errorf("reading server log: {}", e);
    }
    if (!log.endpoint.IsUnix()) return base::ErrUnsupported;
    auto conn = dialUnix(log.endpoint.Address());
    if (!conn) {
      const int e = base::ErrnoOf(conn.error());
      // With no socket, or nobody listening on it, there is no server to follow, and the history
      // already printed is the whole result.
      if (e == ENOENT || e == ECONNREFUSED) return {};
      return base::Errorf("opening server log follow target: {}", conn.error());
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return base::Errorf("identifying server log owner: {}", base::MakePathError("getsockopt", "", errno));
    }
    processWatchResult watch = processWatch(ctx, cred.pid);
    conn->Reset();
    // Destroyed before watch, which is declared earlier, so every return below ends the watch
    // first.
    struct stopper {
      processWatchResult& w;
      ~stopper() { w.stop(); }
    } stop_watch{watch};
    for (;;) {
      const bool exited = base::WaitAny({ctx, watch.exited}, std::chrono::milliseconds(50)) == 1;
      if (ctx.IsDone()) return ctx.Err();
      if (base::Error e = copyLogUpdates(w, log.file, log.path)) return base::Errorf("following server log: {}", e);
      if (exited || watch.exited.IsClosed()) {
        // The process may have written more and exited after the copy above reached the end. Now
        // that its exit is known, one more copy gets the rest.
        if (base::Error e = copyLogUpdates(w, log.file, log.path)) {
          return base::Errorf("following server log: {}", e);
        }
        return watch.err();
      }
    }
  }();
  addServerEnvPrefix(&err, used);
  return err;
}

}  // namespace internal::server::lifecycle
