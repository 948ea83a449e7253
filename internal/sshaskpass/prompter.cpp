// Asking a person on a terminal.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace internal::sshaskpass {
namespace {

base::Error WriteAll(int fd, std::string_view s) {
  base::FdWriter w(fd);
  return w.Write(s).err;
}

std::string_view DropLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> TerminalPrompter::Ask(const base::Context& ctx, const Question& q) {
  if (q.Kind == KindMessage) {
    if (base::Error err = WriteAll(Out, std::string(DropLineEnds(q.Prompt)) + "\n")) return base::Unexpected(err);
    return std::string();
  }
  termios kept{};
  if (::tcgetattr(In, &kept) != 0)
    return base::Unexpected(base::Errorf("reading the terminal's state: {}", base::Errno(errno)));
  if (base::Error err = WriteAll(Out, q.Prompt)) return base::Unexpected(err);
  const bool confirm = q.Kind == KindConfirm;
  termios mode = kept;
  if (confirm) {
    mode.c_lflag |= ECHO;
  } else {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  (void)::tcsetattr(In, TCSANOW, &mode);
  auto restore = [&] { (void)::tcsetattr(In, TCSANOW, &kept); };

  // The question's reading stops the moment it is cancelled, so a line
  // typed afterwards reaches whoever reads the terminal next: a reader left
  // behind would swallow the next command's input.
  // The eventfd is shared with the hook, which may still be running after
  // Stop: it stays open until both are done with it.
  auto cancel = std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int cfd = cancel->get();
  base::AfterFuncHandle hook = base::AfterFunc(ctx, [cancel] {
    const uint64_t one = 1;
    (void)!::write(cancel->get(), &one, sizeof one);
  });
  std::string line;
  base::Error read_err;
  bool cancelled = false;
  for (;;) {
    pollfd p[2] = {{In, POLLIN, 0}, {cfd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      read_err = base::Errorf("poll: {}", base::Errno(errno));
      break;
    }
    if (p[1].revents & POLLIN) {
      cancelled = true;
      break;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // One byte at a time: nothing past the answer's line is taken.
    char c;
    const ssize_t n = ::read(In, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      read_err = base::Errorf("read: {}", base::Errno(errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) read_err = base::ErrEOF;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  hook.Stop();
  restore();
  if (cancelled) {
    ::explicit_bzero(line.data(), line.size());
    (void)WriteAll(Out, "\n");
    return base::Unexpected(ctx.Err());
  }
  if (!confirm) (void)WriteAll(Out, "\n");
  std::string out(DropLineEnds(line));
  ::explicit_bzero(line.data(), line.size());
  if (read_err) return base::Unexpected(read_err);
  return out;
}

}  // namespace internal::sshaskpass
