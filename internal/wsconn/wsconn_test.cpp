#include "internal/wsconn/wsconn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/sync/chan.h"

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

Dialled dialAndAccept(DialOptions d, AcceptOptions a) {
  auto p = socketPair();
  base::Result<std::shared_ptr<Conn>> accepted = base::Unexpected(base::New("not run"));
  std::thread srv([&] { accepted = AcceptFd(std::move(p.server), a); });
  auto c = Dial({}, std::move(p.client), d);
  srv.join();
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE(accepted) << accepted.error().message();
  if (!c || !accepted) return {};
  return {*c, *accepted};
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
  ASSERT_FALSE(client->Close(1000, ""));
}

}  // namespace
}  // namespace internal::wsconn
