// The connection's own read path against a raw peer that writes frames
// byte by byte as the test lays them out: frames split across reads, many
// in one read, control frames between data frames, frames the layer must
// answer, and a close that races a frame still arriving.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "internal/wsconn/frames.h"
#include "internal/wsconn/test_peer.h"
#include "internal/wsconn/wsconn.h"

namespace internal::wsconn {
namespace {

using namespace std::chrono_literals;

// Reads what the connection sends to the raw peer, frame by frame.
struct RawReader {
  int fd;
  std::string buf;
  uint8_t rsv = 0;  // the last frame's reserved bits (4: compressed)
  // The next frame's opcode and payload (unmasked), or opcode -1 at the end.
  std::pair<int, std::string> next(std::chrono::milliseconds wait = 5000ms) {
    for (;;) {
      if (auto f = testpeer::TakeFrame(buf)) {
        rsv = f->first.rsv;
        return {f->first.opcode, std::move(f->second)};
      }
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, int(wait.count())) <= 0) return {-1, ""};
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return {-1, ""};
      buf.append(tmp, size_t(n));
    }
  }
};

// A raw peer and the connection on the other end of the socket.
struct OwnReadPeer {
  base::Fd raw;
  std::shared_ptr<Conn> conn;
  RawReader reader{-1, {}};
  std::thread writer;  // what goes out with the handshake may wait for the connection to read
  OwnReadPeer(base::Fd fd, std::shared_ptr<Conn> c) : raw(std::move(fd)), conn(std::move(c)) {}
  OwnReadPeer(OwnReadPeer&&) = default;
  ~OwnReadPeer() {
    if (writer.joinable()) writer.join();
  }
};

// The accepting side is the connection: the raw peer is a client, whose
// frames are masked; early bytes go out with the upgrade request itself.
OwnReadPeer acceptedByConn(std::string early, AcceptOptions a) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  OwnReadPeer p{base::Fd(sv[0]), nullptr};
  std::string req =
      "GET /x HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  p.writer = std::thread([fd = sv[0], all = req + early] { testpeer::SendAll(fd, all); });
  auto c = AcceptFd(base::Fd(sv[1]), a);
  EXPECT_TRUE(c) << c.error().message();
  if (c) p.conn = *c;
  p.reader.fd = p.raw.get();
  // The 101 answer.
  for (;;) {
    size_t end = p.reader.buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      EXPECT_EQ(p.reader.buf.substr(0, 12), "HTTP/1.1 101");
      p.reader.buf.erase(0, end + 4);
      break;
    }
    char tmp[4096];
    ssize_t n = ::recv(sv[0], tmp, sizeof tmp, 0);
    if (n <= 0) break;
    p.reader.buf.append(tmp, size_t(n));
  }
  return p;
}

// The dialling side is the connection: the raw peer is the server, whose
// frames are unmasked; early bytes go out in the same write as its 101.
OwnReadPeer dialledByConn(std::string early, DialOptions d, std::chrono::milliseconds answerAfter = 0ms) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  OwnReadPeer p{base::Fd(sv[1]), nullptr};
  p.writer = std::thread([fd = sv[1], early, deflate = d.Deflate, answerAfter] {
    std::string key = testpeer::ReadUpgradeKey(fd);
    if (key.empty()) return;
    std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + testpeer::AcceptKey(key) + "\r\n" +
                      (deflate ? "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                                 "server_no_context_takeover\r\n"
                               : "") +
                      "\r\n";
    std::this_thread::sleep_for(answerAfter);
    testpeer::SendAll(fd, res + early);
  });
  auto c = Dial({}, base::Fd(sv[0]), d);
  EXPECT_TRUE(c) << c.error().message();
  if (c) p.conn = *c;
  p.reader.fd = p.raw.get();
  return p;
}

base::Chan<base::Result<Message>> ownReadCollect(Conn& c) {
  base::Chan<base::Result<Message>> ch(4096);
  c.Push([ch](base::Result<Message> m) {
    (void)ch.TrySend(std::move(m));
    return true;
  });
  return ch;
}

std::string patterned(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return s;
}

struct OwnMsg {
  bool binary;
  std::string data;
};

// A stream of frames and the messages it must give, for either side.
struct FrameStream {
  std::string bytes;
  std::vector<OwnMsg> want;
  int pings = 0;
  std::vector<size_t> ends;  // where each frame ends in bytes
};

