/*
 * Runs real clients against a fake server on a Unix socket and checks the handshake, the ways a
 * stream can end, resuming and push-back. Most tests build a Fixture with a script that plays the
 * server's side after the client's first message, then drive a DataConn and compare its reads,
 * Err() and Received() with what the script sent. Tests that need the opening message or the
 * upgrade itself use a Server directly. Several run once per entry of kServerKinds, because the
 * two kinds take different read paths.
 */
#include "sdk/apiclient/data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/task.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace sdk::apiclient {
namespace {

using namespace std::chrono_literals;
using internal::apitest::Peer;
using internal::apitest::Server;
namespace data = apitypes::data;

constexpr std::string_view kProto = "jov.data.bytes.v1";

// Fills the whole secret with one byte, so tests can tell tokens apart by a small number.
data::Secret secret(uint8_t b) {
  data::Secret::Bytes bytes{};
  bytes.fill(b);
  return data::Secret(bytes);
}

// The defaults, nonce 7 and a token of nines, are the values that the Replies test looks for in
// the opened connection.
std::string welcomeBytes(uint64_t nonce = 7, data::Secret token = secret(9)) {
  std::vector<uint8_t> buf;
  // A writer refuses a zero nonce, so that one is made by hand.
  (void)data::Welcome{token, 60000, nonce == 0 ? 1 : nonce}.Append(buf);
  // The nonce takes the last eight bytes of the encoded Welcome, so clearing them changes nothing
  // else.
  if (nonce == 0) std::fill(buf.end() - 8, buf.end(), 0);
  return std::string(buf.begin(), buf.end());
}

// The fake server's two ways of sending: deflate agreed and messages in
// 4 KiB frames, which the connection's I/O thread reads; or plain whole
// frames, which the reader's own thread reads straight from the socket.
struct ServerKind {
  const char* name;
  internal::apitest::Options opts;
};
// Empty Options keep the server's defaults, which a Fixture also uses when a test passes none.
const ServerKind kServerKinds[] = {
    {"deflate, 4 KiB frames", {}},
    {"plain whole frames", {.Deflate = false, .AutoFragment = false}},
};

// Member order matters: destruction runs in reverse, so the client goes first, then the server,
// and the channels that scripts send on go last.
struct Fixture {
  base::Chan<std::string> got{64};  // binary messages the server read after the handshake
  base::Chan<int> closes{8};        // the client's close status, once per connection
  Server srv;
  Client client;
  explicit Fixture(std::function<void(Peer&)> script, base::Clock* clock = nullptr,
                   internal::apitest::Options opts = {})
      : srv(std::move(opts)) {
    // The client's opening message is consumed here, so a script starts with the reply, and what
    // it reads later is stream data.
    srv.OnData([script](Peer& p) {
      if (!p.Read()) return;  // HELLO or RESUME
      script(p);
    });
    client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath()), .Clock = clock});
  }
  // Keeps reading until the connection ends, then records the close status. TrySend keeps a full
  // channel from blocking the script.
  void recordRest(Peer& p) {
    for (;;) {
      auto m = p.Read();
      if (!m) {
        (void)closes.TrySend(p.ClientCloseStatus());
        return;
      }
      (void)got.TrySend(m->data);
    }
  }
};

TEST(DataHandshake, Replies) {
  struct Case {
    std::vector<std::string> reply;
    std::string err;  // empty: opened
  };
  // The second case splits the Welcome after two bytes, exactly where dataHandshake moves from its
  // first read to its second. The reject case sends a further message to show that two bytes are
  // enough to settle the outcome.
  const Case cases[] = {
      {{welcomeBytes()}, ""},
      {{welcomeBytes().substr(0, 2), welcomeBytes().substr(2)}, ""},
      {{std::string("\x82\x07", 2), "never read"}, "API data handshake rejected (reason 0x07)"},
      {{welcomeBytes(0)}, "API data protocol violation: invalid API data handshake"},
      {{std::string("\x01\x00", 2)}, "API data protocol violation: invalid API data handshake reply HELLO"},
      {{std::string("\x7f\x00", 2)}, "API data protocol violation: invalid API data handshake reply opcode 0x7f"},
  };
  for (const auto& c : cases) {
    Fixture f([&c](Peer& p) {
      for (const auto& m : c.reply) (void)p.WriteBinary(m);
      // Holds the connection open until the client leaves, so a failure comes from the reply's
      // bytes and not from a dropped socket.
      while (p.Read()) {
      }
    });
    auto conn = DataHello({}, f.client, kProto, secret(1));
    if (c.err.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ((*conn)->Welcome().ChannelNonce, 7u);
      EXPECT_EQ((*conn)->Welcome().NextReconnectToken, secret(9));
      EXPECT_EQ((*conn)->String(), "API data connection");
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.err);
    // Both kinds of failure must stay distinguishable through base::Is, since DataResume chooses
    // by these errors and not by their text.
    if (c.err.find("rejected") != std::string::npos) {
      EXPECT_TRUE(base::Is(conn.error(), ErrDataHandshakeRejected));
    } else {
      EXPECT_TRUE(base::Is(conn.error(), ErrDataProtocolViolation));
    }
  }
}

