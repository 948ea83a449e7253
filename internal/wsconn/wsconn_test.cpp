#include "internal/wsconn/wsconn.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/heap.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "internal/wsconn/native.h"
#include "internal/wsconn/test_peer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace internal::wsconn {
namespace {

struct Pair {
  base::Fd client, server;
};

Pair socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {base::Fd(sv[0]), base::Fd(sv[1])};
}

// Every message and the final failure, for a test to wait on.
base::Chan<base::Result<Message>> collect(Conn& c) {
  base::Chan<base::Result<Message>> ch(64);
  c.Push([ch](base::Result<Message> m) {
    (void)ch.TrySend(std::move(m));
    return true;
  });
  return ch;
}

struct Dialled {
  std::shared_ptr<Conn> client, server;
};

// serverFd, when given, learns the accepting side's descriptor first.
Dialled dialAndAccept(DialOptions d, AcceptOptions a, int sndbuf = 0, std::function<void(int)> serverFd = nullptr) {
  auto p = socketPair();
  if (serverFd) serverFd(p.server.get());
  if (sndbuf > 0) {
    for (int fd : {p.client.get(), p.server.get()}) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf), 0);
    }
  }
  base::Result<std::shared_ptr<Conn>> accepted = base::Unexpected(base::New("not run"));
  std::thread srv([&] { accepted = AcceptFd(std::move(p.server), a); });
  auto c = Dial({}, std::move(p.client), d);
  srv.join();
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE(accepted) << accepted.error().message();
  if (!c || !accepted) return {};
  return {*c, *accepted};
}