FrameStream mixedStream(bool mask, bool large) {
  FrameStream s;
  auto data = [&](bool binary, std::string p) {
    s.bytes += testpeer::Frame(binary ? 0x82 : 0x81, p, mask);
    s.ends.push_back(s.bytes.size());
    s.want.push_back({binary, std::move(p)});
  };
  data(false, "hello");
  data(true, "");
  s.bytes += testpeer::Frame(0x89, "p1", mask);  // a ping between data frames
  s.pings++;
  data(true, patterned(125, 1));
  data(false, patterned(126, 2));
  // A text message in two fragments, then one with a ping between them.
  s.bytes += testpeer::Frame(0x01, "frag", mask) + testpeer::Frame(0x80, "mented", mask);
  s.want.push_back({false, "fragmented"});
  s.bytes += testpeer::Frame(0x02, "ab", mask) + testpeer::Frame(0x89, "p2", mask) + testpeer::Frame(0x80, "cd", mask);
  s.pings++;
  s.want.push_back({true, "abcd"});
  data(false, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac");  // UTF-8 beyond ASCII
  if (large) {
    data(true, patterned(65535, 3));
    data(true, patterned(65536, 4));
    data(true, patterned(65536, 12));  // like the one before: read straight into its message
    data(true, patterned(65536, 13));
    data(true, patterned(200000, 5));  // more than the read-ahead holds
    data(false, patterned(60000, 6));
    data(false, patterned(70000, 7));  // text beyond the read-ahead: straight into its message
    // Long text whose characters straddle every read: checked once whole.
    std::string accents;
    while (accents.size() < 150000) accents += "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ";
    data(false, accents);
  }
  data(true, "end");
  return s;
}

void expectMessages(base::Chan<base::Result<Message>>& got, const std::vector<OwnMsg>& want, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i) {
    auto m = got.Recv(base::Background());
    ASSERT_TRUE(m) << what << " message " << i;
    ASSERT_TRUE(m->has_value()) << what << " message " << i << ": " << m->error().message();
    EXPECT_EQ((*m)->binary, want[i].binary) << what << " message " << i;
    ASSERT_EQ((*m)->data.size(), want[i].data.size()) << what << " message " << i;
    EXPECT_TRUE((*m)->data == want[i].data) << what << " message " << i;
  }
}

// Frame by frame with a pause after each (so the reader waits between
// frames), and the same with each data frame's head cut after 3 bytes.
constexpr size_t kPerFrame = size_t(-1), kPerFrameHeadCut = size_t(-2);

struct OwnReadCase {
  const char* name;
  bool accepted;     // the connection accepts (the raw peer masks)
  bool early;        // the stream goes out with the handshake
  size_t chunk;      // the raw peer writes this many bytes at a time (0: all at once; kPerFrame: frame by frame)
  bool deflate;      // deflate offered and agreed
  bool large = true;  // with messages beyond the read-ahead
};