TEST(DataHandshake, SilentServerTimesOutAfterSevenSeconds) {
  base::FakeClock clock;
  base::Chan<int> closed(1);
  base::Chan<int> hello(1);
  Fixture f(
      [closed, hello](Peer& p) {
        (void)hello.TrySend(1);
        (void)p.Read();
        (void)closed.TrySend(p.ClientCloseStatus());
      },
      &clock);
  base::Chan<base::Error> result(1);
  // DataHello blocks until a reply or the timer, so it runs in a task of its own while the test
  // moves the clock.
  base::Go([&] {
    auto conn = DataHello({}, f.client, kProto, secret(1));
    (void)result.TrySend(conn ? base::Error() : conn.error());
  });
  ASSERT_TRUE(clock.BlockUntilFor(2, 10s));  // the keepalive watch and the handshake timer
  // Fake time runs only once the HELLO is out, or the timer could end the
  // write instead of the wait for the reply.
  ASSERT_TRUE(hello.Recv({}));
  // Six seconds is still inside the limit, so no result may be there; one more second reaches
  // kDataHandshakeTimeout exactly.
  clock.Advance(6s);
  EXPECT_EQ(result.Len(), 0u);
  clock.Advance(1s);
  auto err = result.Recv({});
  ASSERT_TRUE(err);
  // The text is the timer's cancel cause, put in by handshakeError in place of whatever the
  // interrupted read returned.
  EXPECT_EQ(err->message(), "reading API data handshake: context deadline exceeded");
  EXPECT_EQ(*closed.Recv({}), -1) << "dropped without a close frame";
}

TEST(DataStream, WritesInMessagesOf64KiB) {
  // The script needs the Fixture that is still being constructed, so it captures a pointer by
  // reference. The pointer is set below before DataHello connects, and so before the script can
  // use it.
  Fixture* fp = nullptr;
  Fixture f([&fp](Peer& p) {
    (void)p.WriteBinary(welcomeBytes());
    fp->recordRest(p);
  });
  fp = &f;
  auto conn = DataHello({}, f.client, kProto, secret(1));
  ASSERT_TRUE(conn);
  // Splits into 65536 + 65536 + 18928 bytes. The 0 that ends the expected sizes is the empty
  // message by which CloseWrite signals the half-close.
  std::string bytes(150000, 'q');
  auto w = (*conn)->Write(bytes);
  EXPECT_EQ(w.n, 150000u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ((*conn)->Write("").n, 0u);
  EXPECT_FALSE((*conn)->CloseWrite());
  // Repeating the half-close is not an error, but a write after it gets ErrClosedPipe.
  EXPECT_FALSE((*conn)->CloseWrite());
  auto after = (*conn)->Write("x");
  EXPECT_EQ(after.err, base::ErrClosedPipe);
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(f.got.Recv({})->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 18928, 0}));
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(*f.closes.Recv({}), 1000);
  // A local Close is a clean end, so Err() stays empty even though the connection is over.
  EXPECT_FALSE((*conn)->Err());
}

