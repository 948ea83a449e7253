#include "internal/pairing/relay/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/io/deadline.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "internal/pairing/relay/link.h"
#include "internal/pairing/relay/noise.h"
#include "internal/pairing/relay/tls.h"
#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/tunnel/address/address.h"
#include "internal/wsconn/wsconn.h"

namespace internal::pairing::relay {
namespace {

using namespace std::chrono_literals;

template <class F>
bool waitFor(F&& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads until the end of the stream or limit; the bytes read, and whether
// the end came.
std::pair<std::string, bool> readToEnd(int fd, std::chrono::milliseconds limit = 20s, size_t want = SIZE_MAX) {
  std::string out;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return {out, false};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {out, true};
    out.append(buf, size_t(n));
  }
  return {out, false};
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void echo(Conn c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.Fd.get(), buf, sizeof buf);
    if (n <= 0) return;
    if (!writeAll(c.Fd.get(), std::string_view(buf, size_t(n)))) return;
  }
}

class RelayTest : public ::testing::Test {
 protected:
  // SIGPIPE keeps its default action here: a peer that goes away while
  // the tunnel writes to it must not end the process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_DFL); }
  // Handlers are the caller's tasks, which a closed server end does not
  // wait for; they see their descriptors end and must be done before the
  // counters they touch go.
  void TearDown() override { EXPECT_TRUE(waitFor([&] { return handled == handlersDone; })); }

  relaytest::Relay relay{7};
  key::NodePrivate serverKey = key::NodePrivate::Generate();
  key::PresharedKey psk = key::PresharedKey::Generate();
  std::atomic<int> asked{0}, handled{0}, handlersDone{0};
  std::atomic<bool> allow{true};
  std::mutex logMu;
  std::vector<std::string> logs;

  tunnel::Address address() const {
    tunnel::Address a;
    a.ServerKey = serverKey.Public();
    a.DiscoveryKey = DiscoveryKey(serverKey);
    a.Relays = {relay.ID()};
    AddressKeys::SetPresharedKey(a, psk);
    return a;
  }

  ServerConfig config(Handler h = echo) {
    ServerConfig cfg;
    cfg.NodeKey = serverKey;
    cfg.PresharedKey = psk;
    cfg.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    cfg.Region = relay.Region();
    cfg.AllowDevice = [this](const key::NodePublic&) {
      ++asked;
      return allow.load();
    };
    cfg.TCPPorts = {80, 81};
    cfg.HandlerFor = [this, h](uint16_t port) -> Handler {
      if (port != 80) return {};
      return [this, h](Conn c) {
        ++handled;
        h(std::move(c));
        ++handlersDone;
      };
    };
    return cfg;
  }

  std::unique_ptr<Server> start(Handler h = echo) {
    auto s = std::make_unique<Server>(config(std::move(h)));
    auto ctx = base::WithTimeout(base::Background(), 20s);
    base::Error err = s->Start(ctx.ctx);
    EXPECT_FALSE(err) << err.message();
    return s;
  }

  base::Result<base::Fd> dial(const tunnel::Address& a, uint16_t port = 80,
                              key::NodePrivate device = key::NodePrivate::Generate()) {
    auto ctx = base::WithTimeout(base::Background(), 20s);
    return Dial(ctx.ctx, relay.Region(), a, device, port);
  }

  bool logged(std::string_view part) {
    std::lock_guard lock(logMu);
    for (auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(RelayTest, DialToAnUnregisteredKeyFails) {
  auto got = dial(address());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "relay 7 could not reach the server: no server is registered under this key");
  EXPECT_EQ(relay.Dials(), 1);
  EXPECT_EQ(relay.Splices(), 0);
}

TEST_F(RelayTest, EchoesOneMebibyteThroughAHandler) {
  auto srv = start();
  auto fd = dial(address());
  ASSERT_TRUE(fd) << fd.error().message();
  std::string data(1 << 20, '\0');
  std::mt19937_64 rng(1);
  for (char& c : data) c = char(rng());
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(fd->get(), data));
    ::shutdown(fd->get(), SHUT_WR);
  });
  auto [got, ended] = readToEnd(fd->get());
  writer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(waitFor([&] { return handlersDone == 1; }));
  EXPECT_EQ(relay.Splices(), 1);
  srv->Close();
}

