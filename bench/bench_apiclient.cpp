// The API client library against raw Unix sockets in the same process.
//
//   - Sequential InvokeRaw round trips of a 300-byte request and a 300-byte
//     reply through a ControlClient, against a raw Unix-socket echo of 300
//     bytes (the least any round trip costs: two writes, two reads, two
//     wake-ups). The server side of the API case answers by a string search
//     for the id, so what is measured is the client library and the
//     WebSocket framing. Also 8 callers sharing one ControlClient, beside 8
//     echo connections.
//   - DataConn reads of 256 MiB sent as 64 KiB binary messages without
//     deflate, against a raw Unix-socket copy of 256 MiB in 64 KiB writes.
//
// The server of the API cases is a minimal blocking WebSocket responder on
// a thread of its own per connection, as a server in another process would
// be: the test server shares the client's I/O thread, which would measure
// both ends on one thread. The same cases against that test server follow
// (the *_TestServer cases), for comparison.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/apitest/apitest.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/http.h"

namespace {

namespace apiclient = sdk::apiclient;
using internal::apitest::Peer;
using internal::apitest::Server;

constexpr size_t kMsg = 300;

// One WebSocket connection of the raw server: frames read and written by
// hand over a blocking socket. Enough for the client's side of the benches:
// no extensions, whole messages, pings answered.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}

  // Reads the upgrade request and accepts it with subprotocol.
  bool Upgrade(std::string_view subprotocol) {
    std::string head;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        head = buf_.substr(pos_, end - pos_);
        pos_ = end + 4;
        break;
      }
      if (!fill()) return false;
    }
    std::string key;
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      at = eol == std::string::npos ? head.size() : eol + 2;
      if (line.size() > 18 && strncasecmp(line.c_str(), "sec-websocket-key:", 18) == 0) {
        key = line.substr(18);
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      }
    }
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
    unsigned char accept[64];
    int n = EVP_EncodeBlock(accept, sha, SHA_DIGEST_LENGTH);
    std::string res = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: {}\r\n\r\n",
        std::string_view(reinterpret_cast<const char*>(accept), size_t(n)), subprotocol);
    return writeAll(res.data(), res.size());
  }

  // The next data message; false once the client closed or went.
  bool Read(std::string& out) {
    out.clear();
    for (;;) {
      if (!need(2)) return false;
      auto b0 = uint8_t(buf_[pos_]), b1 = uint8_t(buf_[pos_ + 1]);
      size_t hdr = 2;
      uint64_t len = b1 & 0x7f;
      if (len == 126) hdr += 2;
      if (len == 127) hdr += 8;
      bool masked = b1 & 0x80;
      if (masked) hdr += 4;
      if (!need(hdr)) return false;
      const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
      if (len == 126) len = uint64_t(p[2]) << 8 | p[3];
      if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      }
      uint8_t mask[4] = {};
      if (masked) std::memcpy(mask, p + hdr - 4, 4);
      if (!need(hdr + len)) return false;
      std::string_view payload(buf_.data() + pos_ + hdr, len);
      int op = b0 & 0x0f;
      size_t at = out.size();
      if (op == 0 || op == 1 || op == 2) out.append(payload);
      std::string control;
      if (op >= 8) control.assign(payload);
      for (size_t i = 0; i < len; ++i) {
        if (op < 8) out[at + i] ^= char(mask[i % 4]);
        else control[i] ^= char(mask[i % 4]);
      }
      pos_ += hdr + len;
      if (op == 8) {
        (void)Write(0x8, control);
        return false;
      }
      if (op == 9) {
        if (!Write(0xA, control)) return false;
        continue;
      }
      if (op >= 8) continue;
      if (b0 & 0x80) return true;
    }
  }

  // One unmasked frame: 0x1 text, 0x2 binary, 0x8 close.
  bool Write(int op, std::string_view data) {
    uint8_t hdr[10];
    size_t n = 2;
    hdr[0] = uint8_t(0x80 | op);
    if (data.size() < 126) {
      hdr[1] = uint8_t(data.size());
    } else if (data.size() < 65536) {
      hdr[1] = 126;
      hdr[2] = uint8_t(data.size() >> 8);
      hdr[3] = uint8_t(data.size());
      n = 4;
    } else {
      hdr[1] = 127;
      for (int i = 0; i < 8; ++i) hdr[2 + i] = uint8_t(uint64_t(data.size()) >> (56 - 8 * i));
      n = 10;
    }
    iovec iov[2] = {{hdr, n}, {const_cast<char*>(data.data()), data.size()}};
    size_t total = n + data.size();
    while (total > 0) {
      ssize_t w = ::writev(fd_, iov, 2);
      if (w <= 0) return false;
      total -= size_t(w);
      for (auto& v : iov) {
        size_t take = std::min(v.iov_len, size_t(w));
        v.iov_base = static_cast<char*>(v.iov_base) + take;
        v.iov_len -= take;
        w -= ssize_t(take);
      }
    }
    return true;
  }

 private:
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  bool need(size_t n) {
    while (buf_.size() - pos_ < n) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      if (!fill()) return false;
    }
    return true;
  }
  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Serves each connection on a thread of its own with handler.