// Each case gets the same four bytes first and then a different ending. The check receives the
// error that stopped the reads and the connection itself, because the two can disagree.
TEST(DataStream, Ends) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> after;  // after the welcome and two 2-byte messages
    std::function<void(const base::Error& read_end, DataConn&)> check;
  };
  const Case cases[] = {
      {"half-close then normal close",
       [](Peer& p) {
         (void)p.WriteBinary("");
         (void)p.WriteBinary("");
         (void)p.Close(1000, "");
       },
       [](const base::Error& end, DataConn& c) {
         EXPECT_EQ(end, base::ErrEOF);
         // The reader can meet EOF before the stream has fully ended, so Err() is looked at only
         // after Done() fires.
         ASSERT_TRUE(c.Done().WaitFor(5s));
         EXPECT_FALSE(c.Err());
         char b[1];
         // A zero-length read reports no error even after the end, while a one-byte read goes on
         // returning EOF.
         EXPECT_EQ(c.Read(std::span<char>(b, 0)).err, base::Error());
         EXPECT_EQ(c.Read(b).err, base::ErrEOF);
       }},
      {"bytes after the half-close",
       [](Peer& p) {
         (void)p.WriteBinary("");
         (void)p.WriteBinary("x");
         (void)p.Read();
       },
       [](const base::Error& end, DataConn& c) {
         EXPECT_EQ(end, base::ErrEOF);
         ASSERT_TRUE(c.Done().WaitFor(5s));
         // The reader has already had its clean EOF, so the violation shows up only in Err().
         EXPECT_EQ(c.Err().message(), "API data protocol violation: server sent bytes after its half-close");
       }},
      {"a text message",
       [](Peer& p) {
         (void)p.WriteText("hi");
         (void)p.Read();
       },
       [](const base::Error& end, DataConn& c) {
         EXPECT_EQ(end.message(), "API data protocol violation: server sent a text message");
         EXPECT_TRUE(base::Is(c.Err(), ErrDataProtocolViolation));
       }},
      {"block closed",
       [](Peer& p) { (void)p.Close(4000, "block closed"); },
       [](const base::Error& end, DataConn& c) {
         EXPECT_TRUE(base::Is(end, ErrDataBlockClosed)) << end.message();
         EXPECT_TRUE(base::Is(c.Err(), ErrDataBlockClosed));
       }},
      {"dropped",
       [](Peer& p) { p.Drop(); },
       [](const base::Error& end, DataConn&) {
         EXPECT_TRUE(base::Is(end, ErrDataConnectionLost)) << end.message();
       }},
  };
  for (const auto& kind : kServerKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      Fixture f([&c](Peer& p) {
        (void)p.WriteBinary(welcomeBytes());
        (void)p.WriteBinary("ab");
        (void)p.WriteBinary("cd");
        c.after(p);
      }, nullptr, kind.opts);
      auto conn = DataHello({}, f.client, kProto, secret(1));
      ASSERT_TRUE(conn);
      char buf[16];
      std::string read;
      base::Error end;
      for (;;) {
        auto r = (*conn)->Read(buf);
        // Appended before the error is examined, because a read may return bytes and an error
        // together.
        read.append(buf, r.n);
        if (r.n > 0) {
          EXPECT_EQ(r.n, 2u) << "one read never spans two messages";
        }
        if (r.err) {
          end = r.err;
          break;
        }
      }
      EXPECT_EQ(read, "abcd");
      EXPECT_EQ((*conn)->Received(), 4u);
      c.check(end, **conn);
    }
  }
}

TEST(DataStream, AbortAndContextEnd) {
  {
    Fixture* fp = nullptr;
    Fixture f([&fp](Peer& p) {
      (void)p.WriteBinary(welcomeBytes());
      fp->recordRest(p);
    });
    fp = &f;
    auto conn = DataHello({}, f.client, kProto, secret(1));
    ASSERT_TRUE(conn);
    (void)(*conn)->Abort();
    // Abort closes with status 4001, where the ordinary Close in the test above gives 1000.
    EXPECT_EQ(*f.closes.Recv({}), 4001);
    EXPECT_EQ((*conn)->Err(), ErrDataStreamAborted);
    char b[4];
    // The abort is also what later reads return, not EOF or a general closed error.
    EXPECT_EQ((*conn)->Read(b).err, ErrDataStreamAborted);
  }
  {
    Fixture f([](Peer& p) {
      (void)p.WriteBinary(welcomeBytes());
      while (p.Read()) {
      }
    });
    // The second half ends the stream from outside, through the context given to DataHello.
    auto [ctx, cancel] = base::WithCancel({});
    auto conn = DataHello(ctx, f.client, kProto, secret(1));
    ASSERT_TRUE(conn);
    base::Error cause = base::New("the owner went away");
    base::Go([cancel, cause] {
      // The pause gives Read time to start waiting, so that the cancellation normally interrupts a
      // blocked read.
      std::this_thread::sleep_for(50ms);
      cancel(cause);
    });
    char b[4];
    auto r = (*conn)->Read(b);
    // The caller's own cause must come through unchanged, both from the read and from Err().
    EXPECT_EQ(r.err, cause);
    EXPECT_EQ((*conn)->Err(), cause);
  }
}

