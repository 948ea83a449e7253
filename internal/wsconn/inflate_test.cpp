// Compressed messages read whole and inflated at once, against Beast as the
// peer either way (plain and fragmented, compressed at every size), and
// against a hand-made peer for what Beast does not send: a history kept
// across messages, a final block inside a message, text that is not UTF-8
// and a message over the limit once inflated.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "internal/wsconn/frames.h"
#include "internal/wsconn/test_peer.h"
#include "internal/wsconn/wsconn.h"

namespace internal::wsconn {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using BeastStream = websocket::stream<net::local::stream_protocol::socket>;

struct InflateCase {
  const char* name;
  bool binary;
  std::string data;
};

// Messages of every size a permessage-deflate peer sends compressed: empty,
// small, a capture's worth of lines (which shrinks to a fifteenth), text
// that shrinks to almost nothing (past any guessed room), and binary.
std::vector<InflateCase> inflateCases() {
  std::string capture;
  for (int i = 0; capture.size() < (900 << 10); ++i) {
    std::string line = std::to_string(100000000 + i).substr(1) + " ";
    for (int k = 0; k < 71; ++k) line += char(33 + (i * 7 + k) % 90);
    capture += line + "\n";
  }
  std::string numbers;
  for (int i = 0; numbers.size() < (300 << 10); ++i) numbers += std::to_string(i * 7919 % 100003) + "\n";
  std::string binary(200 << 10, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = char((i * i) % 251);
  return {
      {"empty", false, ""},
      {"small text", false, "{\"type\":\"event\",\"seq\":1}"},
      {"a reply", false, numbers.substr(0, 20000)},
      {"a capture", false, capture},
      {"text that shrinks to nothing", false, std::string(3 << 20, 'a')},
      {"numbers", false, numbers},
      {"binary", true, binary},
      {"non-ASCII text", false, "caf\u00e9 \u4e16\u754c " + capture.substr(0, 70000)},
  };
}

struct BeastPeer {
  net::io_context ioc;
  std::unique_ptr<BeastStream> ws;
};

std::unique_ptr<BeastPeer> beastOn(int fd) {
  auto p = std::make_unique<BeastPeer>();
  net::local::stream_protocol::socket s(p->ioc);
  s.assign(net::local::stream_protocol(), fd);
  p->ws = std::make_unique<BeastStream>(std::move(s));
  return p;
}

// Every message is compressed, however small, and a fragmented peer cuts
// messages into frames of a few kilobytes.
void setUpBeast(BeastStream& ws, bool server, bool fragment) {
  websocket::permessage_deflate pmd;
  (server ? pmd.server_enable : pmd.client_enable) = true;
  pmd.msg_size_threshold = 0;
  ws.set_option(pmd);
  ws.auto_fragment(fragment);
  ws.write_buffer_bytes(4096);
  ws.read_message_max(0);
}

base::Chan<base::Result<Message>> inflateCollect(Conn& c) {
  base::Chan<base::Result<Message>> ch(64);
  c.Push([ch](base::Result<Message> m) {
    (void)ch.TrySend(std::move(m));
    return true;
  });
  return ch;
}

TEST(Inflate, MessagesFromBeastComeWholeEitherWayPlainOrFragmented) {
  const auto cases = inflateCases();
  for (bool toDialler : {true, false}) {
    for (bool fragment : {false, true}) {
      SCOPED_TRACE(std::string(toDialler ? "Beast server to dialling side" : "Beast client to accepting side") +
                   (fragment ? ", fragmented" : ", whole frames"));
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      auto peer = beastOn(sv[1]);
      setUpBeast(*peer->ws, toDialler, fragment);
      beast::error_code handshake;
      std::thread peerSide([&] {
        if (toDialler) {
          peer->ws->accept(handshake);
        } else {
          peer->ws->handshake("h", "/x", handshake);
        }
      });
      base::Result<std::shared_ptr<Conn>> conn = toDialler
                                                     ? Dial({}, base::Fd(sv[0]), {.Host = "h", .ReadLimit = 8 << 20})
                                                     : AcceptFd(base::Fd(sv[0]), {.ReadLimit = 8 << 20});
      peerSide.join();
      ASSERT_FALSE(handshake) << handshake.message();
      ASSERT_TRUE(conn) << conn.error().message();
      auto got = inflateCollect(**conn);
      std::thread writer([&] {
        for (const auto& tc : cases) {
          peer->ws->binary(tc.binary);
          beast::error_code ec;
          peer->ws->write(net::buffer(tc.data), ec);
          if (ec) ADD_FAILURE() << tc.name << ": " << ec.message();
        }
      });
      for (const auto& tc : cases) {
        auto m = got.Recv({});
        ASSERT_TRUE(m && *m) << tc.name << ": " << (m && !*m ? (*m).error().message() : "");
        EXPECT_EQ((*m)->binary, tc.binary) << tc.name;
        EXPECT_EQ((*m)->data.size(), tc.data.size()) << tc.name;
        EXPECT_TRUE((*m)->data == tc.data) << tc.name;
      }
      writer.join();
      // And back: the peer reads what this side sends.
      ASSERT_FALSE((*conn)->Write({}, false, cases[3].data));
      beast::flat_buffer buf;
      beast::error_code ec;
      peer->ws->read(buf, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(beast::buffers_to_string(buf.data()) == cases[3].data);
      (*conn)->CloseNow();
    }
  }
}

// A hand-made server: it answers the upgrade with the extension line given
// and then writes the frames the test makes.
struct HandServer {
  base::Fd raw;
  std::shared_ptr<Conn> conn;
};

HandServer handServer(const std::string& extensions, int64_t limit) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  HandServer h{base::Fd(sv[1]), nullptr};
  std::thread answer([fd = sv[1], extensions] {
    std::string key = testpeer::ReadUpgradeKey(fd);
    if (key.empty()) return;
    testpeer::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + testpeer::AcceptKey(key) + "\r\nSec-WebSocket-Extensions: " +
                            extensions + "\r\n\r\n");
  });
  auto c = Dial({}, base::Fd(sv[0]), {.Host = "h", .ReadLimit = limit});
  answer.join();
  EXPECT_TRUE(c) << c.error().message();
  if (c) h.conn = *c;
  return h;
}

// text deflated by ds as permessage-deflate carries it: ended by a flush
// whose last four bytes go, or by a final block when final is set.
std::string deflated(beast::zlib::deflate_stream& ds, std::string_view text, bool final = false) {
  std::string out(text.size() + 1024, '\0');
  beast::zlib::z_params zs;
  zs.next_in = text.data();
  zs.avail_in = text.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  beast::error_code ec;
  ds.write(zs, final ? beast::zlib::Flush::finish : beast::zlib::Flush::sync, ec);
  out.resize(out.size() - zs.avail_out);
  if (!final) {
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
    out.resize(out.size() - 4);
  }
  return out;
}

std::string lines(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 5000) + " of the terminal\n";
  s.resize(n);
  return s;
}