// A handler that asks the loop to sleep once it is idle still has the work
// that is ready run first (here one it posts itself, as a message's
// handlers start the next), and the loop still wakes for what comes later.
// Asked off the loop it changes nothing there.
TEST(IOLoop, SleepAfterHandlersRunsReadyWorkAndWakesForLater) {
  auto& ioc = **IOContext();
  SleepAfterHandlers();
  for (int round = 0; round < 3; ++round) {
    base::Signal first, second, later;
    boost::asio::post(ioc, [&] {
      SleepAfterHandlers();
      boost::asio::post(ioc, [&] { second.Close(); });
      first.Close();
    });
    ASSERT_TRUE(first.WaitFor(std::chrono::seconds(10)));
    ASSERT_TRUE(second.WaitFor(std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    boost::asio::post(ioc, [&] { later.Close(); });
    ASSERT_TRUE(later.WaitFor(std::chrono::seconds(10)));
  }
}

TEST(Dial, MessagesBothWaysAndThePeersClose) {
  auto [client, server] = dialAndAccept({.Host = "h", .Target = "/x", .Subprotocols = {"a", "b"}, .ReadLimit = 1 << 20},
                                        {.Subprotocols = {"b"}, .ReadLimit = 1 << 20});
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->Subprotocol(), "b");
  EXPECT_EQ(server->Subprotocol(), "b");
  auto fromClient = collect(*server);
  auto fromServer = collect(*client);
  // Over the piece size and the deflate threshold, so both paths are taken.
  std::string big(100000, 'z');
  ASSERT_FALSE(client->Write({}, false, "hello"));
  ASSERT_FALSE(client->Write({}, true, big));
  ASSERT_FALSE(server->Write({}, false, big));
  auto m1 = fromClient.Recv({});
  auto m2 = fromClient.Recv({});
  auto m3 = fromServer.Recv({});
  ASSERT_TRUE(m1 && *m1 && m2 && *m2 && m3 && *m3);
  EXPECT_EQ((*m1)->data, "hello");
  EXPECT_FALSE((*m1)->binary);
  EXPECT_TRUE((*m2)->binary);
  EXPECT_EQ((*m2)->data, big);
  EXPECT_EQ((*m3)->data, big);

  ASSERT_FALSE(client->Close(1000, "bye"));
  auto end = fromClient.Recv({});
  ASSERT_TRUE(end);
  ASSERT_FALSE(end->has_value());
  auto* ce = base::As<CloseError>(end->error());
  ASSERT_NE(ce, nullptr) << end->error().message();
  EXPECT_EQ(ce->Status, 1000);
  EXPECT_EQ(ce->Reason, "bye");
  // A write after the server's answering close learns that status too.
  base::Error w = client->Write({}, false, "late");
  EXPECT_TRUE(w);
}

// The listening side deflates large text messages itself and keeps the last
// few with their encoding: each message must arrive as it was sent, whether
// its encoding was made, found again, or found for other bytes of the same
// size, whichever write sends it.
TEST(Write, TheListeningSidesLargeTextMessagesArriveWholeAndDeflated) {
  auto meter = std::make_shared<Meter>();
  auto [client, server] = dialAndAccept({.Host = "h", .ReadLimit = 4 << 20}, {.ReadLimit = 4 << 20, .meter = meter});
  ASSERT_TRUE(client && server);
  auto fromServer = collect(*client);
  // A capture's worth of numbered lines, large enough to be deflated in
  // parts: each part must come back in its place, whole.
  std::string capture;
  for (int i = 0; capture.size() < (1600 << 10); ++i) {
    capture += std::to_string(i * 7919 % 100003) + " src/main.cpp:" + std::to_string(i % 977) + ": warning\\n";
  }
  // Text that shrinks far more than a compressed frame's guessed growth, so
  // that the room the reading side took from the frame's head must grow.
  std::string repetitive;
  for (int i = 0; repetitive.size() < (3 << 20); ++i) repetitive += "row " + std::to_string(i % 1000) + " ok\n";
  std::string reply = "{\"actions\":[";
  for (int i = 0; reply.size() < 18000; ++i) {
    reply += "{\"name\":\"com.example.action" + std::to_string(i) + "\",\"kind\":\"block\"},";
  }
  reply += "{}]}";
  std::string other = reply;
  other[other.size() / 2] = 'X';
  // Text that deflates to three quarters (random letters of a 64-letter
  // alphabet): each part's deflated bytes fill more room than a stream keeps.
  std::string letters;
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < (1200 << 10); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    letters += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[x & 63];
  }
  enum class how { start, write, from };
  struct Case {
    const char* name;
    std::string text;
    how via;
    double shrinksTo = 0.5;  // of the text's size on the wire, at most
  };
  const Case cases[] = {
      {"a reply", reply, how::start},
      {"the same reply again", reply, how::start},
      {"other bytes of the same size", other, how::write},
      {"the first reply through WriteFrom", reply, how::from},
      {"just over the threshold", std::string(600, 'a'), how::start},
      {"a kilobyte of a reply", reply.substr(0, 1000), how::start},
      {"a small message's most", reply.substr(0, 4096), how::write},
      {"a byte more", reply.substr(0, 4097), how::from},
      {"over the cached size", std::string(100 << 10, 'b'), how::write},
      {"large enough for parts", capture, how::start},
      {"a part's size and a byte", capture.substr(0, (256 << 10) * 2 + 1), how::write},
      {"growing past the room guessed", repetitive, how::start},
      // The streams keep their rooms from one message to the next: a shorter
      // message after a longer one, parts from a caller's lent bytes, rooms
      // too full to keep, and parts again into fresh rooms after those.
      {"one part into a room a longer part used", capture.substr(0, 300 << 10), how::start},
      {"parts of lent bytes", capture, how::from},
      {"parts that fill their rooms", letters, how::write, 0.8},
      {"parts into rooms made again", capture.substr(1000, (256 << 10) * 3), how::start},
      {"one part after rooms were let go", letters.substr(0, 200 << 10), how::from, 0.8},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t before = meter->sent.load();
    base::Signal sent;
    base::Error err;
    switch (tc.via) {
      case how::start:
        server->StartWrite(false, tc.text, [&](base::Error e) {
          err = std::move(e);
          sent.Close();
        });
        sent.Wait();
        break;
      case how::write:
        err = server->Write({}, false, tc.text);
        break;
      case how::from:
        err = server->WriteFrom({}, false, tc.text);
        break;
    }
    ASSERT_FALSE(err) << err.message();
    auto m = fromServer.Recv({});
    ASSERT_TRUE(m && *m);
    EXPECT_FALSE((*m)->binary);
    EXPECT_EQ((*m)->data, tc.text);
    // Deflated on the wire: most of these texts shrink to well under half.
    EXPECT_LT(meter->sent.load() - before, int64_t(double(tc.text.size()) * tc.shrinksTo));
  }
}

