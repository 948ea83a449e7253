// A development server as small as it gets, for the forward process tests:
// it listens on 127.0.0.1 at a free port for each argument, prints the ports,
// and answers every connection with an HTTP page that names the argument.
//
//   jov_fwd_listener web        # one port; GET / gives "page of web"
//   jov_fwd_listener a b        # two ports
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> fds;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
      std::perror("listen");
      return 1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::printf("listening for %s on 127.0.0.1:%d\n", argv[i], ntohs(sa.sin_port));
    std::fflush(stdout);
    fds.push_back(fd);
    names.emplace_back(argv[i]);
  }
  for (;;) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      int c = ::accept(fds[i], nullptr, nullptr);
      if (c < 0) continue;
      // Read the request up to its blank line, then answer and close.
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      const std::string body = "page of " + names[i] + "\n";
      const std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
}
