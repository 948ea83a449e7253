// The baseline of the lifecycle benchmark: the least a server process can do
// to be started and reached. It binds the Unix socket named by its argument,
// reports on the pipe at fd 3, answers one connection's one line once, and
// exits.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tiny_unix_server SOCKET\n");
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
  ::unlink(argv[1]);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    std::perror("tiny_unix_server: listening");
    return 1;
  }
  char ready[32];
  int n = std::snprintf(ready, sizeof ready, "%d\n", static_cast<int>(::getpid()));
  if (::write(3, ready, static_cast<size_t>(n)) != n) return 1;
  ::close(3);
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return 1;
  char buf[256];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::read(c, buf + got, sizeof buf - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    if (std::memchr(buf, '\n', got) != nullptr) break;
  }
  const char answer[] = "{\"version\":\"tiny\"}\n";
  if (::write(c, answer, sizeof answer - 1) < 0) return 1;
  ::close(c);
  ::close(fd);
  ::unlink(argv[1]);
  return 0;
}