TEST(DataStream, ResumeCountsOn) {
  Fixture f([](Peer& p) {
    (void)p.WriteBinary(welcomeBytes());
    (void)p.WriteBinary(std::string(24, 'r'));
    while (p.Read()) {
    }
  });
  // The count starts at 1000, so a 24-byte message brings Received() to 1024.
  auto conn = DataResume({}, f.client, 1000, kProto, secret(3));
  ASSERT_TRUE(conn);
  char buf[64];
  auto r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 24u);
  EXPECT_EQ((*conn)->Received(), 1024u);
}

TEST(DataStream, ResumeFailures) {
  {
    // The RESUME has been read when the drop comes, so the handshake gets no reply and DataResume
    // marks the failure as a lost connection.
    Fixture f([](Peer& p) { p.Drop(); });
    auto conn = DataResume({}, f.client, 5, kProto, secret(3));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrDataConnectionLost)) << conn.error().message();
  }
  {
    Fixture f([](Peer& p) {
      (void)p.WriteBinary(std::string("\x82\x01", 2));
      (void)p.Read();
    });
    auto conn = DataResume({}, f.client, 5, kProto, secret(3));
    ASSERT_FALSE(conn);
    // The text has no "resuming API data" prefix, which shows that DataResume returned the
    // rejection unwrapped.
    EXPECT_EQ(conn.error().message(), "API data handshake rejected (reason 0x01)");
  }
  {
    Server srv;  // no data route: the upgrade is refused with 404
    auto client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
    auto conn = DataResume({}, client, 5, kProto, secret(3));
    ASSERT_FALSE(conn);
    // A refusal over HTTP is an answer from the server, so it must not look like a drop worth
    // retrying.
    EXPECT_FALSE(base::Is(conn.error(), ErrDataConnectionLost));
    ASSERT_NE(base::As<ResponseError>(conn.error()), nullptr) << conn.error().message();
    EXPECT_EQ(conn.error().message(), "connecting to API data: server returned 404 Not Found: no such route");
  }
}

// A line break in the subprotocol could add a header of its own to the upgrade request, so the
// name must be refused before a connection is made.
TEST(DataStream, SubprotocolWithLineBreakIsRefused) {
  Server srv;
  auto client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
  auto conn = DataHello({}, client, "jov.data.bytes.v1\r\nX-Evil: 1", secret(1));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), data::ErrInvalidSubprotocol)) << conn.error().message();
  EXPECT_TRUE(srv.Upgrades().empty()) << "nothing was sent";
}

TEST(DataStream, EndedStreamsLeaveNoWatcherOnTheirContext) {
  Fixture f([](Peer& p) {
    (void)p.WriteBinary(welcomeBytes());
    (void)p.Read();
  });
  auto [ctx, cancel] = base::WithCancel({});
  // Taken before the first connection, so that the comparison at the end shows only what the 300
  // rounds left behind.
  size_t before = ctx.Done().state()->WatchCount();
  for (int i = 0; i < 300; ++i) {
    auto conn = DataHello(ctx, f.client, kProto, secret(1));
    ASSERT_TRUE(conn) << conn.error().message();
    (void)(*conn)->Close();
  }
  EXPECT_EQ(ctx.Done().state()->WatchCount(), before);
  cancel();
}