// A Stream is Dial's connection used on the device's own threads: the same
// bytes both ways, writes larger than one message split, the half close
// ending the server's side and the server's end reaching a waiting read.
TEST_F(RelayTest, AStreamCarriesWhatDialCarries) {
  auto srv = start();
  auto ctx = base::WithTimeout(base::Background(), 20s);
  auto s = DialStream(ctx.ctx, relay.Region(), address(), key::NodePrivate::Generate(), 80);
  ASSERT_TRUE(s) << s.error().message();
  std::string data(3 * kMaxPlaintext + 17, '\0');
  std::mt19937_64 rng(2);
  for (char& c : data) c = char(rng());
  std::thread writer([&] {
    EXPECT_FALSE((*s)->Write(data).err);
    EXPECT_FALSE((*s)->CloseWrite());
  });
  std::string got;
  char buf[1000];  // smaller than a message: the rest waits for the next read
  base::IOResult r;
  while ((r = (*s)->Read(buf)).n > 0) got.append(buf, r.n);
  writer.join();
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  EXPECT_TRUE(waitFor([&] { return handlersDone == 1; }));

  auto open = DialStream(ctx.ctx, relay.Region(), address(), key::NodePrivate::Generate(), 80);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_FALSE((*open)->Write("x").err);
  ASSERT_EQ((*open)->Read(buf).n, 1u);
  std::thread closer([&] { srv->Close(); });
  r = (*open)->Read(buf);
  closer.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
}

// The server end's bridges share one I/O loop: a handler that takes in
// nothing fills its own socket and holds up only its own device.
TEST_F(RelayTest, AHandlerThatReadsNothingHoldsUpOnlyItsOwnConnection) {
  base::Signal release;
  std::atomic<int> conns{0};
  std::atomic<int64_t> received{0};
  auto srv = start([&](Conn c) {
    if (++conns > 1) return echo(std::move(c));
    release.Wait();
    char buf[65536];
    for (ssize_t n; (n = ::read(c.Fd.get(), buf, sizeof buf)) > 0;) received += n;
  });
  auto stalled = dial(address());
  ASSERT_TRUE(stalled);
  const std::string chunk(1 << 20, 's');
  std::thread writer([&] {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(writeAll(stalled->get(), chunk));
    ::shutdown(stalled->get(), SHUT_WR);
  });
  auto other = dial(address());
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writeAll(other->get(), "ping"));
    EXPECT_EQ(readToEnd(other->get(), 20s, 4).first, "ping");
  }
  release.Close();
  writer.join();
  EXPECT_TRUE(waitFor([&] { return received == 8 * int64_t(chunk.size()); })) << received;
  srv->Close();
}

TEST_F(RelayTest, NoHandlerSeesADeviceWithoutTheAddressOrAdmission) {
  auto srv = start();

  allow = false;
  auto refused = dial(address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the server refused the tunnel connection");
  EXPECT_EQ(asked, 1);
  allow = true;

  tunnel::Address wrongPSK = address();
  AddressKeys::SetPresharedKey(wrongPSK, key::PresharedKey::Generate());
  auto bad = dial(wrongPSK);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the server's answer does not authenticate (the address's keys do not match the server's)");

  // The server key of another node: the first message does not
  // authenticate, so the admission test is not asked.
  int before = asked;
  tunnel::Address wrongServer = address();
  wrongServer.ServerKey = key::NodePrivate::Generate().Public();
  EXPECT_FALSE(dial(wrongServer));
  EXPECT_EQ(asked, before);

  // A port nobody serves: the tunnel opens and then ends.
  auto odd = dial(address(), 82);
  ASSERT_TRUE(odd);
  auto [got, ended] = readToEnd(odd->get());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got.empty());
  auto port81 = dial(address(), 81);  // served, but this chooser gives no handler
  ASSERT_TRUE(port81);
  EXPECT_TRUE(readToEnd(port81->get()).second);

  EXPECT_EQ(handled, 0);
  srv->Close();
}

