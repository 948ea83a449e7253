// The askpass program's side, and the rules on prompts.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/text/strings.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace internal::sshaskpass {
namespace {

constexpr size_t kReplyMax = 65536;

struct cancelGuard {
  explicit cancelGuard(int f) : fd(f) {}
  std::mutex mu;
  int fd;
};

bool HasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

std::string_view TrimTrailing(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The failure text, after the context's own error on a line of its own
// when the context ended meanwhile.
base::Error HelperFailure(const base::Context& ctx, std::string_view what, const base::Error& err) {
  if (ctx.IsDone()) return base::Errorf("{}\n{}: {}", ctx.Err(), what, err);
  return base::Errorf("{}: {}", what, err);
}

}  // namespace

Kind KindOf(std::string_view prompt_var, std::string_view prompt) {
  if (prompt_var == "none") return std::string(KindMessage);
  if (prompt_var == "confirm") return std::string(KindConfirm);
  if (prompt.find("(yes/no") != std::string_view::npos || prompt.find("Please type 'yes'") != std::string_view::npos)
    return std::string(KindConfirm);
  return std::string(KindSecret);
}

bool isPasswordPrompt(std::string_view prompt) {
  std::string lower(prompt);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view p = base::TrimSpace(lower);
  if (p.ends_with(':')) p.remove_suffix(1);
  p = base::TrimSpace(p);
  if (p == "password") return true;
  if (p.ends_with("'s password")) {
    const std::string_view who = p.substr(0, p.size() - std::string_view("'s password").size());
    return !who.empty() && !HasBlank(who);
  }
  if (p.starts_with("password for ")) {
    const std::string_view who = p.substr(std::string_view("password for ").size());
    return !who.empty() && !HasBlank(who);
  }
  if (p.ends_with(" password")) {
    const std::string_view word = p.substr(0, p.size() - std::string_view(" password").size());
    for (std::string_view w : {"ldap", "unix", "login", "domain", "account", "kerberos"})
      if (word == w) return true;
  }
  return false;
}

bool canReuseAnswer(std::string_view prompt) {
  std::string_view p = TrimTrailing(prompt, " \t\r\n");
  if (p.find_first_of("\r\n") != std::string_view::npos) return false;
  constexpr std::string_view kKey = "Enter passphrase for key '";
  if (p.starts_with(kKey)) {
    const std::string_view rest = p.substr(kKey.size());
    return rest.size() >= 2 && rest.ends_with("':");
  }
  constexpr std::string_view kPossessive = "'s password:";
  if (p.ends_with(kPossessive)) {
    const std::string_view who = p.substr(0, p.size() - kPossessive.size());
    if (!who.empty() && !HasBlank(who)) return true;
  }
  if (p.starts_with('(')) {
    const size_t close = p.find(") ", 1);
    if (close != std::string_view::npos && !HasBlank(p.substr(1, close - 1))) p.remove_prefix(close + 2);
  }
  return isPasswordPrompt(p);
}

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has exited; only its parent's wait keeps it listed.
  // A read fails (ESRCH) when the process is reaped after the kill above;
  // ask again rather than guess.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  const size_t close = stat->rfind(')');
  if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
  return true;
}

base::Result<std::string> Ask(const base::Context& ctx, const std::string& socket, const Question& q) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  base::Error conn_err;
  if (!fd) {
    conn_err = base::Errorf("socket: {}", base::Errno(errno));
  } else if (socket.size() >= sizeof a.sun_path) {
    conn_err = base::Errorf("dial unix {}: socket path is too long", socket);
  } else {
    std::memcpy(a.sun_path, socket.data(), socket.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      conn_err = base::Errorf("dial unix {}: connect: {}", socket, base::Errno(errno));
  }
  if (conn_err) return base::Unexpected(base::Errorf("connecting to the Jov process that asks ssh's questions: {}", conn_err));
  // An ended context shuts the connection, which ends a blocked write or read.
  const int raw = fd.get();
  auto guard = std::make_shared<cancelGuard>(raw);
  base::AfterFuncHandle hook = base::AfterFunc(ctx, [guard] {
    std::lock_guard lock(guard->mu);
    if (guard->fd >= 0) ::shutdown(guard->fd, SHUT_RDWR);
  });
  // The hook may be running as the call returns: it must not reach the
  // descriptor once it is closed (and maybe reused).
  struct Unhook {
    base::AfterFuncHandle& h;
    cancelGuard& g;
    ~Unhook() {
      h.Stop();
      std::lock_guard lock(g.mu);
      g.fd = -1;
    }
  } unhook{hook, *guard};

  auto text = base::json::Marshal(q);
  if (!text) return base::Unexpected(HelperFailure(ctx, "sending the question", text.error()));
  base::FdWriter w(raw);
  if (auto r = w.Write(*text); r.err) return base::Unexpected(HelperFailure(ctx, "sending the question", r.err));
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(raw, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(HelperFailure(ctx, "reading the answer", base::Errorf("read: {}", base::Errno(errno))));
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() > kReplyMax)
      return base::Unexpected(HelperFailure(ctx, "reading the answer", base::Errorf("the answer is larger than {} bytes", kReplyMax)));
  }
  if (ctx.IsDone()) return base::Unexpected(HelperFailure(ctx, "reading the answer", base::New("connection closed")));
  reply r;
  if (got.empty()) return base::Unexpected(HelperFailure(ctx, "reading the answer", base::New("EOF")));
  if (base::Error err = base::json::Unmarshal(got, r)) return base::Unexpected(HelperFailure(ctx, "reading the answer", err));
  ::explicit_bzero(got.data(), got.size());
  if (!r.Error.empty()) return base::Unexpected(base::New(r.Error));
  return std::move(r.Answer);
}

base::Error RunHelper(const base::Context& ctx, const std::function<std::optional<std::string>(std::string_view)>& env,
                      std::string_view prompt, base::Writer& out) {
  const std::optional<std::string> socket = env(kSocketVar);
  if (!socket || socket->empty()) return base::Errorf("{} is not set, so there is no Jov process to ask", kSocketVar);
  const Kind kind = KindOf(env("SSH_ASKPASS_PROMPT").value_or(""), prompt);
  auto got = Ask(ctx, *socket, Question{.Prompt = std::string(prompt), .Kind = kind, .PID = ::getppid()});
  if (!got) return got.error();
  if (kind == KindMessage) return {};
  got->push_back('\n');
  base::IOResult r = out.Write(*got);
  ::explicit_bzero(got->data(), got->size());
  return r.err;
}

}  // namespace internal::sshaskpass
