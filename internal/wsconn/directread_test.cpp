// Reads on the owner's thread (Conn::ReadDirect) against a raw server that
// writes frames as the test lays them out: every message arrives once and
// in order whichever side reads it, control frames and odd frames go back
// to the strand, and pings, closes and drops reach an owner that holds the
// reading, whether it waits in ReadDirect or is away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/sync/chan.h"
#include "internal/wsconn/frames.h"
#include "internal/wsconn/test_peer.h"
#include "internal/wsconn/wsconn.h"

namespace internal::wsconn {
namespace {

using namespace std::chrono_literals;

std::string directPattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 11 + size_t(seed)) % 26);
  return s;
}

// A raw server on one end of a socket pair and the dialled connection on
// the other; what the connection sends is read back frame by frame.
struct DirectPeer {
  base::Fd raw;
  std::shared_ptr<Conn> conn;
  std::string in;

  explicit DirectPeer(int64_t limit = 1 << 20) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    raw = base::Fd(sv[1]);
    std::thread server([fd = sv[1]] {
      std::string key = testpeer::ReadUpgradeKey(fd);
      if (key.empty()) return;
      testpeer::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + testpeer::AcceptKey(key) + "\r\n\r\n");
    });
    auto c = Dial({}, base::Fd(sv[0]), {.Host = "h", .Deflate = false, .ReadLimit = limit});
    server.join();
    EXPECT_TRUE(c) << c.error().message();
    if (c) conn = *c;
  }

  void send(std::string_view b) { testpeer::SendAll(raw.get(), b); }

  // The next frame the connection sent: opcode and unmasked payload; -1 at the end.
  std::pair<int, std::string> next(std::chrono::milliseconds wait = 5000ms) {
    for (;;) {
      if (auto f = testpeer::TakeFrame(in)) return {f->first.opcode, std::move(f->second)};
      pollfd pf{raw.get(), POLLIN, 0};
      if (::poll(&pf, 1, int(wait.count())) <= 0) return {-1, ""};
      char tmp[65536];
      ssize_t n = ::recv(raw.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return {-1, ""};
      in.append(tmp, size_t(n));
    }
  }
};

// What an owner sees: a message, the reading moving to it, or the end.
struct DirectGrant {};
using DirectEvent = std::variant<Message, DirectGrant, base::Error>;

// The owner's side as the client library has it: messages through Push
// until the reading is granted, then ReadDirect until it gives nullopt,
// then asking again.
struct DirectOwner {
  std::shared_ptr<Conn> conn;
  base::Chan<DirectEvent> events{8192};
  size_t bufSize;
  int grants = 0;  // how often the reading moved to the owner

  DirectOwner(std::shared_ptr<Conn> c, size_t buf) : conn(std::move(c)), bufSize(buf) {
    conn->Push([ev = events](base::Result<Message> m) {
      if (m) {
        (void)ev.TrySend(DirectEvent(std::move(*m)));
      } else {
        (void)ev.TrySend(DirectEvent(m.error()));
      }
      return true;
    });
    ask();
  }

  void ask() {
    conn->RequestDirectRead([ev = events] { (void)ev.TrySend(DirectEvent(DirectGrant{})); });
  }

  // The next message whichever way it comes; an error at the end.
  base::Result<Message> read() {
    for (;;) {
      if (direct) {
        std::vector<char> buf(bufSize);
        std::string fresh;
        std::string& rest = keepRest ? kept : fresh;
        if (auto n = conn->ReadDirect(buf, rest)) {
          size_t first = std::min(*n, buf.size());
          EXPECT_EQ(rest.size(), *n - first);
          return Message{true, std::string(buf.data(), first) + rest};
        }
        direct = false;
        ask();
      }
      auto e = events.Recv(base::Background());
      if (!e) return base::Unexpected(base::New("events closed"));
      if (std::holds_alternative<DirectGrant>(*e)) {
        ++grants;
        direct = true;
        continue;
      }
      if (auto* err = std::get_if<base::Error>(&*e)) return base::Unexpected(*err);
      return std::get<Message>(std::move(*e));
    }
  }

  bool direct = false;
  // One string for the rest of every message, as the client library keeps.
  bool keepRest = false;
  std::string kept;
};

struct DirectWant {
  bool binary;
  std::string data;
};