TEST(OwnRead, StreamsOfFramesComeWholeAndInOrderHoweverTheyArrive) {
  const OwnReadCase cases[] = {
      {"accept, at once", true, false, 0, false},
      {"accept, with the request", true, true, 0, false},
      {"accept, all of it with the request", true, true, 0, false, false},
      {"accept, 7-byte pieces", true, false, 7, false},
      {"accept, 4096-byte pieces", true, false, 4096, false},
      {"dial, at once", false, false, 0, false},
      {"dial, with the 101", false, true, 0, false},
      {"dial, all of it with the 101", false, true, 0, false, false},
      {"dial, 1000-byte pieces", false, false, 1000, false},
      {"dial, deflate agreed, plain frames", false, false, 0, true},
      {"accept, frame by frame", true, false, kPerFrame, false},
      {"dial, frame by frame", false, false, kPerFrame, false},
      {"accept, frame by frame, heads cut", true, false, kPerFrameHeadCut, false},
      {"dial, frame by frame, heads cut", false, false, kPerFrameHeadCut, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameStream s = mixedStream(tc.accepted, tc.large);
    std::string early = tc.early ? s.bytes : std::string();
    OwnReadPeer p = tc.accepted ? acceptedByConn(early, {.Deflate = tc.deflate, .ReadLimit = 1 << 20})
                                : dialledByConn(early, {.Host = "h", .Deflate = tc.deflate, .ReadLimit = 1 << 20});
    ASSERT_TRUE(p.conn);
    auto got = ownReadCollect(*p.conn);
    if (!tc.early) {
      if (tc.chunk == 0) {
        testpeer::SendAll(p.raw.get(), s.bytes);
      } else if (tc.chunk == kPerFrame || tc.chunk == kPerFrameHeadCut) {
        size_t at = 0;
        for (size_t end : s.ends) {
          std::string_view f = std::string_view(s.bytes).substr(at, end - at);
          if (tc.chunk == kPerFrameHeadCut && f.size() > 3) {
            testpeer::SendAll(p.raw.get(), f.substr(0, 3));
            std::this_thread::sleep_for(1ms);
            f.remove_prefix(3);
          }
          testpeer::SendAll(p.raw.get(), f);
          std::this_thread::sleep_for(1ms);
          at = end;
        }
      } else {
        for (size_t at = 0; at < s.bytes.size(); at += tc.chunk) {
          testpeer::SendAll(p.raw.get(), std::string_view(s.bytes).substr(at, tc.chunk));
        }
      }
    }
    expectMessages(got, s.want, tc.name);
    // Every ping was answered with its own payload.
    for (int i = 1; i <= s.pings; ++i) {
      auto [op, payload] = p.reader.next();
      EXPECT_EQ(op, 10);
      EXPECT_EQ(payload, "p" + std::to_string(i));
    }
    p.conn->CloseNow();
  }
}

TEST(OwnRead, AFrameSplitAtEveryOffsetComesWhole) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accept" : "dial");
    FrameStream s = mixedStream(accepted, false);
    OwnReadPeer p = accepted ? acceptedByConn({}, {.Deflate = false, .ReadLimit = 1 << 20})
                             : dialledByConn({}, {.Host = "h", .Deflate = false, .ReadLimit = 1 << 20});
    ASSERT_TRUE(p.conn);
    auto got = ownReadCollect(*p.conn);
    for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
      testpeer::SendAll(p.raw.get(), std::string_view(s.bytes).substr(0, cut));
      std::this_thread::sleep_for(1ms);  // the first part is read alone
      testpeer::SendAll(p.raw.get(), std::string_view(s.bytes).substr(cut));
      expectMessages(got, s.want, "cut at " + std::to_string(cut));
      for (int i = 1; i <= s.pings; ++i) EXPECT_EQ(p.reader.next().first, 10) << "cut at " << cut;
    }
    p.conn->CloseNow();
  }
}

// Frames the layer answers, after plain ones read before them.
TEST(OwnRead, FramesTheLayerMustAnswerEndTheConnectionAsItDoes) {
  struct Case {
    const char* name;
    bool accepted;
    std::string frame;
    int status;             // of the close frame the raw peer gets (0: none checked)
    const char* err;        // the read's final error text contains this
  };
  std::string bad = "ok \xff\xfe";
  const Case cases[] = {
      {"text that is not UTF-8 (accept)", true, testpeer::Frame(0x81, bad, true), 1007, "invalid UTF-8"},
      {"text that is not UTF-8 (dial)", false, testpeer::Frame(0x81, bad, false), 1007, "invalid UTF-8"},
      {"unmasked frame to the accepting side", true, testpeer::Frame(0x82, "abc", false), 1002, ""},
      {"masked frame to the dialling side", false, testpeer::Frame(0x82, "abc", true), 1002, ""},
      {"over the read limit", true, testpeer::Frame(0x82, std::string(5000, 'x'), true), 1009, "read limited at 4096 bytes"},
      {"reserved bits", false, testpeer::Frame(0xb2, "abc", false), 1002, ""},
      {"peer's close", true, testpeer::Frame(0x88, std::string("\x03\xe8" "bye", 5), true), 1000, "status 1000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OwnReadPeer p = tc.accepted ? acceptedByConn({}, {.Deflate = false, .ReadLimit = 4096})
                                : dialledByConn({}, {.Host = "h", .Deflate = false, .ReadLimit = 4096});
    ASSERT_TRUE(p.conn);
    auto got = ownReadCollect(*p.conn);
    std::string lead = patterned(300, 9);
    testpeer::SendAll(p.raw.get(), testpeer::Frame(0x81, lead, tc.accepted) + tc.frame);
    expectMessages(got, {{false, lead}}, tc.name);
    auto [op, payload] = p.reader.next();
    ASSERT_EQ(op, 8);
    ASSERT_GE(payload.size(), 2u);
    EXPECT_EQ(int(uint8_t(payload[0])) << 8 | uint8_t(payload[1]), tc.status);
    // The peer's end closes, so a dialling side stops waiting for it.
    ::shutdown(p.raw.get(), SHUT_WR);
    auto end = got.Recv(base::Background());
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->has_value()) << "a frame the layer must refuse was delivered";
    EXPECT_NE(end->error().message().find(tc.err), std::string::npos) << end->error().message();
    p.conn->CloseNow();
  }
}

