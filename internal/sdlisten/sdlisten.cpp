/*
 * Takes over sockets that a service manager opened and passed on through the LISTEN_* variables,
 * as in systemd socket activation. FromEnvironment fetches the variables, has ParseActivation
 * judge them, then describes and takes ownership of each descriptor, numbered upward from
 * kListenFdsStart. CaptureEnvironment may be called earlier to save the variables and clear them;
 * the saved copy is handed out once. CloseAll releases what was taken and also cleans up when
 * FromEnvironment fails midway.
 */
#include "internal/sdlisten/sdlisten.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/fs/files.h"
#include "base/text/format.h"

namespace internal::sdlisten {
namespace {

// All four are cleared, though LISTEN_PIDFDID is never read here.
constexpr const char* kVars[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "LISTEN_PIDFDID"};

// An unset variable stays nullopt, which ParseActivation treats differently from an empty one.
// done marks a capture not yet handed out.
struct captured {
  bool done = false;
  std::optional<std::string> pid, fds, names;
};

std::mutex g_mu;
captured g_env;

std::optional<std::string> getenvOpt(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The variables as main captured them, once; otherwise as they are now.
captured takeEnvironment() {
  std::lock_guard lock(g_mu);
  captured out;
  if (g_env.done) {
    out = std::move(g_env);
    // Moving leaves done set, so without this reset a later call would hand out the emptied copy
    // as if it were a capture.
    g_env = captured{};
  } else {
    out.pid = getenvOpt("LISTEN_PID");
    out.fds = getenvOpt("LISTEN_FDS");
    out.names = getenvOpt("LISTEN_FDNAMES");
    unsetEnvironment();
  }
  return out;
}

// Takes the whole string or nothing: "3x", " 3", "+3" and values too large fail. A minus sign is
// accepted, so callers check the range. *out may have changed even when this returns false.
bool parseDecimal(std::string_view s, long long* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Treats whatever is not AF_INET as IPv6, so callers must pass one of those two. The brackets keep
// the colons of an IPv6 address apart from the port.
std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

}  // namespace

// An empty optional means the variables are absent or meant for another process, and is not an
// error. The process id is settled first, so a bad LISTEN_FDS meant for someone else is never
// reported.
base::Result<std::optional<Activation>> ParseActivation(std::optional<std::string_view> listen_pid,
                                                        std::optional<std::string_view> listen_fds,
                                                        std::optional<std::string_view> listen_fdnames, pid_t self) {
  if (!listen_pid) return std::optional<Activation>{};
  long long pid = 0;
  if (!parseDecimal(*listen_pid, &pid) || pid <= 0) {
    return base::Unexpected(base::Errorf("invalid LISTEN_PID {}", base::Quote(*listen_pid)));
  }
  if (pid != self) return std::optional<Activation>{};
  long long n = 0;
  // The upper bound keeps kListenFdsStart + i within an int. Zero is valid and gives an activation
  // without sockets.
  if (!listen_fds || !parseDecimal(*listen_fds, &n) || n < 0 || n > INT_MAX - kListenFdsStart) {
    return base::Unexpected(
        base::Errorf("invalid LISTEN_FDS {}: want the number of descriptors passed", base::Quote(listen_fds.value_or(""))));
  }
  // Each passed descriptor is one this process has open, so no count can
  // pass its open-file limit; the names are sized by the count.
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      static_cast<unsigned long long>(n) + kListenFdsStart > lim.rlim_cur) {
    return base::Unexpected(base::Errorf(
        "invalid LISTEN_FDS {}: more descriptors than this process may have open ({})", base::Quote(*listen_fds),
        static_cast<unsigned long long>(lim.rlim_cur)));
  }
  Activation a;
  a.Count = static_cast<int>(n);
  a.Names.assign(a.Count, "");
  // An empty LISTEN_FDNAMES counts as absent and leaves the names blank, whatever the count.
  if (listen_fdnames && !listen_fdnames->empty()) {
    std::vector<std::string> names;
    std::string_view rest = *listen_fdnames;
    // Empty parts are kept, so a name stays with its descriptor: "a::b" gives "a", "" and "b".
    for (;;) {
      size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (static_cast<long long>(names.size()) != n) {
      return base::Unexpected(base::Errorf("LISTEN_FDNAMES names {} descriptors, but LISTEN_FDS passes {}",
                                           names.size(), n));
    }
    a.Names = std::move(names);
  }
  return std::optional<Activation>(std::move(a));
}

void CaptureEnvironment() {
  std::lock_guard lock(g_mu);
  // A second call would find the variables already cleared and overwrite the saved values with
  // nothing.
  if (g_env.done) return;
  g_env.pid = getenvOpt("LISTEN_PID");
  g_env.fds = getenvOpt("LISTEN_FDS");
  g_env.names = getenvOpt("LISTEN_FDNAMES");
  g_env.done = true;
  unsetEnvironment();
}

void unsetEnvironment() {
  for (const char* v : kVars) ::unsetenv(v);
}

// Fills in what can be learned about the descriptor. If it is not a socket or its address cannot
// be read, the result carries just the number and the name.
Socket describe(int fd, std::string name) {
  Socket s;
  s.FD = fd;
  s.Name = std::move(name);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return s;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return s;
  int type = 0, acc = 0;
  socklen_t tl = sizeof type, al = sizeof acc;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &al) == 0) s.Listening = acc != 0;
  switch (ss.ss_family) {
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
      // Length of the path part as reported by the kernel; an unnamed socket has none, which gives
      // 0.
      size_t plen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (plen > 0 && un->sun_path[0] == '\0') {
        // A leading zero byte marks a Linux abstract name, shown with "@": the four bytes "\0app"
        // become "@app". Such a name may hold more zero bytes, so its length comes from plen.
        s.Addr = "@" + std::string(un->sun_path + 1, plen - 1);
      } else {
        s.Addr = std::string(un->sun_path, ::strnlen(un->sun_path, plen));
      }
      s.Network = type == SOCK_DGRAM ? "unixgram" : type == SOCK_SEQPACKET ? "unixpacket" : "unix";
      break;
    }
    case AF_INET:
    case AF_INET6:
      s.Addr = ipText(reinterpret_cast<const sockaddr*>(&ss));
      s.Network = type == SOCK_STREAM ? "tcp" : type == SOCK_DGRAM ? "udp" : "ip";
      break;
    default:
      s.Addr = fmt::format("family {}", int(ss.ss_family));
      s.Network = fmt::format("family{}", int(ss.ss_family));
      break;
  }
  return s;
}