// A device that speaks the protocol by hand, to change bytes a real one
// never would.
struct RawDevice {
  std::shared_ptr<TLSConn> link;
  explicit RawDevice(const Region& region, const key::DiscoPublic& disco) {
    auto ctx = base::WithTimeout(base::Background(), 20s);
    auto l = openLink(ctx.ctx, region);
    EXPECT_TRUE(l);
    if (!l) return;
    link = l->conn;
    EXPECT_FALSE(writeFrame(*link, FrameType::Dial, crypto::View(disco.Raw32())));
    auto f = readControlFrame(*link);
    EXPECT_TRUE(f && f->type == FrameType::Spliced);
  }
  void send(std::string_view msg) {
    std::string out;
    AppendMessage(out, msg);
    (void)link->Write(out);
  }
  // True when the server end closed the link (within the limit).
  bool closedByServer() {
    link->SetReadDeadline(TLSConn::Clock::now() + 20s);
    char buf[256];
    for (;;) {
      auto r = link->Read(buf);
      if (r.err) return base::Is(r.err, base::ErrEOF);
    }
  }
};

TEST_F(RelayTest, ChangedHandshakeBytesCloseTheConnectionBeforeAnyHandler) {
  auto srv = start();
  tunnel::Address a = address();
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    key::NodePrivate device = key::NodePrivate::Generate();
    Handshake hs = Handshake::Initiator(device, a.ServerKey, psk);
    std::string m1 = *hs.WriteMessage1();
    RawDevice d(relay.Region(), a.DiscoveryKey);
    ASSERT_TRUE(d.link);
    bool inFirst = seed % 2 == 1;
    if (inFirst) {
      size_t at = rng() % m1.size();
      m1[at] = char(m1[at] ^ (1 + rng() % 255));
      int before = asked;
      d.send(m1);
      EXPECT_TRUE(d.closedByServer());
      EXPECT_EQ(asked, before);
    } else {
      d.send(m1);
      std::string m2;
      ASSERT_FALSE(ReadMessage(*d.link, m2));
      ASSERT_TRUE(hs.ReadMessage2(m2));
      Transport t = hs.Split();
      std::string ct;
      ASSERT_FALSE(t.Seal(std::string("\x00\x50", 2), ct));
      size_t at = rng() % ct.size();
      ct[at] = char(ct[at] ^ (1 + rng() % 255));
      d.send(ct);
      EXPECT_TRUE(d.closedByServer());
    }
  }
  EXPECT_EQ(handled, 0);
  srv->Close();
}

TEST_F(RelayTest, AHandshakeThatStallsIsClosedAfterItsTime) {
  auto srv = start();
  RawDevice d(relay.Region(), address().DiscoveryKey);
  ASSERT_TRUE(d.link);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(d.closedByServer());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kHandshakeTimeout - 1s);
  auto fd = dial(address());  // the stalled one left no slot taken
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(asked, 1);
  srv->Close();
}

TEST_F(RelayTest, ADeadSpareLinkIsReplacedForTheSameDevice) {
  auto srv = start();
  ASSERT_TRUE(waitFor([&] { return relay.IdleLinks() == 1; }));  // the spare
  relay.DropIdleLinks();
  auto fd = dial(address());
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(writeAll(fd->get(), "spare"));
  EXPECT_EQ(readToEnd(fd->get(), 20s, 5).first, "spare");
  // A live spare is used and replaced.
  ASSERT_TRUE(waitFor([&] { return relay.IdleLinks() == 1; }));
  auto again = dial(address());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(waitFor([&] { return relay.IdleLinks() == 1; }));
  srv->Close();
}

TEST_F(RelayTest, ARestartedRelayIsRegisteredAgain) {
  auto srv = start();
  ASSERT_TRUE(relay.Registered(DiscoveryKey(serverKey)));
  relay.Stop();
  ASSERT_FALSE(relay.Restart());
  EXPECT_TRUE(waitFor([&] { return srv->Registrations() == 2; }));
  EXPECT_TRUE(relay.Registered(DiscoveryKey(serverKey)));
  auto fd = dial(address());
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(writeAll(fd->get(), "ping"));
  EXPECT_EQ(readToEnd(fd->get(), 20s, 4).first, "ping");
  EXPECT_TRUE(logged("relay: lost the registration at relay 7"));
  srv->Close();
}