TEST(DirectRead, EveryMessageComesOnceInOrderWhicheverSideReadsIt) {
  // Long binary runs (read on the owner's thread, mostly predicted),
  // broken by what only the strand reads.
  std::string bytes;
  std::vector<DirectWant> want;
  std::vector<size_t> ends;
  int pings = 0;
  auto data = [&](bool binary, std::string p) {
    bytes += testpeer::Frame(binary ? 0x82 : 0x81, p);
    ends.push_back(bytes.size());
    want.push_back({binary, std::move(p)});
  };
  for (int i = 0; i < 4; ++i) data(true, directPattern(65536, i));
  data(true, "x");
  data(true, directPattern(125, 1));
  data(true, directPattern(126, 2));
  bytes += testpeer::Frame(0x89, "p1");  // a ping between binary frames
  ends.push_back(bytes.size());
  ++pings;
  for (int i = 0; i < 3; ++i) data(true, directPattern(65536, 10 + i));
  data(false, "text");
  data(true, directPattern(65535, 3));
  data(true, directPattern(65536, 4));  // a wrong guess after a shorter frame
  data(true, directPattern(200000, 5));  // more than the read-ahead
  bytes += testpeer::Frame(0x02, "frag") + testpeer::Frame(0x80, "mented");
  ends.push_back(bytes.size());
  want.push_back({true, "fragmented"});
  data(true, directPattern(40000, 6));
  data(true, "");  // an empty message is the strand's
  data(true, directPattern(70000, 7));
  bytes += testpeer::Frame(0x89, "p2");
  ends.push_back(bytes.size());
  ++pings;
  data(true, "end");

  constexpr size_t kFrameByFrame = 0, kAtOnce = size_t(-1);
  struct Case {
    const char* name;
    size_t buf;    // the owner's buffer
    size_t chunk;  // the server writes this many bytes at a time
  };
  const Case cases[] = {
      {"64 KiB buffer, at once", 65536, kAtOnce},
      {"64 KiB buffer, 1000-byte pieces", 65536, 1000},
      {"64 KiB buffer, frame by frame", 65536, kFrameByFrame},
      {"1000-byte buffer, at once", 1000, kAtOnce},
      {"1000-byte buffer, 7-byte pieces", 1000, 7},
      {"1 MiB buffer, 65537-byte pieces", 1 << 20, 65537},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DirectPeer p;
    ASSERT_TRUE(p.conn);
    DirectOwner o(p.conn, tc.buf);
    std::thread server([&] {
      if (tc.chunk == kAtOnce) return p.send(bytes);
      if (tc.chunk == kFrameByFrame) {
        size_t at = 0;
        for (size_t end : ends) {
          p.send(std::string_view(bytes).substr(at, end - at));
          std::this_thread::sleep_for(1ms);
          at = end;
        }
        return;
      }
      for (size_t at = 0; at < bytes.size(); at += tc.chunk) p.send(std::string_view(bytes).substr(at, tc.chunk));
    });
    for (size_t i = 0; i < want.size(); ++i) {
      auto m = o.read();
      ASSERT_TRUE(m) << "message " << i << ": " << m.error().message();
      EXPECT_EQ(m->binary, want[i].binary) << "message " << i;
      ASSERT_EQ(m->data.size(), want[i].data.size()) << "message " << i;
      EXPECT_TRUE(m->data == want[i].data) << "message " << i;
    }
    server.join();
    // Whether the owner's second request landed mid-stream depends on how the
    // two threads were scheduled. It was posted before the owner took the
    // last message, so a message sent now is the boundary it waits for: the
    // reading must come back to the owner by the one after.
    for (int i = 0; i < 2; ++i) {
      std::string tail = directPattern(1000, 20 + i);
      p.send(testpeer::Frame(0x82, tail));
      auto m = o.read();
      ASSERT_TRUE(m) << "tail " << i << ": " << m.error().message();
      EXPECT_TRUE(m->data == tail) << "tail " << i;
    }
    EXPECT_TRUE(o.direct) << "the reading is the owner's again";
    EXPECT_GT(o.grants, 1) << "the reading moved to the owner, and again after the strand took it back";
    for (int i = 1; i <= pings; ++i) {
      auto [op, payload] = p.next();
      EXPECT_EQ(op, 10);
      EXPECT_EQ(payload, "p" + std::to_string(i));
    }
    p.conn->CloseNow();
  }
}

