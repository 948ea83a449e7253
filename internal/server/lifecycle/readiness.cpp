/*
 * Carries one JSON start-up record from a server process to its launcher over a pipe, whose
 * descriptor number travels in an environment variable. The launcher calls PassReadiness before it
 * starts the command and ReadReadiness after; the child claims the pipe with
 * inheritedReadinessReporter and reports success or failure through it. The record has no length
 * prefix and ends at end of file, so the launcher must drop its own write end before it reads.
 */
#include "internal/server/lifecycle/readiness.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/server/lifecycle/env.h"

namespace internal::server::lifecycle {
namespace {

base::Error ErrnoErr(int e) { return base::MakeError<base::ErrnoError>(e); }

// Writes all of data without raising SIGPIPE: a reader that went away is
// EPIPE, never the end of the server.
int WriteNoSignal(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours, so the drain below leaves it in
  // place.
  bool was_pending = sigismember(&pending, SIGPIPE);
  int result = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Our own SIGPIPE is still pending here and would be delivered as soon as the old mask returns,
  // so it is taken out first. The zero timeout keeps this from waiting.
  if (result == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The first n bytes of s, not cutting a UTF-8 sequence in two.
std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // With n = 4 and the bytes 61 62 63 E2 82 AC, s[4] is 82, a continuation byte, so end steps back
  // to 3 and the whole three-byte sequence is left out.
  size_t end = n;
  while (end > 0 && end > n - 4 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

base::Result<ReadinessMessage> ReadReadiness(base::Reader& r) {
  std::string data;
  char buf[8192];
  while (data.size() <= kMaxReadinessBytes) {
    // Asks for at most one byte past the limit: 65,536 bytes pass, and byte 65,537 ends the loop
    // without reading the rest.
    size_t want = std::min(sizeof buf, kMaxReadinessBytes + 1 - data.size());
    auto res = r.Read(std::span<char>(buf, want));
    data.append(buf, res.n);
    if (res.err) {
      if (res.err == base::ErrEOF || base::Is(res.err, base::ErrEOF)) break;
      return base::Unexpected(base::Errorf("reading server readiness: {}", res.err));
    }
  }
  if (data.size() > kMaxReadinessBytes) return base::Unexpected(base::New("server readiness message exceeds 64 KiB"));
  if (data.empty()) {
    return base::Unexpected(base::Errorf("server closed readiness pipe without reporting status: {}", base::ErrEOF));
  }
  ReadinessMessage msg;
  if (auto err = base::json::Unmarshal(data, msg)) {
    return base::Unexpected(base::Errorf("decoding server readiness: {}", err));
  }
  return msg;
}

void PassReadiness(base::Cmd& cmd, int fd) {
  cmd.extra_files.push_back(fd);
  // Extra files follow descriptors 0, 1 and 2: the first becomes 3 + 1 - 1 = 3, the second 4. The
  // size must be taken after the push.
  int child_fd = 3 + static_cast<int>(cmd.extra_files.size()) - 1;
  cmd.env = appendOrReplaceEnv(cmd.env, kReadyFdEnv, std::to_string(child_fd));
}

base::Result<base::Fd> InheritedReadinessFile() {
  const char* raw = std::getenv(std::string(kReadyFdEnv).c_str());
  if (raw == nullptr) return base::Fd();
  std::string value = raw;
  ::unsetenv(std::string(kReadyFdEnv).c_str());
  auto invalid = [&] {
    return base::Unexpected(base::Errorf("invalid {} value {}", kReadyFdEnv, base::Quote(value)));
  };
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Parsing into an unsigned type refuses a sign, the end check refuses "3x", and the upper bound
  // keeps the cast to int in range.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n == 0 || n > INT32_MAX) {
    return invalid();
  }
  int fd = static_cast<int>(n);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return invalid();
  // Owned only after the pipe check: a refused descriptor may belong to something else and must
  // stay open.
  base::Fd file(fd);
  int flags = ::fcntl(fd, F_GETFD);
  // Programs the server starts later must not inherit the write end, or the launcher would not see
  // end of file while they run.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return base::Unexpected(base::Errorf("clearing readiness handle inheritance: {}", ErrnoErr(errno)));
  }
  return file;
}

base::Result<std::unique_ptr<readinessReporter>> inheritedReadinessReporter() {
  // Sampled first, since the next call removes the variable.
  bool had = std::getenv(std::string(kReadyFdEnv).c_str()) != nullptr;
  auto file = InheritedReadinessFile();
  if (had) ::unsetenv(std::string(kReadyPathEnv).c_str());
  if (!file) return base::Unexpected(file.error());
  if (file->get() < 0) return std::unique_ptr<readinessReporter>();
  return std::make_unique<readinessReporter>(std::move(*file));
}

base::Error readinessReporter::success(const ReadinessMessage& message) {
  if (reported_) return {};
  // Shared with failure, so the first report wins; set before the work, so a failed attempt is not
  // repeated.
  reported_ = true;
  auto text = base::json::Marshal(message);
  if (!text) return base::Errorf("reporting server readiness: {}", text.error());
  *text += '\n';
  if (file_.get() >= 0) {
    int e = WriteNoSignal(file_.get(), *text);
    if (e != 0 && e != EPIPE) return base::Errorf("reporting server readiness: {}", ErrnoErr(e));
  }
  if (auto err = Close()) return base::Errorf("closing server readiness descriptor: {}", err);
  return {};
}

void readinessReporter::failure(const base::Error& err) {
  if (reported_) return;
  reported_ = true;
  ReadinessMessage msg;
  // Half the reader's limit, which leaves room for JSON escaping and the field name.
  msg.Error = std::string(CutUTF8(err.message(), kMaxReadinessErrorBytes));
  auto text = base::json::Marshal(msg);
  if (!text || file_.get() < 0) return;
  *text += '\n';
  (void)WriteNoSignal(file_.get(), *text);
}

base::Error readinessReporter::Close() {
  if (file_.get() < 0) return {};
  // Released before the close, so neither a second Close nor the destructor closes a number that
  // may have been reused. Linux frees the descriptor even on EINTR.
  int fd = file_.Release();
  if (::close(fd) != 0 && errno != EINTR) return ErrnoErr(errno);
  return {};
}

}  // namespace internal::server::lifecycle