TEST_F(RelayTest, DisconnectDeviceClosesOnlyThatDevicesConnections) {
  auto srv = start();
  key::NodePrivate a = key::NodePrivate::Generate(), b = key::NodePrivate::Generate();
  auto fa1 = dial(address(), 80, a), fa2 = dial(address(), 80, a), fb = dial(address(), 80, b);
  ASSERT_TRUE(fa1 && fa2 && fb);
  for (auto* fd : {&*fa1, &*fa2, &*fb}) {
    ASSERT_TRUE(writeAll(fd->get(), "x"));
    ASSERT_EQ(readToEnd(fd->get(), 20s, 1).first, "x");
  }
  EXPECT_TRUE(srv->DisconnectDevice(a.Public()));
  EXPECT_TRUE(readToEnd(fa1->get()).second);
  EXPECT_TRUE(readToEnd(fa2->get()).second);
  ASSERT_TRUE(writeAll(fb->get(), "still here"));
  EXPECT_EQ(readToEnd(fb->get(), 20s, 10).first, "still here");
  EXPECT_FALSE(srv->DisconnectDevice(key::NodePrivate::Generate().Public()));
  EXPECT_TRUE(waitFor([&] { return handlersDone == 2; }));
  srv->Close();
  EXPECT_TRUE(readToEnd(fb->get()).second);
  EXPECT_TRUE(waitFor([&] { return handlersDone == 3; }));
}

// A WebSocket connection over a tunnel connection writes a frame of its own
// as the handler here does: whole through the bridge's sink when the sink
// takes it, else to the socket. Whether the sink took it.
bool putFrame(wsconn::FrameSink& sink, int fd, std::string_view frame) {
  size_t head = std::min<size_t>(frame.size(), 10);
  if (sink.TakeFrame(frame.substr(0, head), frame.substr(head))) return true;
  EXPECT_TRUE(writeAll(fd, frame));
  return false;
}

std::string randomChunk(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n & ~size_t(7); i < n; ++i) s[i] = char(rng());
  return s;
}

// The device's side of a Stream, read to its end.
std::pair<std::string, base::Error> readStream(Stream& s) {
  std::string got;
  std::vector<char> buf(1 << 16);
  base::IOResult r;
  while ((r = s.Read(buf)).n > 0) got.append(buf.data(), r.n);
  return {got, r.err};
}

// Frames through the sink and bytes written to the socket meanwhile, each
// right after the other, reach the device in the order written: the sink
// takes nothing while the socket holds bytes the loop has not sent.
TEST_F(RelayTest, FramesThroughTheSinkKeepTheirPlaceAmongSocketWrites) {
  std::string sent;
  std::atomic<int> sunk{0}, socketed{0};
  auto srv = start([&](Conn c) {
    auto sink = c.End->Sink();
    ASSERT_TRUE(sink);
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) {
      std::string chunk = randomChunk(rng, 1 + rng() % 20000);
      if (rng() % 3 == 0) {
        EXPECT_TRUE(writeAll(c.Fd.get(), chunk));
        ++socketed;
      } else if (putFrame(*sink, c.Fd.get(), chunk)) {
        ++sunk;
      } else {
        ++socketed;
      }
      sent += chunk;
    }
    ::shutdown(c.Fd.get(), SHUT_WR);
  });
  auto ctx = base::WithTimeout(base::Background(), 20s);
  auto s = DialStream(ctx.ctx, relay.Region(), address(), key::NodePrivate::Generate(), 80);
  ASSERT_TRUE(s) << s.error().message();
  auto [got, err] = readStream(**s);
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
  ASSERT_TRUE(waitFor([&] { return handlersDone == 1; }));
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_GT(sunk, 0);
  EXPECT_GT(socketed, 1000);
  srv->Close();
}

