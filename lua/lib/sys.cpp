/*
 * Holds process-wide state in function-local statics: an environment overlay, a set of registered
 * writers and one standard output stream, each with its own mutex. Output goes straight to
 * descriptor 1 until BufferStdoutLikeStdio or SetStdoutBuffer turns buffering on, and from then on
 * it collects in one string under the stream's mutex. Spawn gives a child the list built by
 * Environment, so variables set through SetEnv reach it. FlushAll runs the registered writers
 * before the standard output stream, so text they add to that stream still goes out.
 */
#include "lua/lib/sys.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

extern char** environ;

namespace lua::lib::sys {

namespace {
std::mutex& envMu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> m;
  return m;
}
std::mutex& flushMu() {
  static std::mutex m;
  return m;
}
std::set<Flushable*>& flushables() {
  static std::set<Flushable*> s;
  return s;
}

struct StdoutStream {
  std::atomic<bool> buffered{false};
  // Set by BufferStdoutLikeStdio and never cleared here, so it stays true after SetStdoutBuffer(0)
  // has turned buffered off.
  std::atomic<bool> adjustable{false};
  std::mutex mu;
  bool byLine = false;
  size_t cap = 0;
  std::string buf;
};
// Never destroyed: output written by destructors at exit still has a home.
StdoutStream& stdoutStream() {
  static auto* s = new StdoutStream;
  return *s;
}

// One write may take only part of the text, so this loops until all of it is gone. An interrupted
// call is repeated; a result of 0 becomes EIO, since retrying it could loop forever.
int writeFd1(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The caller holds o.mu. The buffer is emptied even when the write fails, so no bytes are sent
// twice.
int flushStdoutLocked(StdoutStream& o) {
  if (o.buf.empty()) return 0;
  int e = writeFd1(o.buf);
  o.buf.clear();
  return e;
}
}  // namespace

int StdoutWrite(std::string_view s) {
  StdoutStream& o = stdoutStream();
  if (!o.buffered.load(std::memory_order_acquire)) return writeFd1(s);
  std::lock_guard lock(o.mu);
  // With cap 4096 and 4000 bytes held, 200 more do not fit: the 4000 go out first, which keeps the
  // order, and the 200 are then held. A piece of 4096 bytes or more skips the buffer.
  if (o.buf.size() + s.size() > o.cap) {
    if (int e = flushStdoutLocked(o)) return e;
    if (s.size() >= o.cap) return writeFd1(s);
  }
  o.buf += s;
  // A newline anywhere in s sends the whole buffer, including text after the newline.
  if (o.byLine && s.find('\n') != std::string_view::npos) return flushStdoutLocked(o);
  return 0;
}

int StdoutFlush() {
  StdoutStream& o = stdoutStream();
  if (!o.buffered.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(o.mu);
  return flushStdoutLocked(o);
}

void BufferStdoutLikeStdio() {
  StdoutStream& o = stdoutStream();
  struct stat st {};
  size_t size = ::fstat(1, &st) == 0 && st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : BUFSIZ;
  {
    std::lock_guard lock(o.mu);
    o.byLine = ::isatty(1) == 1;
    o.cap = size;
    o.buf.reserve(size);
  }
  o.adjustable.store(true, std::memory_order_release);
  o.buffered.store(true, std::memory_order_release);
  // The static's initializer runs once, so repeated calls add a single exit handler.
  static bool registered = [] { return std::atexit([] { StdoutFlush(); }) == 0; }();
  (void)registered;
}

bool StdoutBufferIsAdjustable() { return stdoutStream().adjustable.load(std::memory_order_acquire); }

void SetStdoutBuffer(size_t size) {
  StdoutStream& o = stdoutStream();
  std::lock_guard lock(o.mu);
  // Text held under the old size goes out before the new mode applies.
  flushStdoutLocked(o);
  o.byLine = false;
  o.cap = size;
  o.buffered.store(size > 0, std::memory_order_release);
}

void SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard lock(envMu());
  overlay()[name] = value;
}

std::optional<std::string> GetEnv(const std::string& name) {
  {
    std::lock_guard lock(envMu());
    auto it = overlay().find(name);
    if (it != overlay().end()) return it->second;
  }
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> Environment() {
  std::lock_guard lock(envMu());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string kv(*e);
    std::string k = kv.substr(0, kv.find('='));
    // An overlay entry replaces the inherited one: with A=1 inherited and A set to 2, the list
    // holds only A=2.
    if (overlay().count(k) == 0) out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : overlay()) out.push_back(k + "=" + v);
  return out;
}

pid_t Spawn(const std::string& command, int stdinFd, int stdoutFd, bool inheritStderr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto route = [&](int childFd, int fd, int flags) {
    if (fd == -2) return;
    if (fd == -1) {
      posix_spawn_file_actions_addopen(&fa, childFd, "/dev/null", flags, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, fd, childFd);
    }
  };
  route(0, stdinFd, O_RDONLY);
  route(1, stdoutFd, O_WRONLY);
  if (!inheritStderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = Environment();
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", c = "-c", cmd = command;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno; negated, it cannot be mistaken
  // for a pid.
  return rc == 0 ? pid : -rc;
}

Flushable::Flushable() {
  std::lock_guard lock(flushMu());
  flushables().insert(this);
}
Flushable::~Flushable() {
  std::lock_guard lock(flushMu());
  flushables().erase(this);
}
void FlushAll() {
  std::lock_guard lock(flushMu());
  // flushMu is held during these calls, so a FlushForExit must not create or destroy a Flushable,
  // which would lock it again.
  for (Flushable* f : flushables()) f->FlushForExit();
  StdoutFlush();
}

}  // namespace lua::lib::sys
