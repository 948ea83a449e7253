// A WebSocket client that writes frames by hand, for the hostile rows, and
// the test server around ServeConn over a Unix socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/sync/task.h"
#include "internal/netapi/control/control.h"

namespace internal::netapi::control::testing {

struct Frame {
  int opcode = -1;  // -1: nothing (timeout or end of stream)
  std::string payload;
  bool fin = true;
  // The code is the first two payload bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 =
  // 1000. The uint8_t casts keep a byte such as 0xE8 from turning negative where char is signed. A
  // payload shorter than two bytes gives 0.
  int closeCode() const { return payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 0; }
  std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

class RawClient {
 public:
  // Takes ownership of the descriptor, which the destructor closes unless Drop already did.
  explicit RawClient(int fd) : fd_(fd) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The upgrade; the server's answer's header block.
  std::string Upgrade(const std::string& protocols, bool deflate = false, const std::string& extra = "") {
    std::string req = "GET /api/control HTTP/1.1\r\nHost: jov\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    if (deflate) {
      req += "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; server_no_context_takeover\r\n";
    }
    // The last CRLF ends the header block, so extra must consist of whole header lines, each with
    // its own CRLF.
    req += extra + "\r\n";
    WriteAll(req);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      // Reading one byte at a time stops exactly after the blank line, so frames the server sends
      // right behind its answer stay in the socket for Read. On a timeout or end of stream the
      // partial header is returned.
      if (!readExact(&c, 1, 10000)) break;
      head += c;
    }
    return head;
  }

  void WriteAll(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test process. The rest of the data is then dropped silently, and the caller
      // notices at its next read.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  // Builds one masked client frame without checking that opcode, flags and payload fit together,
  // so a test can form illegal ones. Lengths below 126 fit in the second byte, those below 65536
  // take two more bytes and larger ones eight, high byte first. A 300-byte payload gives 0xFE,
  // 0x01, 0x2C.
  static std::string Encode(int opcode, std::string_view payload, bool fin = true, bool rsv1 = false) {
    std::string f;
    f += char((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode);
    size_t n = payload.size();
    if (n < 126) {
      f += char(0x80 | n);
    } else if (n < 65536) {
      f += char(0x80 | 126);
      f += char(n >> 8);
      f += char(n & 0xff);
    } else {
      f += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xff);
    }
    // Clients must mask their frames. A fixed key keeps the bytes reproducible.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f += char(payload[i] ^ key[i % 4]);
    return f;
  }

  void Send(int opcode, std::string_view payload, bool fin = true, bool rsv1 = false) {
    WriteAll(Encode(opcode, payload, fin, rsv1));
  }
  void Text(std::string_view s) { Send(1, s); }

  // A raw-deflated text message, as permessage-deflate sends it.
  void DeflatedText(const std::string& s) {
    z_stream z{};
    // Negative window bits select raw deflate without the zlib header, which permessage-deflate
    // requires. A new stream for each message means no context carries over, matching the
    // no_context_takeover parameters that Upgrade offers.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(s.size() / 100 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = uInt(s.size());
    std::string all;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      deflate(&z, Z_SYNC_FLUSH);
      all.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    // A completely filled buffer may mean more output is waiting, so the loop runs until deflate
    // leaves room. The sync flush ends on a byte boundary with an empty block, whose four bytes
    // the sender strips and the receiver adds back.
    deflateEnd(&z);
    if (all.size() >= 4) all.resize(all.size() - 4);  // the 00 00 ff ff tail
    Send(1, all, true, true);
  }

  // Server frames are unmasked, so no key is read. A failure at any point, even inside the
  // payload, yields a frame with opcode -1 rather than a partial one. The timeout applies to each
  // wait for bytes, not to the frame as a whole.
  Frame Read(int timeout_ms = 10000) {
    Frame f;
    uint8_t h[2];
    if (!readExact(h, 2, timeout_ms)) return f;
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0f;
    uint64_t n = h[1] & 0x7f;
    if (n == 126) {
      uint8_t e[2];
      if (!readExact(e, 2, timeout_ms)) return Frame{};
      n = (uint64_t(e[0]) << 8) | e[1];
    } else if (n == 127) {
      uint8_t e[8];
      if (!readExact(e, 8, timeout_ms)) return Frame{};
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | e[i];
    }
    f.payload.resize(n);
    if (n && !readExact(f.payload.data(), n, timeout_ms)) return Frame{};
    return f;
  }

  // The next data message (pings are answered when asked, else ignored).
  Frame ReadMessage(bool answer_pings = true, int timeout_ms = 10000) {
    for (;;) {
      Frame f = Read(timeout_ms);
      if (f.opcode == 9) {
        if (answer_pings) Send(10, f.payload);
        continue;
      }
      if (f.opcode == 10) continue;
      if (f.opcode == 0 || f.opcode == 1 || f.opcode == 2) {
        std::string all = f.payload;
        while (!f.fin) {
          f = Read(timeout_ms);
          if (f.opcode < 0) return f;
          all += f.payload;
        }
        f.payload = std::move(all);
      }
      return f;
    }
  }

  // Reads until the close frame, and answers it as a client would.
  Frame ReadClose(int timeout_ms = 15000) {
    for (;;) {
      Frame f = ReadMessage(false, timeout_ms);
      // Only the two status bytes are echoed, without the reason; an empty close is answered with
      // an empty one.
      if (f.opcode == 8) Send(8, f.payload.substr(0, 2));
      if (f.opcode == 8 || f.opcode < 0) return f;
    }
  }

  int fd() const { return fd_; }
  // Ends the stream without a close frame. Setting fd_ to -1 keeps the destructor from closing a
  // number the system may have reused.
  void Drop() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Loops because a stream socket may deliver fewer bytes than asked for. Bytes already taken are
  // not put back when it fails, so the stream can't be resumed at a frame boundary afterwards.
  bool readExact(void* p, size_t n, int timeout_ms) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
      ssize_t got = ::recv(fd_, c, n, 0);
      if (got <= 0) return false;
      c += got;
      n -= size_t(got);
    }
    return true;
  }
  int fd_;
};