// A device that stops reading fills TLS: the sink leaves the frame TLS
// could not take to the loop and refuses the next, so the writer never
// waits for the device; what was written reaches it, once, when it reads.
TEST_F(RelayTest, ADeviceThatStopsReadingHoldsUpNoWriterOfTheSink) {
  std::string sent;
  std::atomic<bool> refused{false};
  base::Signal written;
  auto srv = start([&](Conn c) {
    auto sink = c.End->Sink();
    ASSERT_TRUE(sink);
    std::mt19937_64 rng(4);
    while (sent.size() < (size_t(1) << 30)) {
      std::string frame = randomChunk(rng, 16 << 10);
      if (!sink->TakeFrame({}, frame)) {
        EXPECT_TRUE(writeAll(c.Fd.get(), frame));  // fits in the socket
        sent += frame;
        refused = true;
        break;
      }
      sent += frame;
    }
    // Whatever is written now keeps its place behind the frame left to
    // the loop.
    for (int i = 0; i < 20; ++i) {
      std::string frame = randomChunk(rng, 1 + rng() % 1000);
      putFrame(*sink, c.Fd.get(), frame);
      sent += frame;
    }
    written.Close();
  });
  auto ctx = base::WithTimeout(base::Background(), 60s);
  auto s = DialStream(ctx.ctx, relay.Region(), address(), key::NodePrivate::Generate(), 80);
  ASSERT_TRUE(s) << s.error().message();
  bool done = written.WaitFor(20s);
  EXPECT_TRUE(done) << "a write waited for the device";
  std::string got;
  std::vector<char> buf(1 << 16);
  while (!done) {  // a writer that waits gets through once the device reads
    auto r = (*s)->Read(buf);
    if (r.n == 0) break;
    got.append(buf.data(), r.n);
    done = written.WaitFor(0s);
  }
  EXPECT_TRUE(refused);
  auto [rest, err] = readStream(**s);
  got += rest;
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  srv->Close();
}