// Once a large message is written its room is given back, and the next
// large text written (a reply, as the JSON writer makes it) takes it: each message
// must still arrive whole, whichever write sends it, and a deflated one
// that the socket takes at once leaves its room to the next.
TEST(Write, ALargeMessagesRoomGoesToTheNextAndEachArrivesWhole) {
  for (bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflated" : "plain");
    base::ReleaseFreedMemory();
    auto [client, server] = dialAndAccept({.Host = "h", .Deflate = deflate, .ReadLimit = 8 << 20},
                                          {.Deflate = deflate, .ReadLimit = 8 << 20});
    ASSERT_TRUE(client && server);
    auto fromServer = collect(*client);
    const char* lastRoom = nullptr;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      // Written as the JSON writer writes a long string: into the room a
      // large string gave up, when there is one.
      std::string msg = "{\"content\":\"";
      (void)base::TakeLargeBuffer(msg, 700 << 10);
      for (int k = 0; msg.size() < (600 << 10) + size_t(i); ++k) {
        msg += std::to_string(i) + " line " + std::to_string(k % 100) + " \\u003ca\\u003e\\n";
      }
      msg += "\"}";
      const char* room = msg.data();
      if (deflate && i > 0) {
        EXPECT_EQ(static_cast<const void*>(room), static_cast<const void*>(lastRoom));
      }
      const std::string want = msg;
      base::Error err;
      if (i % 2 == 0) {
        err = server->Write({}, false, std::move(msg));
      } else {
        base::Signal sent;
        server->StartWrite(false, std::move(msg), [&](base::Error e) {
          err = std::move(e);
          sent.Close();
        });
        sent.Wait();
      }
      ASSERT_FALSE(err) << err.message();
      auto m = fromServer.Recv({});
      ASSERT_TRUE(m && *m);
      ASSERT_EQ((*m)->data.size(), want.size());
      EXPECT_TRUE((*m)->data == want);
      lastRoom = room;
    }
  }
  base::ReleaseFreedMemory();
}

// A large reply deflated on one connection, sent again as the first
// message of the next: deflated, and whole.
TEST(Write, AReplyDeflatedBeforeGoesDeflatedOnTheNextConnection) {
  std::string reply = "{\"actions\":[";
  for (int i = 0; reply.size() < 24000; ++i) {
    reply += "{\"name\":\"com.example.next" + std::to_string(i) + "\",\"kind\":\"lua\"},";
  }
  reply += "{}]}";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto meter = std::make_shared<Meter>();
    auto [client, server] = dialAndAccept({.Host = "h", .ReadLimit = 1 << 20}, {.ReadLimit = 1 << 20, .meter = meter});
    ASSERT_TRUE(client && server);
    auto fromServer = collect(*client);
    const int64_t before = meter->sent.load();
    ASSERT_FALSE(server->Write({}, false, reply));
    auto m = fromServer.Recv({});
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->data, reply);
    EXPECT_LT(meter->sent.load() - before, int64_t(reply.size() / 2));
  }
}

TEST(Dial, ReadLimitIsCountedAfterInflation) {
  auto [client, server] = dialAndAccept({.Host = "h", .ReadLimit = 65536}, {.ReadLimit = 1 << 20});
  ASSERT_TRUE(client && server);
  auto fromServer = collect(*client);
  auto fromClient = collect(*server);
  // Compresses to a few hundred bytes.
  ASSERT_FALSE(server->Write({}, false, std::string(65537, 'a')));
  auto got = fromServer.Recv({});
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->has_value());
  auto* le = base::As<ReadLimitError>(got->error());
  ASSERT_NE(le, nullptr) << got->error().message();
  EXPECT_EQ(got->error().message(), "read limited at 65536 bytes");
  auto end = fromClient.Recv({});
  ASSERT_TRUE(end && !end->has_value());
  auto* ce = base::As<CloseError>(end->error());
  ASSERT_NE(ce, nullptr) << end->error().message();
  EXPECT_EQ(ce->Status, 1009);
}