class RawServer {
 public:
  explicit RawServer(std::function<void(RawConn&)> handler) : handler_(std::move(handler)) {
    char tmpl[] = "/tmp/benchws-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/api.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 16);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          RawConn conn(c);
          handler_(conn);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  const std::string& SocketPath() const { return path_; }

 private:
  std::function<void(RawConn&)> handler_;
  std::string dir_, path_;
  int fd_ = -1;
};

// A request whose encoding is exactly 300 bytes, and a 300-byte reply.
std::string Payload() {
  std::string probe = R"({"type":"request","id":"control-1000000","method":"bench.echo","payload":""})";
  return "\"" + std::string(kMsg - probe.size(), 'p') + "\"";
}

std::string Reply(std::string_view request) {
  size_t at = request.find("\"id\":\"") + 6;
  std::string_view id(request.data() + at, request.find('"', at) - at);
  std::string reply = fmt::format(R"({{"type":"response","id":"{}","payload":")", id);
  reply.append(kMsg - reply.size() - 2, 'r');
  reply += "\"}";
  return reply;
}

struct RawControlBench {
  RawServer srv{[](RawConn& c) {
    if (!c.Upgrade("jov.control.v1")) return;
    std::string m;
    if (!c.Read(m)) return;
    if (!c.Write(1, internal::apitest::WelcomeJSON())) return;
    while (c.Read(m)) {
      if (!c.Write(1, Reply(m))) return;
    }
  }};
  std::shared_ptr<apiclient::ControlClient> control;
  std::string payload = Payload();