// However a connection ends while its handler writes through the sink and
// the socket, the writes fail and the handler returns; the sink it still
// holds refuses everything once the bridge is gone.
TEST_F(RelayTest, AConnectionThatEndsUnderWritesThroughTheSinkEndsThem) {
  struct Case {
    const char* name;
    std::function<void(Server&, Stream&, const key::NodePublic&)> end;
  };
  const Case cases[] = {
      {"the device closes", [](Server&, Stream& s, const key::NodePublic&) { s.Close(); }},
      {"the server end drops the device",
       [](Server& srv, Stream&, const key::NodePublic& d) { EXPECT_TRUE(srv.DisconnectDevice(d)); }},
      {"the server end closes", [](Server& srv, Stream&, const key::NodePublic&) { srv.Close(); }},
      {"the relay drops every link", [this](Server&, Stream&, const key::NodePublic&) { relay.DropLinks(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<wsconn::FrameSink> kept;
    std::atomic<int64_t> sunk{0};
    base::Signal ended;
    int before = handlersDone;
    auto srv = start([&](Conn c) {
      kept = c.End->Sink();
      ASSERT_TRUE(kept);
      std::mt19937_64 rng(5);
      for (;;) {
        std::string frame = randomChunk(rng, 1 + rng() % 4000);
        size_t head = std::min<size_t>(frame.size(), 10);
        if (kept->TakeFrame(frame.substr(0, head), frame.substr(head))) {
          ++sunk;
        } else if (!writeAll(c.Fd.get(), frame)) {
          break;
        }
      }
      ended.Close();
    });
    auto ctx = base::WithTimeout(base::Background(), 20s);
    key::NodePrivate device = key::NodePrivate::Generate();
    auto s = DialStream(ctx.ctx, relay.Region(), address(), device, 80);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<char> buf(1 << 16);
    int64_t got = 0;
    while (got < (4 << 20)) {
      auto r = (*s)->Read(buf);
      ASSERT_GT(r.n, 0u) << r.err.message();
      got += int64_t(r.n);
    }
    EXPECT_GT(sunk, 0);
    tc.end(*srv, **s, device.Public());
    EXPECT_TRUE(ended.WaitFor(20s));
    EXPECT_TRUE(waitFor([&] { return handlersDone == before + 1; }));
    (*s)->Close();
    srv->Close();
    EXPECT_TRUE(waitFor([&] { return !kept->TakeFrame("x", "y"); }));
    kept.reset();
  }
}

// Tasks of the pool busy now.
int64_t busyTasks() {
  auto st = base::GetTaskPoolStats();
  return st.threads - st.idle;
}

TEST_F(RelayTest, RelayDroppingEverySocketMidTransferEndsBothSidesPromptly) {
  int64_t busyBefore = busyTasks();
  base::Signal handlerEnded;
  std::atomic<int64_t> received{0};
  auto srv = start([&](Conn c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(c.Fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      received += n;
    }
    handlerEnded.Close();
  });
  auto fd = dial(address());
  ASSERT_TRUE(fd);
  std::atomic<bool> writerFailed{false};
  std::thread writer([&] {
    std::string chunk(65536, 'd');
    while (writeAll(fd->get(), chunk)) {
    }
    writerFailed = true;
  });
  ASSERT_TRUE(waitFor([&] { return received > (1 << 20); }));
  auto dropped = std::chrono::steady_clock::now();
  relay.DropLinks();
  EXPECT_TRUE(handlerEnded.WaitFor(20s));
  EXPECT_TRUE(waitFor([&] { return writerFailed.load(); }));
  writer.join();
  EXPECT_TRUE(readToEnd(fd->get()).second);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 10s);
  // The registration comes back by itself.
  EXPECT_TRUE(waitFor([&] { return srv->Registrations() == 2; }));
  srv->Close();
  fd->Reset();
  // No task of the device, the server end or the relay is left behind.
  EXPECT_TRUE(waitFor([&] { return busyTasks() <= busyBefore; })) << busyTasks() << " > " << busyBefore;
}

TEST_F(RelayTest, RefusedRegistrationFailsStart) {
  relay.SetRefuse("closed for maintenance");
  Server srv(config());
  auto ctx = base::WithTimeout(base::Background(), 20s);
  base::Error err = srv.Start(ctx.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "relay 7 refused the registration: closed for maintenance");
  srv.Close();
}

TEST_F(RelayTest, ANewerRegistrationReplacesTheOlder) {
  auto first = start();
  std::vector<std::string> secondLogs;
  auto second = start();
  EXPECT_TRUE(waitFor([&] { return logged("a newer registration of this key replaced it"); }));
  EXPECT_EQ(relay.Registrations(), 2);
  EXPECT_TRUE(relay.Registered(DiscoveryKey(serverKey)));
  first->Close();
  second->Close();
}

TEST_F(RelayTest, ASilentRelayIsGivenUp) {
  ServerConfig cfg = config();
  cfg.KeepAlive = 1h;  // no pings, so nothing comes back
  cfg.DeadAfter = 300ms;
  Server srv(std::move(cfg));
  auto ctx = base::WithTimeout(base::Background(), 20s);
  ASSERT_FALSE(srv.Start(ctx.ctx));
  EXPECT_TRUE(waitFor([&] { return logged("the relay has been silent too long"); }));
  srv.Close();
}

TEST(RelayProbeTest, ProbeAndNearestTellFastSlowAndStoppedRelaysApart) {
  relaytest::Relay fast(1), slow(2), stopped(3);
  slow.SetDelay(400ms);
  stopped.Stop();
  auto ctx = base::Background();

  EXPECT_FALSE(Probe(ctx, fast.Region(), 20s));
  EXPECT_EQ(fast.Registrations(), 1);
  EXPECT_TRUE(base::Is(Probe(ctx, slow.Region(), 200ms), base::ErrDeadlineExceeded));
  base::Error err = Probe(ctx, stopped.Region(), 20s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connecting to 127.0.0.1"), std::string::npos) << err.message();

  auto near = Nearest(ctx, {slow.Region(), fast.Region(), stopped.Region()}, 10s);
  ASSERT_TRUE(near) << near.error().message();
  EXPECT_EQ(*near, 1);

  relaytest::Relay gone(4);
  gone.Stop();
  auto none = Nearest(ctx, {stopped.Region(), gone.Region()}, 10s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("no relay answered: ")) << none.error().message();
}

// A connected pair of TLS streams over loopback TCP: the client trusts the
// server's certificate.
std::pair<std::shared_ptr<TLSConn>, std::shared_ptr<TLSConn>> tlsPair() {
  relaytest::Cert cert = relaytest::MakeCert();
  auto sctx = TLSConn::ServerContext(cert.CertPEM, cert.KeyPEM);
  EXPECT_TRUE(sctx);
  base::Fd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l.get(), 1), 0);
  getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::shared_ptr<TLSConn> server;
  std::thread t([&] {
    base::Fd fd(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto c = TLSConn::Accept(base::Background(), *sctx, std::move(fd));
    if (c) server = *c;
  });
  auto client = TLSConn::Dial(base::Background(), "127.0.0.1", ntohs(a.sin_port), cert.CertPEM);
  t.join();
  SSL_CTX_free(*sctx);
  EXPECT_TRUE(client) << client.error().message();
  return {client ? *client : nullptr, server};
}

TEST(TLSConnTest, ReadsWhatTLSHoldsAndWaitsOnlyForTheSocket) {
  auto [client, server] = tlsPair();
  ASSERT_TRUE(client && server);
  // Three records that reach the client in one piece: the first read takes
  // them all from the socket, the next two must come from what TLS holds.
  for (std::string_view m : {"one", "two", "three"}) ASSERT_FALSE(server->Write(m).err);
  std::this_thread::sleep_for(50ms);
  client->SetReadDeadline(TLSConn::Clock::now() + 5s);
  char buf[16];
  for (std::string_view want : {"one", "two", "three"}) {
    auto r = client->Read(buf);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string_view(buf, r.n), want);
  }
  // Nothing more: the read waits for the socket, until its deadline.
  client->SetReadDeadline(TLSConn::Clock::now() + 100ms);
  EXPECT_TRUE(base::Is(client->Read(buf).err, base::ErrIOTimeout));
  // A reader waiting for the socket is woken by Close from elsewhere.
  client->SetReadDeadline(TLSConn::Clock::time_point::max());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    client->Close();
  });
  EXPECT_TRUE(base::Is(client->Read(buf).err, base::ErrFileClosed));
  closer.join();
  // The peer sees the end.
  server->SetReadDeadline(TLSConn::Clock::now() + 5s);
  EXPECT_EQ(server->Read(buf).n, 0u);
}