TEST(Inflate, APeerThatKeepsItsHistoryIsReadThroughTheLayer) {
  // Without server_no_context_takeover the peer may refer back into
  // earlier messages: the second message here is mostly references into
  // the first.
  HandServer h = handServer("permessage-deflate; client_no_context_takeover", 4 << 20);
  ASSERT_TRUE(h.conn);
  auto got = inflateCollect(*h.conn);
  beast::zlib::deflate_stream ds;
  ds.reset(6, 15, 8, beast::zlib::Strategy::normal);
  // Words in an order of their own, which shrink little alone; the second
  // message repeats them, within the window.
  std::string first;
  for (uint32_t x = 12345; first.size() < 24000;) {
    x = x * 1103515245 + 12345;
    first += std::to_string(x >> 8) + (x & 256 ? " " : "\n");
  }
  std::string second = first + "and one more line\n";
  const std::string a = deflated(ds, first), b = deflated(ds, second);
  ASSERT_LT(b.size(), a.size() / 10) << "the second message does not refer back";
  testpeer::SendAll(h.raw.get(), testpeer::Frame(0xc1, a) + testpeer::Frame(0xc1, b));
  for (const std::string* want : {&first, &second}) {
    auto m = got.Recv({});
    ASSERT_TRUE(m && *m) << (m && !*m ? (*m).error().message() : "");
    EXPECT_TRUE((*m)->data == *want);
  }
}

// The close status the hand-made server got, or -1.
int closeStatus(int fd) {
  std::string buf;
  for (;;) {
    if (auto f = testpeer::TakeFrame(buf)) {
      const std::string& p = f->second;
      if (f->first.opcode == 8) return p.size() >= 2 ? (uint8_t(p[0]) << 8 | uint8_t(p[1])) : -1;
      continue;
    }
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, size_t(n));
  }
}