  RawControlBench() {
    auto client = *apiclient::NewConfig({.HTTPClient = apiclient::UnixSocketHTTPClient(srv.SocketPath())});
    control = *client.Control({});
  }
};

RawControlBench& RawControl() {
  static RawControlBench* b = new RawControlBench;
  return *b;
}

// Echo calls of one payload, against whichever server the control client reaches.
void invokeEchoes(benchmark::State& state, apiclient::ControlClient& control, const std::string& payload) {
  for (auto _ : state) {
    auto r = control.InvokeRaw({}, "bench.echo", payload);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InvokeRaw(benchmark::State& state) {
  auto& b = RawControl();
  invokeEchoes(state, *b.control, b.payload);
}
BENCHMARK(BM_InvokeRaw)->UseRealTime();
BENCHMARK(BM_InvokeRaw)->Threads(8)->UseRealTime();

struct ControlBench {
  Server srv;
  std::shared_ptr<apiclient::ControlClient> control;
  std::string payload = Payload();

  ControlBench() {
    srv.OnControl([](Peer& p) {
      if (!p.Read()) return;
      (void)p.WriteText(internal::apitest::WelcomeJSON());
      std::string pad;
      for (;;) {
        auto m = p.Read();
        if (!m) return;
        size_t at = m->data.find("\"id\":\"") + 6;
        std::string_view id(m->data.data() + at, m->data.find('"', at) - at);
        std::string reply = fmt::format(R"({{"type":"response","id":"{}","payload":")", id);
        reply.append(kMsg - reply.size() - 2, 'r');
        reply += "\"}";
        if (p.WriteText(reply)) return;
      }
    });
    auto client = *apiclient::NewConfig({.HTTPClient = apiclient::UnixSocketHTTPClient(srv.SocketPath())});
    control = *client.Control({});
  }
};

ControlBench& Control() {
  static ControlBench* b = new ControlBench;
  return *b;
}

void BM_InvokeRaw_TestServer(benchmark::State& state) {
  auto& b = Control();
  invokeEchoes(state, *b.control, b.payload);
}
BENCHMARK(BM_InvokeRaw_TestServer)->UseRealTime();

// One echo connection per benchmark thread.
void BM_UnixEcho(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[kMsg];
    for (;;) {
      size_t got = 0;
      while (got < kMsg) {
        ssize_t n = ::read(fd, buf + got, kMsg - got);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (::write(fd, buf, kMsg) != ssize_t(kMsg)) return;
    }
  });
  char msg[kMsg], back[kMsg];
  std::memset(msg, 'e', kMsg);
  for (auto _ : state) {
    if (::write(sv[0], msg, kMsg) != ssize_t(kMsg)) break;
    size_t got = 0;
    while (got < kMsg) {
      ssize_t n = ::read(sv[0], back + got, kMsg - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    benchmark::DoNotOptimize(back);
  }
  ::shutdown(sv[0], SHUT_RDWR);
  ::close(sv[0]);
  echo.join();
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnixEcho)->UseRealTime();
BENCHMARK(BM_UnixEcho)->Threads(8)->UseRealTime();

constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kPiece = 64 << 10;

struct DataBench {
  internal::apitest::Options opts;
  std::unique_ptr<Server> srv;
  apiclient::Client client;
  DataBench() {
    opts.Deflate = false;
    // One frame per message: Beast's default of 4 KiB frames would make the
    // fake server's writer and the frame parsing what is measured.
    opts.AutoFragment = false;
    srv = std::make_unique<Server>(opts);
    srv->OnData([](Peer& p) {
      if (!p.Read()) return;
      std::vector<uint8_t> w;
      sdk::apitypes::data::Secret::Bytes tok{};
      (void)sdk::apitypes::data::Welcome{sdk::apitypes::data::Secret(tok), 60000, 1}.Append(w);
      (void)p.WriteBinary(std::string_view(reinterpret_cast<const char*>(w.data()), w.size()));
      std::string piece(kPiece, 'd');
      for (size_t sent = 0; sent < kTotal; sent += kPiece) {
        if (p.WriteBinary(piece)) return;
      }
      (void)p.WriteBinary("");
      (void)p.Close(1000, "");
    });
    client = *apiclient::NewConfig({.HTTPClient = apiclient::UnixSocketHTTPClient(srv->SocketPath())});
  }
};

struct RawDataBench {
  RawServer srv{[](RawConn& c) {
    if (!c.Upgrade("jov.data.bytes.v1")) return;
    std::string m;
    if (!c.Read(m)) return;
    std::vector<uint8_t> w;
    sdk::apitypes::data::Secret::Bytes tok{};
    (void)sdk::apitypes::data::Welcome{sdk::apitypes::data::Secret(tok), 60000, 1}.Append(w);
    if (!c.Write(2, std::string_view(reinterpret_cast<const char*>(w.data()), w.size()))) return;
    std::string piece(kPiece, 'd');
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      if (!c.Write(2, piece)) return;
    }
    (void)c.Write(2, "");
    (void)c.Write(8, std::string_view("\x03\xe8", 2));
    while (c.Read(m)) {
    }
  }};
  apiclient::Client client;
  RawDataBench() {
    client = *apiclient::NewConfig({.HTTPClient = apiclient::UnixSocketHTTPClient(srv.SocketPath())});
  }
};

void readStream(benchmark::State& state, apiclient::Client& client) {
  std::vector<char> buf(kPiece);
  for (auto _ : state) {
    auto conn = apiclient::DataHello({}, client, "jov.data.bytes.v1", {});
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    size_t total = 0;
    base::Error end;
    for (;;) {
      auto r = (*conn)->Read(buf);
      total += r.n;
      if (r.err) {
        end = r.err;
        break;
      }
    }
    if (total != kTotal || end != base::ErrEOF) {
      state.SkipWithError(fmt::format("short stream: {} of {} bytes: {}", total, kTotal, end).c_str());
      break;
    }
    (void)(*conn)->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_DataConnRead(benchmark::State& state) {
  static RawDataBench* b = new RawDataBench;
  readStream(state, b->client);
}
BENCHMARK(BM_DataConnRead)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DataConnRead_TestServer(benchmark::State& state) {
  static DataBench* b = new DataBench;
  readStream(state, b->client);
}
BENCHMARK(BM_DataConnRead_TestServer)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);


void BM_UnixCopy(benchmark::State& state) {
  std::vector<char> buf(kPiece);
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    std::thread writer([fd = sv[1]] {
      std::string piece(kPiece, 'd');
      for (size_t sent = 0; sent < kTotal; sent += kPiece) {
        size_t off = 0;
        while (off < kPiece) {
          ssize_t n = ::write(fd, piece.data() + off, kPiece - off);
          if (n <= 0) return;
          off += size_t(n);
        }
      }
      ::close(fd);
    });
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(sv[0], buf.data(), buf.size());
      if (n <= 0) break;
      total += size_t(n);
    }
    writer.join();
    ::close(sv[0]);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_UnixCopy)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