// The server drops the stream at random points; resuming with Received
// continues it, and every byte arrives once, in order.
TEST(DataStream, ResumeUnderDrops) {
  for (const auto& kind : kServerKinds) {
    SCOPED_TRACE(kind.name);
    constexpr size_t kTotal = 1 << 20;
    std::string stream(kTotal, '\0');
    // Fixed seeds give the same stream contents and the same sequence of random numbers on each
    // run.
    std::mt19937 fill(42);
    for (auto& ch : stream) ch = char(fill());
    std::mutex mu;
    // The connection count and this generator are shared by the scripts of successive connections,
    // hence the mutex around both.
    std::mt19937 rng(7);
    int connections = 0;
    Server srv(kind.opts);
    srv.OnData([&](Peer& p) {
      auto first = p.Read();
      if (!first) return;
      uint64_t from = 0;
      // Length tells the two opening messages apart: one of Resume::kSize bytes carries an offset,
      // and otherwise the stream starts from zero.
      if (first->data.size() == data::Resume::kSize) {
        data::Resume r;
        ASSERT_FALSE(r.Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(first->data.data()),
                                                       first->data.size())));
        from = r.Received;
      }
      size_t drop_after;
      {
        std::lock_guard lock(mu);
        ++connections;
        drop_after = std::uniform_int_distribution<size_t>(1, 200000)(rng);
      }
      (void)p.WriteBinary(welcomeBytes(uint64_t(connections), secret(uint8_t(connections))));
      size_t sent = 0;
      while (from < kTotal) {
        size_t n;
        {
          std::lock_guard lock(mu);
          n = std::uniform_int_distribution<size_t>(1, 40000)(rng);
        }
        // Capped so that sent lands exactly on drop_after. With drop_after 50000 and 30000 already
        // sent, at most 20000 go out. The difference cannot wrap, because reaching the limit
        // either drops the connection or finishes the stream.
        n = std::min({n, kTotal - from, drop_after - sent});
        if (p.WriteBinary(std::string_view(stream).substr(from, n))) return;
        from += n;
        sent += n;
        // If the limit falls on the last byte, there is no drop and the stream gets its normal
        // half-close and close.
        if (sent == drop_after && from < kTotal) {
          p.Drop();
          return;
        }
      }
      (void)p.WriteBinary("");
      (void)p.Close(1000, "");
    });
    auto client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
    auto conn = DataHello({}, client, kProto, secret(1));
    ASSERT_TRUE(conn);
    std::string got;
    std::vector<char> buf(70000);
    int resumes = 0;
    for (;;) {
      auto r = (*conn)->Read(buf);
      got.append(buf.data(), r.n);
      if (!r.err) continue;
      // EOF is the only way out of the loop; an error other than a lost connection fails the test.
      if (r.err == base::ErrEOF) break;
      ASSERT_TRUE(base::Is(r.err, ErrDataConnectionLost)) << r.err.message();
      // The resume offset must equal the bytes actually collected: a higher count would leave a
      // gap, a lower one would repeat data.
      ASSERT_EQ((*conn)->Received(), got.size());
      // The token comes from the latest Welcome, and the server sends a different one for each
      // connection.
      auto next = DataResume({}, client, (*conn)->Received(), kProto, (*conn)->Welcome().NextReconnectToken);
      ASSERT_TRUE(next) << next.error().message();
      conn = std::move(next);
      ++resumes;
    }
    // One connection carries at most 200000 bytes before its drop. Five carry at most 1000000 of
    // the 1048576, so at least five resumes are needed and this bound leaves room.
    EXPECT_GT(resumes, 2);
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == stream);
  }
}


TEST(DataStream, AReaderThatFallsBehindPushesBackAndLosesNothing) {
  for (const auto& kind : kServerKinds) {
    SCOPED_TRACE(kind.name);
    // Far more than the read-ahead and the socket buffers together (16 MiB
    // against 1 MiB plus a few MiB of kernel buffers, which machines size
    // differently): while the reader waits, the server's writes must stall
    // behind the socket rather than all be taken in.
    constexpr int kMessages = 256;
    constexpr size_t kSize = 64 << 10;
    auto message = [](int i) {
      std::string m(kSize, '\0');
      // Each message starts seven letters after the one before: message 0 at 'a', message 1 at
      // 'h'. A lost or swapped neighbour therefore changes the contents and not just the length.
      for (size_t j = 0; j < m.size(); ++j) m[j] = char('a' + (size_t(i) * 7 + j) % 26);
      return m;
    };
    // Counts completed writes from the script while the test's own thread reads it.
    std::atomic<int> written{0};
    Fixture f([&](Peer& p) {
      (void)p.WriteBinary(welcomeBytes());
      for (int i = 0; i < kMessages; ++i) {
        if (p.WriteBinary(message(i))) return;
        ++written;
      }
      (void)p.WriteBinary("");
      (void)p.Close(1000, "");
    }, nullptr, kind.opts);
    auto conn = DataHello({}, f.client, kProto, secret(1));
    ASSERT_TRUE(conn) << conn.error().message();
    // Nothing is read during this pause, so the server can get ahead only by what the buffers
    // hold.
    std::this_thread::sleep_for(300ms);
    // Without push-back every message would be written by now; how many fit
    // in the read-ahead and the socket's buffers varies a little with what
    // the compressor makes of them.
    EXPECT_LT(written.load(), kMessages * 3 / 4);
    std::string want;
    for (int i = 0; i < kMessages; ++i) want += message(i);
    std::string got;
    // Far smaller than a 65536-byte message, so each message takes at least 66 reads and the rest
    // must be kept between them.
    std::vector<char> buf(1000);
    for (;;) {
      auto r = (*conn)->Read(buf);
      got.append(buf.data(), r.n);
      if (r.err) {
        EXPECT_EQ(r.err, base::ErrEOF) << r.err.message();
        break;
      }
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // Push-back must not disturb the count either: it has to match the full 16 MiB.
    EXPECT_EQ((*conn)->Received(), want.size());
  }
}

}  // namespace
}  // namespace sdk::apiclient
