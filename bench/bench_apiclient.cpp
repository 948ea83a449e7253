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
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

// A request whose encoding is exactly 300 bytes, and a 300-byte reply.
std::string Payload() {
  std::string probe = R"({"type":"request","id":"control-1000000","method":"bench.echo","payload":""})";
  return "\"" + std::string(kMsg - probe.size(), 'p') + "\"";
}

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

void BM_InvokeRaw(benchmark::State& state) {
  auto& b = Control();
  for (auto _ : state) {
    auto r = b.control->InvokeRaw({}, "bench.echo", b.payload);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvokeRaw)->UseRealTime();
BENCHMARK(BM_InvokeRaw)->Threads(8)->UseRealTime();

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

void BM_DataConnRead(benchmark::State& state) {
  static DataBench* b = new DataBench;
  std::vector<char> buf(kPiece);
  for (auto _ : state) {
    auto conn = apiclient::DataHello({}, b->client, "jov.data.bytes.v1", {});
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
BENCHMARK(BM_DataConnRead)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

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