// The accepting owner's reason goes with the 1007 close, and the check is
// as strict as the layer's: a frame cut inside a character is refused too.
// So is text longer than the read-ahead, checked once whole, and without a
// reason of the owner's it closes as the layer does, with none.
TEST(OwnRead, TextThatIsNotUTF8ClosesWithTheOwnersReason) {
  const std::string longer = patterned(100000, 8);
  struct Case {
    std::string bad;
    std::string reason;
  };
  const Case cases[] = {
      {"\xc3\x28", "protocol error"},
      {"ok \xe2\x82", "protocol error"},
      {"\xed\xa0\x80", "protocol error"},
      {longer + "\xc3\x28", "protocol error"},
      {"\xed\xa0\x80" + longer, "protocol error"},
      {longer + "ok \xe2\x82", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.bad.substr(0, 8)) + " of " + std::to_string(tc.bad.size()));
    OwnReadPeer p =
        acceptedByConn({}, {.Deflate = false, .ReadLimit = 1 << 20, .InvalidUTF8Reason = tc.reason});
    ASSERT_TRUE(p.conn);
    auto got = ownReadCollect(*p.conn);
    testpeer::SendAll(p.raw.get(), testpeer::Frame(0x81, "fine \xc3\xa9", true) + testpeer::Frame(0x81, tc.bad, true));
    expectMessages(got, {{false, "fine \xc3\xa9"}}, "the valid message first");
    auto [op, payload] = p.reader.next();
    ASSERT_EQ(op, 8);
    EXPECT_EQ(payload, std::string("\x03\xef") + tc.reason);
    testpeer::SendAll(p.raw.get(), testpeer::Frame(0x88, payload.substr(0, 2), true));
    auto end = got.Recv(base::Background());
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->has_value()) << "text that is not UTF-8 was delivered";
    EXPECT_TRUE(base::Is(end->error(), ErrInvalidUTF8)) << end->error().message();
    p.conn->CloseNow();
  }
}

// A close while the connection waits for the frame after a run of long
// binary ones, which it reads straight into a message: the peer's answer
// still ends the close.
TEST(OwnRead, ACloseWhileWaitingForTheNextLongFrame) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accept" : "dial");
    OwnReadPeer p = accepted ? acceptedByConn({}, {.Deflate = false, .ReadLimit = 1 << 20})
                             : dialledByConn({}, {.Host = "h", .Deflate = false, .ReadLimit = 1 << 20});
    ASSERT_TRUE(p.conn);
    auto got = ownReadCollect(*p.conn);
    std::vector<OwnMsg> want;
    for (int i = 0; i < 3; ++i) {
      want.push_back({true, patterned(65536, 20 + i)});
      testpeer::SendAll(p.raw.get(), testpeer::Frame(0x82, want.back().data, accepted));
    }
    expectMessages(got, want, "the long frames");
    std::this_thread::sleep_for(10ms);
    base::Chan<base::Error> closed(1);
    p.conn->StartClose(1000, "done", [closed](base::Error e) { (void)closed.TrySend(std::move(e)); });
    auto [op, payload] = p.reader.next();
    ASSERT_EQ(op, 8);
    testpeer::SendAll(p.raw.get(), testpeer::Frame(0x88, payload, accepted));
    if (!accepted) ::shutdown(p.raw.get(), SHUT_WR);
    auto e = closed.Recv(base::Background());
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e) << e->message();
    // The read pending under a close of this side's own ends as the layer
    // ends it: the connection is closed.
    auto end = got.Recv(base::Background());
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->has_value());
    EXPECT_TRUE(base::Is(end->error(), ErrClosed) || base::As<CloseError>(end->error())) << end->error().message();
    EXPECT_FALSE(got.TryRecv()) << "more after the end";
  }
}

