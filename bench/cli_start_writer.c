/* The baseline of bench_cli_start: connect to a Unix socket, write one
   request's bytes, exit. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Sends a fixed WebSocket upgrade request to the socket path in argv[1] and exits without reading
   a reply, with status 0 only once every byte is written. */
static const char request[] =
    "GET /api/control HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: jov.control.v1\r\n\r\n";

int main(int argc, char** argv) {
  struct sockaddr_un a;
  int fd;
  if (argc < 2) return 2;
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  /* The memset above leaves the last byte zero, so the path stays terminated. */
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  /* The - 1 keeps the string's closing NUL off the wire; a short write counts as failure. */
  if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 1;
  close(fd);
  return 0;
}