TEST(Inflate, CompressedMessagesTheConnectionRefusesEndItAsTheLayerDoes) {
  const std::string ext = "permessage-deflate; client_no_context_takeover; server_no_context_takeover";
  std::string bad = lines(40000);
  bad[20000] = char(0xff);
  struct Case {
    const char* name;
    std::string text;
    bool final;    // ended by a final block, which the layer's decoder refuses
    int64_t limit;
    int status;    // the close status sent; 0: no close frame, only a failed read
  } cases[] = {
      {"text that is not UTF-8", bad, false, 1 << 20, 1007},
      {"over the limit once inflated", lines(70000), false, 65536, 1009},
      {"a large message over the limit once inflated", std::string(8 << 20, 'x'), false, 1 << 20, 1009},
      {"a final block inside the message", lines(40000), true, 1 << 20, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HandServer h = handServer(ext, tc.limit);
    ASSERT_TRUE(h.conn);
    auto got = inflateCollect(*h.conn);
    beast::zlib::deflate_stream ds;
    ds.reset(1, 15, 8, beast::zlib::Strategy::normal);
    // A good message first: the failure is the second message's alone.
    const std::string good = lines(30000);
    testpeer::SendAll(h.raw.get(), testpeer::Frame(0xc1, deflated(ds, good)));
    ds.reset(1, 15, 8, beast::zlib::Strategy::normal);
    testpeer::SendAll(h.raw.get(), testpeer::Frame(0xc1, deflated(ds, tc.text, tc.final)));
    auto m = got.Recv({});
    ASSERT_TRUE(m && *m) << (m && !*m ? (*m).error().message() : "");
    EXPECT_TRUE((*m)->data == good);
    auto end = got.Recv({});
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->has_value()) << "the bad message came through";
    if (tc.status == 1007) {
      EXPECT_TRUE(base::Is(end->error(), ErrInvalidUTF8)) << end->error().message();
    }
    if (tc.status == 1009) {
      EXPECT_NE(base::As<ReadLimitError>(end->error()), nullptr) << end->error().message();
    }
    if (tc.status != 0) {
      EXPECT_EQ(closeStatus(h.raw.get()), tc.status);
    }
  }
}

TEST(Inflate, WholeMessageDecoderTakesWhatTheLayerTakes) {
  // The decoder of whole messages and the payload forms it hands on.
  beast::zlib::deflate_stream ds;
  ds.reset(1, 15, 8, beast::zlib::Strategy::normal);
  const std::string text = lines(100000);
  std::string in = deflated(ds, text), out;
  const std::string payload = in;
  EXPECT_EQ(detail::InflateMessage(in, text.size() + 1, out), detail::InflateStatus::kOk);
  EXPECT_TRUE(out == text);
  EXPECT_EQ(in, payload) << "the payload is given back as it came";
  EXPECT_EQ(detail::InflateMessage(in, text.size(), out), detail::InflateStatus::kTooBig);
  ds.reset(1, 15, 8, beast::zlib::Strategy::normal);
  std::string finished = deflated(ds, text, true);
  EXPECT_EQ(detail::InflateMessage(finished, text.size(), out), detail::InflateStatus::kOther);
  std::string cut = payload.substr(0, payload.size() / 2);
  EXPECT_EQ(detail::InflateMessage(cut, text.size(), out), detail::InflateStatus::kOther);
  // A block cut before its end-of-block code (here a fixed-Huffman one) is
  // the layer's to read: it stops at the payload's end, where a whole-buffer
  // read would take the tail's bytes as more of the block.
  std::string unended("\x9b\x77\x77", 3);
  EXPECT_EQ(detail::InflateMessage(unended, 1024, out), detail::InflateStatus::kOther);
  // A message that ends on the byte that marks the end is still whole; one
  // that fills its room exactly leaves no byte for the mark and asks for
  // more room.
  for (const std::string& t : {std::string("J"), lines(50) + "JJ"}) {
    ds.reset(1, 15, 8, beast::zlib::Strategy::normal);
    std::string p = deflated(ds, t);
    EXPECT_EQ(detail::InflateMessage(p, t.size() + 1, out), detail::InflateStatus::kOk);
    EXPECT_TRUE(out == t) << out.size() << " bytes for " << t.size();
    EXPECT_EQ(detail::InflateMessage(p, t.size(), out), detail::InflateStatus::kTooBig);
  }
  std::string empty;  // what the layer reads as an empty message, but not a DEFLATE stream by itself
  EXPECT_EQ(detail::InflateMessage(empty, 10, out), detail::InflateStatus::kOther);
}

}  // namespace
}  // namespace internal::wsconn