// A close asked for while a long binary frame is half in: the frame is read
// to its end and delivered, then the close goes out; a peer that never
// sends the rest is dropped at the close bound.
TEST(OwnRead, ACloseRacingAFrameStillArriving) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "peer stalls" : "peer finishes");
    OwnReadPeer p = acceptedByConn({}, {.Deflate = false, .ReadLimit = 1 << 20});
    ASSERT_TRUE(p.conn);
    auto got = ownReadCollect(*p.conn);
    std::string big = patterned(300000, 11);
    std::string f = testpeer::Frame(0x82, big, true);
    testpeer::SendAll(p.raw.get(), std::string_view(f).substr(0, 100000));
    std::this_thread::sleep_for(20ms);  // the connection is inside the frame
    base::Chan<base::Error> closed(1);
    auto t0 = std::chrono::steady_clock::now();
    p.conn->StartClose(1000, "done", [closed](base::Error e) { (void)closed.TrySend(std::move(e)); });
    std::this_thread::sleep_for(20ms);
    if (!stall) {
      testpeer::SendAll(p.raw.get(), std::string_view(f).substr(100000));
      expectMessages(got, {{true, big}}, "the frame under the close");
      auto [op, payload] = p.reader.next();
      ASSERT_EQ(op, 8);
      testpeer::SendAll(p.raw.get(), testpeer::Frame(0x88, payload, true));
    }
    auto e = closed.Recv(base::Background());
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e) << e->message();
    auto took = std::chrono::steady_clock::now() - t0;
    if (stall) {
      EXPECT_GE(took, kCloseTimeout - 100ms);
      EXPECT_LT(took, kCloseTimeout + 2s);
    }
    auto end = got.Recv(base::Background());
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }
}

// Whole streams cut into pieces at every offset: the cursor never lets a
// piece run past the end of a frame, and it sees every boundary the frame
// heads give.
TEST(OwnRead, CursorCapsPiecesAtFrameEnds) {
  std::string s;
  std::vector<size_t> ends;
  for (size_t n : std::vector<size_t>{0, 1, 125, 126, 300, 65535, 65536, 70000}) {
    for (bool mask : {false, true}) {
      s += testpeer::Frame(0x82, patterned(n, int(n)), mask);
      ends.push_back(s.size());
    }
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t piece : std::vector<size_t>{1, 2, 3, 13, 4096, 65536, size_t(1) << 20}) {
    detail::InboundCursor c;
    size_t at = 0;
    std::vector<size_t> seen;
    while (at < s.size()) {
      size_t n = c.room(p + at, std::min(piece, s.size() - at));
      ASSERT_GT(n, 0u);
      c.advance(p + at, n);
      at += n;
      if (c.between()) seen.push_back(at);
    }
    EXPECT_EQ(seen, ends) << "pieces of " << piece;
  }
  // Heads cut short, whole, and with lengths the protocol forbids.
  detail::FrameHead h;
  std::string f = testpeer::Frame(0x82, patterned(70000, 1), true);
  for (size_t n = 0; n < 14; ++n) {
    EXPECT_EQ(detail::ParseFrameHead(reinterpret_cast<const uint8_t*>(f.data()), n, h), detail::HeadStatus::kShort) << n;
  }
  ASSERT_EQ(detail::ParseFrameHead(reinterpret_cast<const uint8_t*>(f.data()), 14, h), detail::HeadStatus::kOk);
  EXPECT_EQ(h.length, 70000u);
  EXPECT_EQ(h.size, 14u);
  EXPECT_TRUE(detail::PlainDataFrame(h, true, 0));
  EXPECT_FALSE(detail::PlainDataFrame(h, false, 0));
  EXPECT_FALSE(detail::PlainDataFrame(h, true, 69999));
  const std::vector<std::vector<uint8_t>> odd = {
      {0x82, 126, 0, 125},                          // 16-bit length under 126
      {0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff},    // 64-bit length under 65536
      {0x82, 127, 0x80, 0, 0, 0, 0, 1, 0, 0},       // the top bit set
  };
  for (const auto& b : odd) EXPECT_EQ(detail::ParseFrameHead(b.data(), b.size(), h), detail::HeadStatus::kOdd);
}