base::Result<std::vector<Socket>> FromEnvironment() {
  captured env = takeEnvironment();
  // The views point into env, which must stay alive until parsing is done.
  auto as_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  JOV_ASSIGN_OR_RETURN(auto act, ParseActivation(as_view(env.pid), as_view(env.fds), as_view(env.names), ::getpid()));
  std::vector<Socket> out;
  if (!act) return out;
  for (int i = 0; i < act->Count; i++) {
    int fd = kListenFdsStart + i;
    // Reading the flags also tests whether the descriptor is open at all.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
      (void)CloseAll(out);
      return base::Unexpected(base::Errorf("LISTEN_FDS passes descriptor {}, which is not open", fd));
    }
    // The sockets are the server's alone: no child may inherit them.
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    Socket s = describe(fd, act->Names[i]);
    // From here File owns the descriptor, and copies of the Socket share that ownership.
    s.File = std::make_shared<base::Fd>(fd);
    out.push_back(std::move(s));
  }
  return out;
}

// Goes on after a failure and joins the errors. Entries without a valid File are skipped, so a
// repeated call does nothing.
base::Error CloseAll(std::vector<Socket>& sockets) {
  std::vector<base::Error> errs;
  for (auto& s : sockets) {
    if (!s.File || !s.File->valid()) continue;
    // Released first so that File cannot close the same number again later, when it may belong to
    // something else.
    int fd = s.File->Release();
    if (::close(fd) != 0 && errno != EBADF) errs.push_back(base::MakePathError("close", fmt::format("fd {}", fd), errno));
  }
  return base::Join(errs);
}

}  // namespace internal::sdlisten