TEST(RelayKeysTest, DiscoveryKeyIsAFixedFunctionOfTheNodeKey) {
  key::NodePrivate a = key::NodePrivate::Generate(), b = key::NodePrivate::Generate();
  EXPECT_EQ(DiscoveryKey(a), DiscoveryKey(key::NodePrivate::FromRaw32(a.Raw32())));
  EXPECT_FALSE(DiscoveryKey(a) == DiscoveryKey(b));
  // Relays see only discovery keys: one is not the node's public key.
  EXPECT_FALSE(DiscoveryKey(a).Raw32() == a.Public().Raw32());
}

TEST(RelayListServerTest, ServesTheDocumentWithAnETag) {
  relaytest::ListServer ls;
  ls.SetDocument(R"({"relays":[]})");
  auto ctx = base::WithTimeout(base::Background(), 20s);
  auto get = [&](std::string extra) {
    auto c = TLSConn::Dial(ctx.ctx, "127.0.0.1", std::stoi(ls.URL().substr(18)), ls.RootsPEM());
    EXPECT_TRUE(c);
    EXPECT_FALSE((*c)->Write("GET /relays HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n").err);
    std::string out;
    char buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      out.append(buf, r.n);
      if (r.err) break;
    }
    return out;
  };
  std::string first = get("");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
  EXPECT_TRUE(first.ends_with(R"({"relays":[]})"));
  size_t at = first.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  std::string etag = first.substr(at + 6, first.find("\r\n", at) - at - 6);
  EXPECT_TRUE(get("If-None-Match: " + etag + "\r\n").starts_with("HTTP/1.1 304"));
  EXPECT_EQ(ls.Requests(), 2);
  EXPECT_EQ(ls.NotModified(), 1);
}

}  // namespace
}  // namespace internal::pairing::relay