// An inflated message is read a few kilobytes at a time; its buffer grows
// with what came, not by a whole read's worth each time: a 20 KB reply took
// a 136 KB buffer, past the allocator's mapping threshold, so each such
// reply cost a fresh mapping and its page faults. A message whose compressed
// frame is large is inflated whole into room for far more than it holds (at
// most the read limit, of which only what the message fills is touched).
TEST(Dial, InflatedMessagesComeWholeInBuffersSizedToThem) {
  auto [client, server] = dialAndAccept({.Host = "h", .ReadLimit = 1 << 20}, {.ReadLimit = 1 << 20});
  ASSERT_TRUE(client && server);
  auto fromServer = collect(*client);
  for (size_t n : {600, 4097, 20000, 70000, 300000}) {
    // Text that deflates, but not to nothing: a number per line.
    std::string text;
    for (size_t i = 0; text.size() < n; ++i) text += std::to_string(i * 7919 % 100003) + "\n";
    text.resize(n);
    ASSERT_FALSE(server->Write({}, false, text));
    auto got = fromServer.Recv({});
    ASSERT_TRUE(got && got->has_value()) << n;
    EXPECT_FALSE((*got)->binary);
    EXPECT_TRUE((*got)->data == text) << n;
    const size_t bound = n <= 20000 ? 2 * n + 65536 : size_t(1) << 20;
    EXPECT_LE((*got)->data.capacity(), bound) << n;
  }
}

// A client's large reply is inflated into the room a large string gave up
// before it (a capture's reply into its block description's), over the bytes
// that room still holds: the reply arrives whole and exact when it is shorter
// than the room, and so do one that needs more room than was given up and
// one with no room given up.
TEST(Dial, ALargeReplyIsInflatedIntoRoomGivenUpBeforeIt) {
  auto [client, server] = dialAndAccept({.Host = "h", .ReadLimit = 1 << 20}, {.ReadLimit = 1 << 20});
  ASSERT_TRUE(client && server);
  auto fromServer = collect(*client);
  struct Case {
    const char* name;
    size_t given;  // room given up first, full of other bytes; 0: none
    size_t n;
    bool taken;
  };
  // The sending side is in this process too, and gives up the room of a
  // message it wrote when that is large: these are written from less.
  for (const Case& c : {Case{"shorter than the room", 1 << 20, 200000, true},
                        Case{"a second, with no room given up", 0, 200001, false},
                        Case{"needing more room than was given up", 300 << 10, 200002, false},
                        Case{"after room too small to be kept", 200003 + 12, 200003, false}}) {
    SCOPED_TRACE(c.name);
    base::ReleaseFreedMemory();
    const void* room = nullptr;
    if (c.given > 0) {
      std::string stale(c.given, 'x');
      room = stale.data();
      base::KeepLargeBuffer(std::move(stale));
    }
    // Text that deflates, but not to nothing: its frame is a large one.
    std::string text;
    for (size_t i = 0; text.size() < c.n; ++i) text += std::to_string(i * 7919 % 100003) + "\n";
    text.resize(c.n);
    ASSERT_FALSE(server->Write({}, false, text));
    auto got = fromServer.Recv({});
    ASSERT_TRUE(got && got->has_value());
    ASSERT_EQ((*got)->data.size(), text.size());
    EXPECT_TRUE((*got)->data == text);
    if (c.taken) {
      EXPECT_EQ(static_cast<const void*>((*got)->data.data()), room);
    } else {
      EXPECT_NE(static_cast<const void*>((*got)->data.data()), room);
    }
  }
  base::ReleaseFreedMemory();
}