// ServeConn on one end of a socket pair, as the control route would run it.
struct TestServer {
  base::Signal done;
  // Written by the server task before it closes done, so read it only once done is closed, as Wait
  // does.
  base::Error end;
  std::unique_ptr<RawClient> client;
  base::CancelFunc cancel;
  std::weak_ptr<wsconn::Conn> conn;  // the server's side, set before done
  base::Signal accepted;             // closed once conn is set

  static std::shared_ptr<TestServer> Start(ServeOptions o, std::vector<std::string> server_protocols = {"jov.control.v1"},
                                           base::Context parent = base::Background()) {
    auto t = std::make_shared<TestServer>();
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    t->client = std::make_unique<RawClient>(sv[0]);
    auto [ctx, cancel] = base::WithCancel(parent);
    t->cancel = cancel;
    // The task holds a shared pointer to the TestServer, so the object outlives a test that
    // returns early. ctx and cancel are copied by name because they are structured bindings.
    base::Go("test server", [t, o = std::move(o), fd = sv[1], ctx = ctx, cancel = cancel, server_protocols]() mutable {
      wsconn::AcceptOptions ao;
      ao.Subprotocols = server_protocols;
      auto acc = control::AcceptFd(base::Fd(fd), ao);
      if (!acc) {
        // When the accept fails, accepted stays open and only done closes, so a test waiting on
        // accepted alone would not wake.
        t->end = acc.error();
        t->done.Close();
        return;
      }
      // Must be set before o is moved into ServeConn.
      o.traffic = acc->traffic;
      t->conn = acc->conn;
      t->accepted.Close();
      t->end = ServeConn(ctx, [cancel] { cancel(); }, acc->conn, std::move(o));
      // Closing happens after ServeConn returns and before done, so once done is closed the close
      // handling has run too.
      CloseWebSocket(*acc->conn, t->end);
      cancel();
      t->done.Close();
    });
    return t;
  }

  // Upgrade, hello and welcome.
  std::string Hello(const std::string& hello = R"({"type":"hello"})") {
    std::string head = client->Upgrade("jov.control.v1");
    EXPECT_NE(head.find("101"), std::string::npos) << head;
    client->Text(hello);
    Frame w = client->ReadMessage();
    EXPECT_EQ(w.opcode, 1);
    return w.payload;
  }

  base::Error Wait() {
    EXPECT_TRUE(done.WaitFor(std::chrono::seconds(20)));
    return end;
  }
};

}  // namespace internal::netapi::control::testing
