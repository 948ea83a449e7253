// A stand-in for a coding agent, for the session-start hook's process
// tests: installed as "claude", it runs its hook command through a shell the
// way an agent does, feeds it the hook input, and prints what the hook wrote
// between two marker lines on its own terminal.
//
//   FAKE_AGENT_HOOK   the hook's command line
//   FAKE_AGENT_INPUT  the hook input (may be empty)
//   FAKE_AGENT_HOLD   when set, the hook's standard input is never closed
//   FAKE_AGENT_AGAIN  when set, after a line on its own standard input it
//                     runs the hook once more with this as the input, as an
//                     agent does when a new session starts
//   FAKE_AGENT_WAIT   when set, it stays until a line arrives on its own
//                     standard input, as a running agent would
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs the hook with input on its standard input and prints what it wrote;
// false when the hook could not be started.
bool runHook(const char* hook, const char* input, bool hold) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/bin/sh", "sh", "-c", hook, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (input != nullptr) {
    for (size_t off = 0, n = std::strlen(input); off < n;) {
      const ssize_t w = ::write(in[1], input + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  if (!hold) ::close(in[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (hold) ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::printf("HOOK-OUTPUT-BEGIN\n%sHOOK-OUTPUT-END status=%d\n", got.c_str(),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::fflush(stdout);
  return true;
}

void waitForLine() {
  for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) {
  }
}

}  // namespace

int main() {
  const char* hook = std::getenv("FAKE_AGENT_HOOK");
  if (hook == nullptr) return 2;
  if (!runHook(hook, std::getenv("FAKE_AGENT_INPUT"), std::getenv("FAKE_AGENT_HOLD") != nullptr)) return 2;
  if (const char* again = std::getenv("FAKE_AGENT_AGAIN")) {
    waitForLine();
    if (!runHook(hook, again, false)) return 2;
  }
  if (std::getenv("FAKE_AGENT_WAIT") != nullptr) waitForLine();
  // Stay a moment, so that a late report still finds this process.
  ::poll(nullptr, 0, 300);
  return 0;
}