// The accepting thread writes the upgrade's answer itself: a socket that
// cannot take it at once is waited on, for as long as the peer drains it in
// time, and given up on after the handshake's bound, never holding the
// thread for good.
TEST(Accept, AnAnswerTheSocketCannotTakeAtOnceWaitsWithinTheHandshakeBound) {
  UpgradeRequest req;
  req.Headers = {{"Host", "h"},
                 {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Sec-WebSocket-Version", "13"}};
  struct Case {
    const char* name;
    bool drains;
  };
  for (const Case& tc : {Case{"a peer that drains after a while", true}, Case{"a peer that never reads", false}}) {
    SCOPED_TRACE(tc.name);
    auto p = socketPair();
    int small = 4096;
    ASSERT_EQ(::setsockopt(p.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const int flags = ::fcntl(p.server.get(), F_GETFL);
    ASSERT_EQ(::fcntl(p.server.get(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string junk(1024, 'j');
    size_t filled = 0;
    for (;;) {
      ssize_t n = ::send(p.server.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      filled += size_t(n);
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(p.server.get(), F_SETFL, flags), 0);
    const int serverFd = p.server.get();
    const auto start = std::chrono::steady_clock::now();
    auto accepted = std::async(std::launch::async, [&, fd = std::move(p.server)]() mutable {
      return Accept(std::move(fd), "", req, {});
    });
    std::string got;
    if (tc.drains) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      char buf[4096];
      while (got.size() < filled || got.find("\r\n\r\n", filled) == std::string::npos) {
        ssize_t n = ::read(p.client.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    if (accepted.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::shutdown(serverFd, SHUT_RDWR);  // lets the stuck accept end before the test fails
      accepted.wait();
      FAIL() << "the accept still waits for a full socket after 10 s";
    }
    auto c = accepted.get();
    const auto took = std::chrono::steady_clock::now() - start;
    if (tc.drains) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(got.substr(filled, 12), "HTTP/1.1 101");
      (*c)->CloseNow();
    } else {
      ASSERT_FALSE(c);
      auto* ae = base::As<AcceptError>(c.error());
      ASSERT_NE(ae, nullptr) << c.error().message();
      EXPECT_EQ(ae->Status, 400);
      EXPECT_GE(took, kCloseTimeout - std::chrono::milliseconds(100));
    }
  }
}

TEST(Dial, RefusalAndCancellation) {
  {
    auto p = socketPair();
    std::thread srv([fd = std::move(p.server)] {
      // The whole request first, and the client's end last, so no unread
      // byte turns the close into a reset.
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return;
        req.append(buf, size_t(n));
      }
      std::string res = "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope";
      (void)::write(fd.get(), res.data(), res.size());
      ::shutdown(fd.get(), SHUT_WR);
      while (::read(fd.get(), buf, sizeof buf) > 0) {
      }
    });
    auto c = Dial({}, std::move(p.client), {.Host = "h"});
    srv.join();
    ASSERT_FALSE(c);
    auto* r = base::As<RefusedError>(c.error());
    ASSERT_NE(r, nullptr) << c.error().message();
    EXPECT_EQ(r->Status, 403);
    EXPECT_EQ(r->StatusText, "403 Forbidden");
    EXPECT_EQ(r->Body, "nope");
  }
  {
    // A server that never answers: the dial ends with its context.
    auto p = socketPair();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    auto c = Dial(ctx, std::move(p.client), {.Host = "h"});
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().message();
  }
}


// Run by the test below as a program of its own: dials once and prints the
// upgrade key it sent.
TEST(DialKeyChild, Print) {
  if (std::getenv("JOV_WSCONN_TEST_PRINT_KEY") == nullptr) GTEST_SKIP() << "run by HandshakeKeysDifferByProcess";
  auto p = socketPair();
  std::string key;
  std::thread srv([&key, fd = std::move(p.server)] { key = testpeer::ReadUpgradeKey(fd.get()); });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (void)Dial(ctx, std::move(p.client), {.Host = "h"});
  cancel();
  srv.join();
  std::printf("key=%s\n", key.c_str());
}

// The upgrade's key and the masks come from one generator, seeded afresh in
// every process: a program started again must not send the same key.
TEST(Dial, HandshakeKeysDifferByProcess) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    const std::string cmd =
        "JOV_WSCONN_TEST_PRINT_KEY=1 '" + self + "' --gtest_filter=DialKeyChild.Print 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << out;
    const size_t at = out.find("key=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string key = out.substr(at + 4, out.find('\n', at) - at - 4);
    EXPECT_EQ(key.size(), 24u) << key;  // 16 bytes in base64
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST(Dial, BurstsOfMessagesComeWholeAndInOrderIntoRecycledBuffers) {
  // Sizes around the layer's own frame buffer (4096 bytes with the header),
  // the read-ahead and the recycled buffers' bounds; written back to back, so
  // that one receive holds several frames and the tail of one message.
  const size_t sizes[] = {0, 1, 4085, 4086, 4087, 3, 65535, 65536, 65537, 0, 200000, 300000, 2, 70000, 1};
  auto message = [](size_t i, size_t n) {
    std::string m(n, '\0');
    for (size_t j = 0; j < n; ++j) m[j] = char('a' + (i * 7 + j) % 26);
    return m;
  };
  auto [client, server] = dialAndAccept({.Host = "h", .Deflate = false, .ReadLimit = 1 << 20},
                                        {.Deflate = false, .ReadLimit = 1 << 20});
  ASSERT_TRUE(client && server);
  base::Chan<base::Result<Message>> got(64);
  // Each message's storage goes back at once, so the next ones are read
  // into buffers that held other bytes.
  client->Push([got, c = client.get()](base::Result<Message> m) {
    if (m) {
      Message copy{m->binary, m->data};
      c->Recycle(std::move(m->data));
      (void)got.TrySend(std::move(copy));
    } else {
      (void)got.TrySend(std::move(m));
    }
    return true;
  });
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      server->StartWrite(true, message(i, sizes[i]), [](base::Error err) { EXPECT_FALSE(err) << err.message(); });
    }
    for (size_t i = 0; i < std::size(sizes); ++i) {
      auto m = got.Recv({});
      ASSERT_TRUE(m && *m) << "round " << round << " message " << i;
      EXPECT_TRUE((*m)->binary);
      EXPECT_EQ((*m)->data.size(), sizes[i]) << "round " << round << " message " << i;
      EXPECT_TRUE((*m)->data == message(i, sizes[i])) << "round " << round << " message " << i;
    }
  }
  base::Error closed = client->Close(1000, "");
  ASSERT_FALSE(closed) << closed.message();
}


// A message tagged with its writer and number, its bytes derived from both.
std::string taggedMessage(int writer, int seq, size_t n) {
  std::string m(n, '\0');
  for (size_t j = 0; j < n; ++j) m[j] = char((writer * 31 + seq * 7 + int(j)) & 0xff);
  if (n >= 2) {
    m[0] = char(writer);
    m[1] = char(seq);
  }
  return m;
}

// Every message a connection reads, and its end; shared with the
// connection's delivery, which may outlive a test's scope.
struct Inbox {
  std::mutex mu;
  std::vector<Message> got;
  base::Error end;
  base::Signal ended;
  base::Signal first;  // the first message came (and reading paused, when asked)
  base::Signal enough;
  size_t want = 0;
  bool pauseAfterFirst = false;

  static std::shared_ptr<Inbox> Start(Conn& c, size_t want, bool pauseAfterFirst) {
    auto in = std::make_shared<Inbox>();
    in->want = want;
    in->pauseAfterFirst = pauseAfterFirst;
    c.Push([in](base::Result<Message> m) {
      std::lock_guard l(in->mu);
      if (!m) {
        in->end = m.error();
        in->ended.Close();
        in->enough.Close();
        return false;
      }
      in->got.push_back(std::move(*m));
      if (in->got.size() == in->want) in->enough.Close();
      if (in->got.size() == 1) {
        in->first.Close();
        if (in->pauseAfterFirst) return false;
      }
      return true;
    });
    return in;
  }
};

// A sink that writes every other frame it is offered to the connection's
// own socket, as a tunnel's bridge sends it on, when the socket holds
// nothing: the stream stays whole only if the connection offers whole
// frames, at frame boundaries, and writes to the socket only what the sink
// refused.
class socketSink final : public FrameSink {
 public:
  explicit socketSink(size_t most) : most_(most) {}
  std::atomic<int> fd{-1};
  std::atomic<int> took{0}, offered{0};

  bool TakeFrame(std::string_view head, std::string_view payload) override {
    ++offered;
    EXPECT_LE(head.size() + payload.size(), most_);
    if (head.size() < 2) {
      ADD_FAILURE() << "a head of " << head.size() << " bytes";
      return false;
    }
    uint64_t n = uint8_t(head[1]) & 0x7f;
    size_t at = 2;
    if (n == 126 || n == 127) {
      int len = n == 126 ? 2 : 8;
      n = 0;
      for (int i = 0; i < len && at < head.size(); ++i) n = n << 8 | uint8_t(head[at++]);
    }
    if ((uint8_t(head[1]) & 0x80) != 0) at += 4;  // masked
    EXPECT_TRUE(head.size() == at && n == payload.size() && (uint8_t(head[0]) & 0x80) != 0)
        << "not one whole frame: head " << head.size() << ", payload " << payload.size();
    // What the socket surely takes whole at once when it holds nothing.
    if (head.size() + payload.size() > 8192) return false;
    int queued = 0;
    if (flip_.fetch_xor(1) == 0 || fd.load() < 0 || ::ioctl(fd.load(), SIOCOUTQ, &queued) != 0 || queued != 0) {
      return false;
    }
    std::string frame = std::string(head) + std::string(payload);
    ssize_t sent = ::send(fd.load(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EAGAIN) return false;
    EXPECT_EQ(sent, ssize_t(frame.size())) << "the sink cut a frame";
    ++took;
    return true;
  }

 private:
  size_t most_;
  std::atomic<int> flip_{0};
};

struct InterleaveCase {
  const char* name;
  bool deflate;       // messages at or over the threshold go through the layer's deflate
  bool clientWrites;  // masked frames
  bool metered;       // written in pieces
  bool sink = false;  // the accepting side's own frames are offered to a socketSink
};

TEST(Write, ConcurrentWritersPingsAndAFullSocketKeepEveryMessageWholeAndInOrder) {
  // Sizes around the length encodings and the deflate threshold (512).
  const size_t sizes[] = {0, 1, 125, 126, 127, 511, 512, 65535, 65536, 65537, 200000, 3};
  const InterleaveCase cases[] = {
      {"server plain", false, false, false},
      {"client plain", false, true, false},
      {"server deflate", true, false, false},
      {"client deflate metered", true, true, true},
      {"server metered", false, false, true},
      {"server through a sink", false, false, false, true},
      {"server metered through a sink", false, false, true, true},
      {"server deflate metered through a sink", true, false, true, true},
  };
  constexpr int kWriters = 3;
  constexpr int kRounds = 4;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto meter = tc.metered ? std::make_shared<Meter>() : nullptr;
    DialOptions d{.Host = "h", .Deflate = tc.deflate, .ReadLimit = 1 << 20};
    AcceptOptions a{.Deflate = tc.deflate, .ReadLimit = 1 << 20};
    (tc.clientWrites ? d.meter : a.meter) = meter;
    auto sink = tc.sink ? std::make_shared<socketSink>(tc.metered ? kWritePiece : SIZE_MAX) : nullptr;
    a.sink = sink;
    // The sink writes to a descriptor of its own for the socket, as the
    // bridge writes to its link.
    base::Fd sinkFd;
    auto [client, server] = dialAndAccept(d, a, 16384, [&](int fd) {
      sinkFd = base::Fd(::dup(fd));
      if (sink) sink->fd = sinkFd.get();
    });
    ASSERT_TRUE(client && server);
    std::shared_ptr<Conn> writer = tc.clientWrites ? client : server;
    std::shared_ptr<Conn> reader = tc.clientWrites ? server : client;

    // The reader holds its first message back for a while, so that the
    // writers meet a full socket and their frames wait for room.
    const size_t want = size_t(kWriters) * kRounds * std::size(sizes);
    auto in = Inbox::Start(*reader, want, true);
    // The writer reads too: pings from the reader are answered by the
    // layer between the writer's own frames.
    auto writerIn = collect(*writer);

    auto pingsOk = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; ++w) {
      ts.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          for (size_t i = 0; i < std::size(sizes); ++i) {
            int seq = r * int(std::size(sizes)) + int(i);
            std::string m = taggedMessage(w, seq, std::max<size_t>(sizes[i], 2));
            base::Error err = w == 0 ? writer->WriteFrom({}, true, m) : writer->Write({}, true, std::move(m));
            ASSERT_FALSE(err) << err.message();
            if (seq % 5 == 0) {
              // Pings from both ends, beside the messages.
              for (auto* c : {writer.get(), reader.get()}) {
                c->StartPing([pingsOk](base::Error e) {
                  if (!e) pingsOk->fetch_add(1);
                });
              }
            }
          }
        }
      });
    }
    ASSERT_TRUE(in->first.WaitFor(std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader->ResumeRead();
    for (auto& t : ts) t.join();
    ASSERT_TRUE(in->enough.WaitFor(std::chrono::seconds(20)));
    {
      std::lock_guard l(in->mu);
      ASSERT_FALSE(in->end) << in->end.message();
      ASSERT_EQ(in->got.size(), want);
      std::map<int, int> next;
      for (const auto& m : in->got) {
        ASSERT_GE(m.data.size(), 2u);
        int w = m.data[0], seq = static_cast<unsigned char>(m.data[1]);
        ASSERT_EQ(seq, next[w]) << "writer " << w;
        ++next[w];
        size_t n = std::max<size_t>(sizes[size_t(seq) % std::size(sizes)], 2);
        ASSERT_EQ(m.data.size(), n) << "writer " << w << " message " << seq;
        EXPECT_TRUE(m.data == taggedMessage(w, seq, n)) << "writer " << w << " message " << seq;
        EXPECT_TRUE(m.binary);
      }
    }
    // Pings were answered beside the frames (one side's pings do not
    // overlap, so some were refused as outstanding).
    EXPECT_GT(pingsOk->load(), 0);
    if (meter) {
      EXPECT_GT(meter->sent.load(), 0);
    }
    if (sink) {
      EXPECT_GT(sink->took.load(), 0);
      EXPECT_LT(sink->took.load(), sink->offered.load());
      sink->fd = -1;
    }
    sinkFd.Reset();  // the peer's close waits for the socket's end
    ASSERT_FALSE(client->Close(1000, ""));
  }
}

TEST(Write, AWriteRacingACloseEndsWithAnErrorAndLeavesOnlyWholeMessages) {
  enum class How { kDropWriter, kCloseWriter, kPeerCloses, kDropPeer };
  struct RaceCase {
    const char* name;
    How how;
    bool clientWrites;
  };
  const RaceCase cases[] = {
      {"writer dropped", How::kDropWriter, false},
      {"writer closes", How::kCloseWriter, true},
      {"peer closes", How::kPeerCloses, false},
      {"peer dropped", How::kDropPeer, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [client, server] = dialAndAccept({.Host = "h", .Deflate = false, .ReadLimit = 1 << 20},
                                          {.Deflate = false, .ReadLimit = 1 << 20}, 16384);
    ASSERT_TRUE(client && server);
    std::shared_ptr<Conn> writer = tc.clientWrites ? client : server;
    std::shared_ptr<Conn> reader = tc.clientWrites ? server : client;
    auto in = Inbox::Start(*reader, 0, false);
    (void)collect(*writer);
    std::atomic<int> written{0};
    base::Error last;
    std::thread w([&] {
      for (int seq = 0;; ++seq) {
        base::Error err = writer->Write({}, true, taggedMessage(1, seq & 0xff, 65536));
        if (err) {
          last = err;
          return;
        }
        written.fetch_add(1);
      }
    });
    while (written.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    switch (tc.how) {
      case How::kDropWriter:
        writer->CloseNow();
        break;
      case How::kCloseWriter:
        (void)writer->Close(1000, "");
        break;
      case How::kPeerCloses:
        (void)reader->Close(1000, "");
        break;
      case How::kDropPeer:
        reader->CloseNow();
        break;
    }
    w.join();
    EXPECT_TRUE(last);
    // What arrived is a run of whole messages from the first, then the end.
    ASSERT_TRUE(in->ended.WaitFor(std::chrono::seconds(10)));
    {
      std::lock_guard l(in->mu);
      for (size_t seq = 0; seq < in->got.size(); ++seq) {
        ASSERT_EQ(in->got[seq].data.size(), 65536u) << seq;
        ASSERT_TRUE(in->got[seq].data == taggedMessage(1, int(seq & 0xff), 65536)) << seq;
      }
    }
    // Later writes fail at once.
    EXPECT_TRUE(writer->Write({}, true, "late"));
  }
}

}  // namespace
}  // namespace internal::wsconn