TEST(DirectRead, AnOwnerThatKeepsItsRestStringGetsEachMessageExactly) {
  // The rest string grows by less than double from one message to the next,
  // where the library's resize once sized it to its grown capacity: the
  // message came out long, and the next frame's bytes were taken into it.
  DirectPeer p;
  ASSERT_TRUE(p.conn);
  DirectOwner o(p.conn, 16);
  o.keepRest = true;
  std::vector<std::string> want;
  for (size_t n : {3000, 5000, 9000, 4000, 17000, 20000, 33000, 3000}) want.push_back(directPattern(n, int(n % 251)));
  std::jthread server([&] {  // joined on every way out
    for (const auto& w : want) {
      p.send(testpeer::Frame(0x82, w));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (size_t i = 0; i < want.size(); ++i) {
    auto m = o.read();
    ASSERT_TRUE(m) << "message " << i << ": " << m.error().message();
    ASSERT_EQ(m->data.size(), want[i].size()) << "message " << i;
    EXPECT_TRUE(m->data == want[i]) << "message " << i;
  }
  EXPECT_GT(o.grants, 0);
}

// The owner holds the reading; something on the strand needs it.
TEST(DirectRead, PingsClosesAndDropsReachAnOwnerThatHoldsTheReading) {
  enum class Owner { kWaiting, kAway };  // blocked in ReadDirect, or not reading at all
  enum class Act { kPing, kClose, kDrop, kDropMidFrame };
  struct Case {
    const char* name;
    Owner owner;
    Act act;
  };
  const Case cases[] = {
      {"ping, owner waiting", Owner::kWaiting, Act::kPing},
      {"ping, owner away", Owner::kAway, Act::kPing},
      {"close, owner waiting", Owner::kWaiting, Act::kClose},
      {"close, owner away", Owner::kAway, Act::kClose},
      {"drop, owner waiting", Owner::kWaiting, Act::kDrop},
      {"drop, owner away", Owner::kAway, Act::kDrop},
      {"drop inside a frame, owner waiting", Owner::kWaiting, Act::kDropMidFrame},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DirectPeer p;
    ASSERT_TRUE(p.conn);
    DirectOwner o(p.conn, 65536);
    std::string first = directPattern(65536, 1);
    p.send(testpeer::Frame(0x82, first));
    auto m = o.read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->data == first);
    ASSERT_TRUE(o.direct) << "the first message came to the owner's thread";

    // The owner either waits in ReadDirect for the next message or is away.
    base::Chan<base::Result<Message>> next(4);
    std::thread reader;
    auto startReading = [&] {
      reader = std::thread([&] { (void)next.TrySend(o.read()); });
    };
    if (tc.owner == Owner::kWaiting) {
      startReading();
      std::this_thread::sleep_for(20ms);
    }
    std::string second = directPattern(65536, 2);
    switch (tc.act) {
      case Act::kPing: {
        base::Chan<base::Error> pong(1);
        p.conn->StartPing([pong](base::Error e) { (void)pong.TrySend(std::move(e)); });
        auto [op, payload] = p.next();
        ASSERT_EQ(op, 9);
        p.send(testpeer::Frame(0x8a, payload));
        auto e = pong.Recv(base::Background());
        ASSERT_TRUE(e);
        EXPECT_FALSE(*e) << "the pong was read: " << e->message();
        // Reading goes on, in order, and moves back to the owner.
        p.send(testpeer::Frame(0x82, second));
        if (tc.owner == Owner::kAway) startReading();
        auto got = next.Recv(base::Background());
        ASSERT_TRUE(got && *got) << (got && !*got ? got->error().message() : "");
        EXPECT_TRUE((*got)->data == second);
        reader.join();
        std::string third = directPattern(65536, 3);
        p.send(testpeer::Frame(0x82, third));
        auto m3 = o.read();
        ASSERT_TRUE(m3) << m3.error().message();
        EXPECT_TRUE(m3->data == third);
        break;
      }
      case Act::kClose: {
        base::Chan<base::Error> closed(1);
        p.conn->StartClose(1000, "done", [closed](base::Error e) { (void)closed.TrySend(std::move(e)); });
        auto [op, payload] = p.next();
        ASSERT_EQ(op, 8);
        p.send(testpeer::Frame(0x88, payload));
        ::shutdown(p.raw.get(), SHUT_WR);
        auto e = closed.Recv(base::Background());
        ASSERT_TRUE(e);
        EXPECT_FALSE(*e) << e->message();
        if (tc.owner == Owner::kAway) startReading();
        auto got = next.Recv(base::Background());
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got) << "the connection ended";
        reader.join();
        break;
      }
      case Act::kDrop:
      case Act::kDropMidFrame: {
        if (tc.act == Act::kDropMidFrame) {
          p.send(testpeer::Frame(0x82, second).substr(0, 30000));
          std::this_thread::sleep_for(20ms);
        }
        auto t0 = std::chrono::steady_clock::now();
        p.conn->CloseNow();
        if (tc.owner == Owner::kAway) startReading();
        auto got = next.Recv(base::Background());
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got) << "the connection ended";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the owner's wait ended with the drop";
        reader.join();
        break;
      }
    }
    p.conn->CloseNow();
  }
}

}  // namespace
}  // namespace internal::wsconn