// Not this file's concern strictly (it writes), but its raw peer is the one
// place that sees the frames' reserved bits.
TEST(OwnWrite, LargeMessagesThatWaitForTheLayerAreCompressedOnlyWhenThatPays) {
  std::mt19937_64 rng(5);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
  };
  constexpr int kWriters = 4, kEach = 3;
  constexpr size_t kSize = 256 << 10;
  // Several writers and a peer that reads nothing yet: the socket fills, and
  // later messages go out through the layer's queue rather than as frames
  // of the writer's own. Returns the frames as they came, with their
  // reserved bits.
  auto send = [&](const std::vector<std::string>& messages) {
    OwnReadPeer p = dialledByConn({}, {.Host = "h", .Deflate = true, .ReadLimit = 1 << 20});
    EXPECT_TRUE(p.conn);
    std::vector<std::pair<uint8_t, std::string>> got;
    if (!p.conn) return got;
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          base::Error err = p.conn->Write({}, true, messages[size_t(w * kEach + i)]);
          EXPECT_FALSE(err) << err.message();
        }
      });
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      auto [op, payload] = p.reader.next(30000ms);
      EXPECT_EQ(op, 2) << "frame " << i;
      if (op != 2) break;
      got.emplace_back(p.reader.rsv, std::move(payload));
    }
    for (auto& t : ts) t.join();
    return got;
  };

  std::vector<std::string> random;
  for (int i = 0; i < kWriters * kEach; ++i) random.push_back(randomBytes(kSize));
  std::set<std::string> want(random.begin(), random.end());
  for (const auto& [rsv, payload] : send(random)) {
    EXPECT_EQ(rsv & 4, 0) << "a random message was compressed";
    EXPECT_EQ(want.erase(payload), 1u) << "a frame of " << payload.size() << " bytes that was not written";
  }
  EXPECT_TRUE(want.empty()) << want.size() << " random messages never came";

  // Text that shrinks goes compressed, queued or not.
  std::vector<std::string> text;
  for (int i = 0; i < kWriters * kEach; ++i) text.push_back(patterned(kSize, i));
  auto got = send(text);
  EXPECT_EQ(got.size(), text.size());
  for (const auto& [rsv, payload] : got) {
    EXPECT_NE(rsv & 4, 0) << "a patterned message went uncompressed";
    EXPECT_LT(payload.size(), kSize / 4);
  }
}

// A long run of random bytes spaces its samples out, but text that follows
// is still found out and compressed.
TEST(OwnWrite, TextAfterALongRunOfRandomBytesIsCompressedAgain) {
  std::mt19937_64 rng(9);
  constexpr size_t kSize = 256 << 10;
  constexpr int kRandom = 48, kText = 40;  // 12 MiB, then 10 MiB
  OwnReadPeer p = dialledByConn({}, {.Host = "h", .Deflate = true, .ReadLimit = 1 << 20});
  ASSERT_TRUE(p.conn);
  std::thread writer([&] {
    std::string r(kSize, '\0');
    for (int i = 0; i < kRandom; ++i) {
      for (auto& c : r) c = char(rng());
      base::Error err = p.conn->Write({}, true, r);
      EXPECT_FALSE(err) << err.message();
    }
    for (int i = 0; i < kText; ++i) {
      base::Error err = p.conn->Write({}, true, patterned(kSize, i));
      EXPECT_FALSE(err) << err.message();
    }
  });
  int randomCompressed = 0, textCompressed = 0;
  for (int i = 0; i < kRandom + kText; ++i) {
    auto [op, payload] = p.reader.next(30000ms);
    ASSERT_EQ(op, 2) << "frame " << i;
    if (p.reader.rsv & 4) ++(i < kRandom ? randomCompressed : textCompressed);
  }
  writer.join();
  EXPECT_EQ(randomCompressed, 0);
  EXPECT_GT(textCompressed, kText / 2);
}

TEST(OwnWrite, AnAnswerSlowerThanTheCloseBoundStillOpensTheConnection) {
  // As over an ssh login whose dropped tries are retried before any byte
  // of the upgrade gets through.
  OwnReadPeer p = dialledByConn({}, {.Host = "h", .Deflate = false, .ReadLimit = 1 << 20}, kCloseTimeout + 1500ms);
  ASSERT_TRUE(p.conn);
  ASSERT_FALSE(p.conn->Write({}, true, "after"));
  auto [op, payload] = p.reader.next();
  EXPECT_EQ(op, 2);
  EXPECT_EQ(payload, "after");
}

}  // namespace
}  // namespace internal::wsconn
