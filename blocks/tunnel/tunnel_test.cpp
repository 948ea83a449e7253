/*
 * Drives both tunnel flavors, mostly over real sockets, and checks their options, close codes,
 * connection counts and clean-up. A test creates the block through Creator, feeds it the session's
 * events, and serves a data stream on one end of a socket pair while it acts as the client on the
 * other. Dial tests put a local server behind the block; listen tests connect to the block's
 * address and take its connection_requested event from listenFixture. Data blocks until its relay
 * is over, so relaying tests run serve on a thread and end the stream or the block before they
 * join it.
 */
#include "blocks/tunnel/tunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/netapi/netapi.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/data/data.h"

namespace blocks::tunnel {
namespace {

namespace blk = ::sdk::block;
namespace data = ::sdk::block::data;
using sdk::apitypes::BlockID;
using sdk::apitypes::ClientID;

// One end of a socket pair as a block's data stream; the test holds the
// other end as the client.
class pairStream final : public data::Stream, public ::internal::session::ReadCanceler {
 public:
  // Takes over fd and closes it on destruction, which leaves openStream only the peer end to
  // close.
  explicit pairStream(int fd) : fd_(fd) {}
  ~pairStream() override { ::close(fd_); }
  base::Error CloseRead() override { return {}; }
  // Shuts down one direction only: the peer reads end of input but can still send.
  base::Error CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (cancelled_) return base::Unexpected(base::New("read cancelled"));
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // Asked again after the read because CancelRead wakes a blocked read by shutting the socket
    // down, and that read then returns 0. Without this second look a cancelled read would pass for
    // an ordinary end of input.
    if (cancelled_) return base::Unexpected(base::New("read cancelled"));
    if (n < 0) return base::Unexpected(base::New("read failed"));
    if (n == 0) return base::Unexpected(base::ErrEOF);
    return size_t(n);
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    size_t done = 0;
    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // makes a vanished peer an error here instead of a SIGPIPE that would end the test program.
    while (done < d.size()) {
      ssize_t n = ::send(fd_, d.data() + done, d.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return base::Unexpected(base::New("write failed"));
      done += size_t(n);
    }
    return done;
  }
  void CancelRead(base::Error) override {
    // Set before the shutdown, or a reader woken by it could still find the flag false and report
    // end of input.
    cancelled_ = true;
    ::shutdown(fd_, SHUT_RD);
  }

 private:
  int fd_;
  // Atomic because the cancel comes from another thread than the one blocked in Read.
  std::atomic<bool> cancelled_{false};
};

// A TCP server on 127.0.0.1 that echoes each connection and half-closes
// after the peer's end of input; with hold, it never sends its end.
class echoServer {
 public:
  explicit echoServer(bool hold = false) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks a free one and parallel test runs
    // do not collide; getsockname below fetches the choice in network byte order.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown of the listening socket makes accept fail, and that is how
        // this loop ends.
        if (c < 0) return;
        // Counted on the accept thread before any byte is echoed, so a test that has read an echo
        // also sees its connection in accepted().
        ++accepted_;
        workers_.emplace_back([this, c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          if (!hold_) ::shutdown(c, SHUT_WR);
          char one;
          while (::read(c, &one, 1) > 0) {
          }
          ::close(c);
        });
      }
    });
  }
  ~echoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is joined first because it is the one that appends to workers_; after that
    // the vector no longer changes and can be walked.
    thread_.join();
    // A worker returns only once its peer has ended or failed, so the relays must be over before
    // the server is destroyed, or this join hangs.
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  bool hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Uses an empty context and a creator without agent sockets, so it suits the tunnels that need
// neither an identity nor an agent. The block outlives the local creator. A refused create is
// recorded as a failure and gives null.
std::shared_ptr<blk::Block> mustCreate(std::string_view flavor, std::string json) {
  Creator c;
  auto b = c.Create({}, flavor, blk::Options::JSON(std::move(json)));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? *b : nullptr;
}

// Calls the block's method directly, past the method table and its JSON; infoJSON below takes the
// long way through the bound table and so also covers the encoded form.
Info info(const std::shared_ptr<blk::Block>& b) {
  auto out = dynamic_cast<tunnelBlock*>(b.get())->infoAPI({}, {});
  EXPECT_TRUE(out.has_value());
  return out ? *out : Info{};
}

std::string infoJSON(const std::shared_ptr<blk::Block>& b) {
  auto out = dynamic_cast<blk::APIProvider*>(b.get())->API().CallJSON({}, "info", "{}");
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  if (!out) return "";
  auto text = out->MarshalJSON();
  return text ? *text : "";
}

// Attaches the block as id and gives it owner.
void own(const std::shared_ptr<blk::Block>& b, const BlockID& id, const ClientID& owner) {
  // The attach goes first, since it tells the block its ID and an OwnerChanged that names another
  // block is ignored.
  b->Event(blk::event::SessionAttached{sdk::apitypes::NewSessionID(), id});
  b->Event(blk::event::OwnerChanged{id, owner, {}, {}});
}

// A stream opened by client with the subprotocol and ref; the test talks
// through peer.
struct openStream {
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<pairStream> stream;
  // -1 stands for no descriptor, which the destructor leaves alone.
  int peer = -1;
  ~openStream() {
    if (peer >= 0) ::close(peer);
  }
};

// A zero client is left out of the context altogether instead of being stored as zero, which gives
// checkStream the missing caller it has to cope with. The peer end belongs to the returned
// openStream.
std::unique_ptr<openStream> newStream(const ClientID& client, std::string sub = std::string(kSubprotocol)) {
  auto s = std::make_unique<openStream>();
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  s->stream = std::make_unique<pairStream>(sv[0]);
  s->peer = sv[1];
  base::Context ctx = data::WithSubprotocol(base::Background(), std::move(sub));
  if (!client.IsZero()) ctx = data::WithClientID(ctx, client);
  // This cancel takes a cause, and the tests choose it to play an orderly close, a lost connection
  // or a closed block.
  auto [c, cancel] = base::WithCancel(ctx);
  s->ctx = c;
  s->cancel = cancel;
  return s;
}

// Returns only when Data does. A refused stream comes back at once and can be served inline; a
// relayed one needs a thread of its own.
base::Error serve(const std::shared_ptr<blk::Block>& b, openStream& s, std::string ref) {
  return dynamic_cast<blk::DataProvider*>(b.get())->Data(s.ctx, data::Ref(std::move(ref)), *s.stream);
}

// End of input and a read error finish it alike, so callers compare the text. It blocks until the
// other side ends its output.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

TEST(TunnelCreator, DescribesItselfAndBothFlavors) {
  Creator c;
  EXPECT_EQ(c.Describe().Title, "Tunnel");
  EXPECT_EQ(c.Describe().Description, "Forwards connections between this machine and a client.");
  auto f = c.Flavors();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f["dial"].Title, "Dial tunnel");
  EXPECT_EQ(f["listen"].Title, "Listen tunnel");
  // Resolve returns an error, and an empty one converts to false, so EXPECT_FALSE here means
  // success; the same reading holds for the error checks further down.
  EXPECT_FALSE(MethodTable().Resolve()) << "every method's schemas resolve";
  auto api = c.DescribeAPI();
  ASSERT_EQ(api.Methods.count("info"), 1u);
  EXPECT_EQ(api.Methods["info"].Description,
            "Return what the tunnel forwards and how many connections it is relaying.");
  ASSERT_EQ(api.Events.count("connection_requested"), 1u);
  // ClientIDs are plain strings in the schemas.
  auto lastOwner = api.Methods["info"].Output->properties.at("last_owner");
  EXPECT_EQ(lastOwner->types, std::vector<std::string>{"string"});
  auto client = api.Events["connection_requested"]->properties.at("client");
  EXPECT_EQ(client->types, std::vector<std::string>{"string"});
  EXPECT_EQ(f["dial"].Spec->properties.at("port")->description,
            "The port to connect to, from 1 to 65535. Required unless path is given.");
}

TEST(TunnelCreator, DialOptionsTable) {
  // The last accepted length and the first refused one.
  const std::string s255(255, 'a'), s256(256, 'a');
  struct Case {
    std::string options;
    std::string err;  // empty: accepted
    bool invalidRequest = true;
  } cases[] = {
      {R"({"host":"::1","port":22})", ""},
      {R"({"host":"127.0.0.1","port":1,"client_address":")" + s255 + R"("})", ""},
      {R"({"host":"127.0.0.1","port":1,"client_address":")" + s256 + R"("})",
       "client_address is 256 bytes, longer than 255"},
      {R"({"path":"/tmp/x.sock","port":22})", "give either path or host and port, not both"},
      {R"({"path":"/tmp/x.sock","host":"h"})", "give either path or host and port, not both"},
      {R"({})", "streamrelay: dialer needs a host or a path"},
      {R"({"host":"localhost"})", "streamrelay: dialer needs a port"},
      {R"({"path":"rel/x.sock"})", "path: \"rel/x.sock\" is not an absolute path and does not start with ~/"},
      {R"({"hots":"localhost","port":22})", "unknown", false},
      {R"({"host":"localhost","port":70000})", "", false},
  };
  for (const auto& c : cases) {
    Creator cr;
    auto b = cr.Create({}, "dial", blk::Options::JSON(c.options));
    // An empty err is not enough to mean accepted: the port 70000 row also has invalidRequest
    // false, so it goes on to the refusal checks with its text left uncompared.
    if (c.err.empty() && c.invalidRequest) {
      EXPECT_TRUE(b.has_value()) << c.options << ": " << (b ? "" : b.error().message());
      continue;
    }
    ASSERT_FALSE(b.has_value()) << c.options;
    if (c.invalidRequest) {
      EXPECT_EQ(b.error().message(), c.err) << c.options;
      EXPECT_TRUE(base::Is(b.error(), ::internal::netapi::ErrInvalidRequest)) << c.options;
    } else {
      // Decoding failures are matched by a fragment, while the block's own messages above are
      // compared whole.
      if (!c.err.empty()) EXPECT_NE(b.error().message().find(c.err), std::string::npos) << b.error().message();
      // Options that do not decode are still the caller's to mend.
      EXPECT_TRUE(base::Is(b.error(), blk::api::ErrInvalidInput)) << b.error().message();
    }
  }
  Creator cr;
  // The empty options do not matter here: neither flavor name matches, so nothing is decoded
  // before the refusal.
  auto unknown = cr.Create({}, "tcp", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown flavor \"tcp\"");
  EXPECT_TRUE(base::Is(unknown.error(), ::internal::netapi::ErrInvalidRequest));
}

TEST(TunnelCreator, TargetsAndPaths) {
  // An IPv6 host is bracketed in the target, which keeps its own colons apart from the one before
  // the port.
  EXPECT_EQ(info(mustCreate("dial", R"({"host":"::1","port":22})")).Target, "[::1]:22");
  // The whole text is compared, which also proves that unset fields such as the client address and
  // last owner are left out and not written empty.
  EXPECT_EQ(infoJSON(mustCreate("dial", R"({"host":"::1","port":22})")),
            R"({"flavor":"dial","target":"[::1]:22","connections":0})");
  // The doubled slash collapses and x/.. cancels out, which leaves /run/y.sock; the path as the
  // caller wrote it is kept separately.
  auto p = mustCreate("dial", R"({"path":"/run//x/../y.sock"})");
  EXPECT_EQ(info(p).Target, "/run/y.sock");
  EXPECT_EQ(info(p).RequestedPath, "/run//x/../y.sock");

  const char* old = std::getenv("HOME");
  // Copied because the setenv below may overwrite the storage getenv pointed into.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  auto r = resolvePath("path", "~/sock/./a");
  // HOME belongs to the whole process, so it is put back before the assertions, one of which can
  // leave the test early.
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "/home/someone/sock/a");
  // None of these starts with "/" or "~/": "~x/a" would name another account's home, and a lone
  // "~" lacks the slash.
  for (const char* bad : {"~x/a", "", "a", "./a", "~"}) {
    auto e = resolvePath("path", bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(base::Is(e.error(), ::internal::netapi::ErrInvalidRequest));
  }
}

TEST(TunnelCreator, RestoreOfAFixedPlaceThatIsTakenCannotBeRetried) {
  Creator c;
  // A path held by a live socket of another program.
  auto dir = std::filesystem::temp_directory_path() / ("tunnel-restore-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "held.sock").string();
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  // The path is taken, so the inner Create fails, and because the options carry a path Restore
  // marks the failure as final.
  auto r = c.Restore({}, "listen", blk::Options::JSON(R"({"path":")" + path + R"("})"), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), blk::ErrCannotRestore)) << r.error().message();
  // The wrapped error still matches the original conflict, so a caller can see both that a restore
  // is pointless and why.
  EXPECT_TRUE(base::Is(r.error(), blk::api::ErrConflict)) << r.error().message();
  // The same options on TCP are not a fixed place: a plain failure.
  auto tcp = c.Restore({}, "listen", blk::Options::JSON(R"({"address":"::1%lo"})"), nullptr);
  // The zone in the address makes this create fail as well, but with no path and no ssh_agent in
  // the options Restore hands the error on unmarked.
  ASSERT_FALSE(tcp.has_value());
  EXPECT_FALSE(base::Is(tcp.error(), blk::ErrCannotRestore));
  ::close(l);
  std::filesystem::remove_all(dir);

  // The key is misspelt on purpose. Strict decoding refuses it instead of quietly listening on the
  // default address, and the decoder's error is not turned into ErrInvalidRequest.
  auto strict = c.Create({}, "listen", blk::Options::JSON(R"({"adress":"0.0.0.0"})"));
  ASSERT_FALSE(strict.has_value());
  EXPECT_FALSE(base::Is(strict.error(), ::internal::netapi::ErrInvalidRequest));
  EXPECT_TRUE(base::Is(strict.error(), blk::api::ErrInvalidInput)) << strict.error().message();
  // These options are valid, so the refusal can only come from the context that ended beforehand.
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  EXPECT_FALSE(c.Create(cancelled.ctx, "dial", blk::Options::JSON(R"({"host":"h","port":1})")).has_value());
}

TEST(TunnelCreator, ClientEndLimit) {
  EXPECT_FALSE(checkClientEnd("client_target", std::string(255, 'x')));
  auto e = checkClientEnd("client_target", std::string(256, 'x'));
  EXPECT_EQ(e.message(), "client_target is 256 bytes, longer than 255");
}

TEST(DialTunnel, StreamChecksTable) {
  echoServer echo;
  auto b = mustCreate("dial", R"({"host":"127.0.0.1","port":)" + std::to_string(echo.port()) + "}");
  const BlockID id = sdk::apitypes::NewBlockID();
  const ClientID owner = sdk::apitypes::NewClientID(), other = sdk::apitypes::NewClientID();
  struct Case {
    const char* name;
    ClientID client;
    std::string sub, ref;
    data::CloseCode code;
  } cases[] = {
      {"empty name", owner, std::string(kSubprotocol), "conn:", data::CloseRefNotFound},
      {"other prefix", owner, std::string(kSubprotocol), "stream:x", data::CloseRefNotFound},
      {"terminal subprotocol", owner, "jov.data.terminal.v1", "conn:x", data::CloseSubprotocolNotSupported},
      {"no owner yet", owner, std::string(kSubprotocol), "conn:x", data::ClosePolicy},
  };
  // The block has no owner during this loop. The first three rows still report their own fault,
  // which shows that the subprotocol and the ref are checked before ownership; only the last row
  // reaches the owner check.
  for (const auto& c : cases) {
    auto s = newStream(c.client, c.sub);
    EXPECT_EQ(data::CloseCodeOf(serve(b, *s, c.ref)), c.code) << c.name;
  }
  own(b, id, owner);
  // A stranger with a valid ID and a caller with none at all get the same answer.
  for (const ClientID& who : {other, ClientID{}}) {
    auto s = newStream(who);
    base::Error err = serve(b, *s, "conn:x");
    EXPECT_EQ(data::CloseCodeOf(err), data::ClosePolicy);
    EXPECT_EQ(err.message(), "policy: tunnel: only the block's owner may open its streams");
  }
  EXPECT_EQ(echo.accepted(), 0) << "a refused stream must not dial";

  // The owner's connection drops: last_owner stays, streams are refused.
  b->Event(blk::event::OwnerChanged{id, {}, owner, {}});
  // The event carried an empty new owner and the former one in the next field; the block goes on
  // reporting the former one though it no longer admits it.
  EXPECT_EQ(info(b).LastOwner, owner);
  auto s = newStream(owner);
  EXPECT_EQ(data::CloseCodeOf(serve(b, *s, "conn:x")), data::ClosePolicy);
  // An OwnerChanged of another block changes nothing.
  b->Event(blk::event::OwnerChanged{sdk::apitypes::NewBlockID(), owner, {}, {}});
  auto s2 = newStream(owner);
  // Had the foreign event been applied, owner would be admitted again and this call would start a
  // relay instead of returning a refusal.
  EXPECT_EQ(data::CloseCodeOf(serve(b, *s2, "conn:x")), data::ClosePolicy);
}

TEST(DialTunnel, RelaysAndCountsConnections) {
  echoServer echo;
  auto b = mustCreate("dial", R"({"host":"127.0.0.1","port":)" + std::to_string(echo.port()) +
                                  R"(,"client_address":"127.0.0.1:8080"})");
  const BlockID id = sdk::apitypes::NewBlockID();
  const ClientID owner = sdk::apitypes::NewClientID();
  own(b, id, owner);

  // 1 MiB is far more than the 64 KiB buffers of the echo server, so the payload has to cross in
  // many pieces.
  constexpr size_t kBytes = 1 << 20;
  std::string payload(kBytes, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0 but
  // byte 256 is 1793, or 1 in its low eight bits. A lost or swapped stretch therefore shows in the
  // comparison.
  for (size_t i = 0; i < kBytes; ++i) payload[i] = char(i * 7 + i / 251);

  auto s1 = newStream(owner), s2 = newStream(owner);
  base::Error e1, e2;
  std::thread t1([&] { e1 = serve(b, *s1, "conn:one"); });
  std::thread t2([&] { e2 = serve(b, *s2, "conn:two"); });
  // Both are relaying once each has echoed something back.
  for (auto* s : {s1.get(), s2.get()}) {
    ASSERT_EQ(::write(s->peer, "x", 1), 1);
    char c;
    ASSERT_EQ(::read(s->peer, &c, 1), 1);
  }
  EXPECT_EQ(info(b).Connections, 2);
  EXPECT_EQ(infoJSON(b).find(R"("client_address":"127.0.0.1:8080")") != std::string::npos, true);

  std::string got;
  // The echo must be drained while the payload is still being written. Otherwise the returning
  // bytes fill the socket buffers, the relay and the server stall, and the write loop below never
  // finishes.
  std::thread reader([&] { got = readAll(s1->peer); });
  size_t off = 0;
  while (off < payload.size()) {
    ssize_t n = ::write(s1->peer, payload.data() + off, payload.size() - off);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  ::shutdown(s1->peer, SHUT_WR);  // the half-close reaches the echo server,
  reader.join();                  // whose own end comes back as end of input
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  // Both directions have ended by now, so the client's close counts as orderly and Data returns
  // nothing. StreamEndCourses sends the same cause too early and gets an abort.
  s1->cancel(data::ErrClosedByClient);
  t1.join();
  EXPECT_FALSE(e1) << e1.message();

  ::shutdown(s2->peer, SHUT_WR);
  (void)readAll(s2->peer);
  s2->cancel(data::ErrClosedByClient);
  t2.join();
  EXPECT_FALSE(e2) << e2.message();
  // Checked after both joins, since the count is sure to have dropped only once Data has returned.
  EXPECT_EQ(info(b).Connections, 0);
  EXPECT_EQ(info(b).LastOwner, owner);
}

TEST(DialTunnel, StreamEndCourses) {
  struct Case {
    const char* name;
    base::Error cause;
    std::string want;  // text of the result
    data::CloseCode code;
  } cases[] = {
      {"closed early by the client", data::ErrClosedByClient,
       "aborted: streamrelay: stream closed before the connection finished", data::CloseAborted},
      {"lost", data::ErrConnectionLost, "aborted: streamrelay: stream ended: data connection lost",
       data::CloseAborted},
      {"block closed", data::ErrBlockClosed, "streamrelay: stream ended: data block closed", data::CloseBlockClosed},
  };
  for (const auto& c : cases) {
    // Neither the client nor the holding server ends its output before the cancel, so the
    // connection is unfinished in every row.
    echoServer echo(/*hold=*/true);
    auto b = mustCreate("dial", R"({"host":"127.0.0.1","port":)" + std::to_string(echo.port()) + "}");
    const BlockID id = sdk::apitypes::NewBlockID();
    const ClientID owner = sdk::apitypes::NewClientID();
    own(b, id, owner);
    auto s = newStream(owner);
    base::Error err;
    std::thread t([&] { err = serve(b, *s, "conn:n"); });
    ASSERT_EQ(::write(s->peer, "x", 1), 1);
    char ch;
    // The echoed byte proves that the relay is running. A cancel sent earlier could strike while
    // the block is still dialling and give another error.
    ASSERT_EQ(::read(s->peer, &ch, 1), 1);
    s->cancel(c.cause);
    t.join();
    // The first two causes gain the "aborted: " prefix from relayError's close error; a closed
    // block passes through unwrapped and keeps its own code.
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(data::CloseCodeOf(err), c.code) << c.name;
    EXPECT_EQ(info(b).Connections, 0);
  }
}

TEST(DialTunnel, NothingListensGivesAborted) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // the port is free and nothing listens
  auto b = mustCreate("dial", R"({"host":"127.0.0.1","port":)" + std::to_string(ntohs(a.sin_port)) + "}");
  const ClientID owner = sdk::apitypes::NewClientID();
  own(b, sdk::apitypes::NewBlockID(), owner);
  auto s = newStream(owner);
  base::Error err = serve(b, *s, "conn:n");
  EXPECT_EQ(data::CloseCodeOf(err), data::CloseAborted) << err.message();
  // The abort still carries the relay's own explanation, so the owner can learn why the dial
  // failed.
  EXPECT_NE(err.message().find("streamrelay: "), std::string::npos) << err.message();
  // A dial that failed must not leave a connection in the count.
  EXPECT_EQ(info(b).Connections, 0);
}

TEST(DialTunnel, UnixSocketAndRestore) {
  auto dir = std::filesystem::temp_directory_path() / ("tunnel-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "echo.sock").string();
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  std::thread server([&] {
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) return;
    // Replies only after end of input, so the answer read below proves that the client's
    // half-close crossed the tunnel.
    std::string in = readAll(c);
    (void)::write(c, in.data(), in.size());
    ::close(c);
  });

  // A restored tunnel is the same as a new one, and has no owner until the
  // session reports one.
  Creator cr;
  std::string opts = R"({"path":")" + path + R"("})";
  auto r = cr.Restore({}, "dial", blk::Options::JSON(opts), nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto b = *r;
  // The temporary path needs no rewriting, so the resolved target and the requested path agree
  // here, unlike in TargetsAndPaths.
  EXPECT_EQ(info(b).Target, path);
  EXPECT_EQ(info(b).RequestedPath, path);
  const ClientID owner = sdk::apitypes::NewClientID();
  const BlockID id = sdk::apitypes::NewBlockID();
  b->Event(blk::event::SessionAttached{sdk::apitypes::NewSessionID(), id});
  {
    auto s = newStream(owner);
    // Having an ID is not enough: this caller becomes the owner only with the event below.
    EXPECT_EQ(data::CloseCodeOf(serve(b, *s, "conn:a")), data::ClosePolicy);
  }
  b->Event(blk::event::OwnerChanged{id, owner, {}, {}});
  auto s = newStream(owner);
  base::Error err;
  std::thread t([&] { err = serve(b, *s, "conn:a"); });
  ASSERT_EQ(::write(s->peer, "over unix", 9), 9);
  ::shutdown(s->peer, SHUT_WR);
  EXPECT_EQ(readAll(s->peer), "over unix");
  s->cancel(data::ErrClosedByClient);
  t.join();
  EXPECT_FALSE(err) << err.message();
  server.join();
  ::close(l);
  std::filesystem::remove_all(dir);
}

TEST(RelayStream, EndSignalsAndRelease) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  // Owns sv[0], and its peer is already gone; the cases below exchange no data and look only at
  // signals and causes. It is declared outside their blocks because a relay stream keeps a plain
  // reference to it.
  pairStream ps(sv[0]);
  {
    // An orderly close by the client is no failure.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto rs = newRelayStream(ctx, ps);
    EXPECT_FALSE(rs->Err());
    cancel(data::ErrClosedByClient);
    // The context's end may be reported on another thread, and Err gives nothing until Done has
    // fired, so the wait has to come before the check.
    rs->Done().Wait();
    EXPECT_FALSE(rs->Err());
    EXPECT_FALSE(rs->Close());
  }
  {
    // A lost stream is; CancelRead keeps only the first cause.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto rs = newRelayStream(ctx, ps);
    rs->CancelRead(base::New("first"));
    rs->CancelRead(base::New("second"));
    cancel(data::ErrConnectionLost);
    rs->Done().Wait();
    EXPECT_TRUE(base::Is(rs->Err(), data::ErrConnectionLost));
    // Wait returns only after the release, so Close has to come from another thread; calling Wait
    // first on this one alone would block for good.
    std::thread closer([&] { (void)rs->Close(); });
    EXPECT_EQ(rs->Wait().message(), "first");
    closer.join();
    EXPECT_FALSE(rs->Close());  // a second close does nothing
  }
  {
    // Closed first: the context's later end records nothing.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto rs = newRelayStream(ctx, ps);
    // Close fires Done itself and marks the stream closed, so Done no longer implies that the
    // context has ended.
    EXPECT_FALSE(rs->Close());
    EXPECT_TRUE(rs->Done().IsClosed());
    cancel(data::ErrConnectionLost);
    EXPECT_FALSE(rs->Err());
    rs->CancelRead(base::New("late"));
    // The late cause was dropped because the stream was already closed, and Wait does not block
    // since the release has happened.
    EXPECT_FALSE(rs->Wait());
  }
}

// ---------------------------------------------------------------- listen tunnels

// Connects to 127.0.0.1:port; -1 on failure.
int dialTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // connect succeeds as soon as the kernel queues the connection, so a valid descriptor does not
  // show that the tunnel has accepted it or has an owner for it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(const std::string& address) { return uint16_t(std::stoi(address.substr(address.rfind(':') + 1))); }

// Reads until the peer's end; true when the connection ended, whether by a
// reset or a plain end, within the limit.
bool ends(int fd, std::chrono::seconds limit = std::chrono::seconds(20)) {
  timeval tv{};
  tv.tv_sec = limit.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    // With the receive time-out set above, EAGAIN means that the limit passed with the connection
    // still open. Other errors, such as a reset, count as its end.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Whether info reports n connections within a few seconds.
bool waitConnections(const std::shared_ptr<blk::Block>& b, int64_t n) {
  // 500 tries with 10 ms between them allow about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (info(b).Connections == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A listen tunnel with its emitter, owned by owner.
struct listenFixture {
  std::shared_ptr<blk::Block> block;
  ListenerBlock* listener = nullptr;
  // Unbuffered, so an action is handed over only when next() is there to receive it.
  base::Chan<blk::action::Action> actions{0};
  BlockID id = sdk::apitypes::NewBlockID();
  ClientID owner = sdk::apitypes::NewClientID();

  explicit listenFixture(std::string options = "{}", bool owned = true) {
    block = mustCreate("listen", std::move(options));
    listener = dynamic_cast<ListenerBlock*>(block.get());
    // The emitter is in place before the session's events and before any test dials, so no request
    // can arise without a channel to go out on.
    listener->SetEmitter(actions);
    block->Event(blk::event::SessionAttached{sdk::apitypes::NewSessionID(), id});
    if (owned) block->Event(blk::event::OwnerChanged{id, owner, {}, {}});
  }
  ~listenFixture() {
    // Runs a second time after a test that has closed the block itself, so this relies on Close
    // bearing repetition.
    if (block) (void)block->Close();
  }
  uint16_t port() { return portOf(info(block).Address); }
  // The next connection_requested, or nothing within the limit.
  std::optional<ConnectionRequested> next(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto a = actions.Recv(ctx);
    cancel();
    if (!a) return std::nullopt;
    const auto* t = std::get_if<blk::action::TypedEventAction>(&*a);
    // Another kind of action, or another event, is consumed and reported as nothing, so the test
    // that expected a request fails at its own check.
    if (t == nullptr || t->get<ConnectionRequested>() == nullptr) return std::nullopt;
    EXPECT_EQ(t->Name(), "connection_requested");
    // Returned by value, because t points into the local action.
    return t->get<ConnectionRequested>()->Payload;
  }
};

TEST(ListenTunnel, OptionsTable) {
  struct Case {
    std::string options;
    std::string err;  // empty: accepted
  } cases[] = {
      {R"({"address":"::1%eth0"})", "listen address \"::1%eth0\" has a zone"},
      {R"({"address":"localhost"})", "listen address: "},
      {R"({"path":"/tmp/x.sock","port":1})", "give either path or address and port, not both"},
      {R"({"path":"/tmp/x.sock","address":"127.0.0.1"})", "give either path or address and port, not both"},
      {R"({"ssh_agent":true,"port":2})", "ssh_agent chooses where the tunnel listens, so give no path, address or port"},
      {R"({"ssh_agent":true})", "this server cannot forward an SSH agent to a session's terminals"},
      {R"({"path":"/proc/version"})", "the path exists and is not a socket"},
      {R"({"client_target":")" + std::string(256, 't') + R"("})", "client_target is 256 bytes, longer than 255"},
  };
  for (const auto& c : cases) {
    Creator cr;
    // This creator was given no agent sockets, which is what the row with ssh_agent alone runs
    // into; the row that adds a port is refused for the combination.
    auto b = cr.Create({}, "listen", blk::Options::JSON(c.options));
    ASSERT_FALSE(b.has_value()) << c.options;
    EXPECT_NE(b.error().message().find(c.err), std::string::npos) << c.options << ": " << b.error().message();
    EXPECT_TRUE(base::Is(b.error(), ::internal::netapi::ErrInvalidRequest)) << c.options;
  }

  // The default: loopback, with the port that was picked.
  listenFixture f(R"({"client_target":"web:80"})");
  Info in = info(f.block);
  EXPECT_EQ(in.Flavor, "listen");
  EXPECT_TRUE(in.Address.starts_with("127.0.0.1:")) << in.Address;
  // The options named no port, so this is the one the system picked, read back from the reported
  // address.
  EXPECT_NE(f.port(), 0);
  EXPECT_EQ(in.ClientTarget, "web:80");
  EXPECT_EQ(in.LastOwner, f.owner);

  // A port another program holds is a conflict.
  Creator cr;
  auto held = cr.Create({}, "listen", blk::Options::JSON(R"({"port":)" + std::to_string(f.port()) + "}"));
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(base::Is(held.error(), blk::api::ErrConflict)) << held.error().message();
  // The person who asked for the port reads what went wrong with it, not
  // the name of the relay inside.
  EXPECT_EQ(held.error().message(),
            "conflict: listen tcp 127.0.0.1:" + std::to_string(f.port()) + ": address already in use");
}

TEST(ListenTunnel, RelaysAConnectionToItsOwnersStream) {
  listenFixture f;
  int conn = dialTCP(f.port());
  ASSERT_GE(conn, 0);
  auto ev = f.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Client, f.owner);
  EXPECT_TRUE(ev->Peer.starts_with("127.0.0.1:")) << ev->Peer;
  ASSERT_TRUE(ev->Ref.starts_with("conn:"));
  // Five bytes of "conn:" and a name of 26 characters.
  EXPECT_EQ(ev->Ref.size(), 5u + 26u);

  // Another client answering with the right ref, and the owner with a name it
  // never received, are refused; the connection still waits.
  {
    auto other = newStream(sdk::apitypes::NewClientID());
    EXPECT_EQ(data::CloseCodeOf(serve(f.block, *other, ev->Ref)), data::ClosePolicy);
    auto unknown = newStream(f.owner);
    EXPECT_EQ(data::CloseCodeOf(serve(f.block, *unknown, "conn:NOSUCHNAME")), data::CloseRefNotFound);
  }

  auto s = newStream(f.owner);
  base::Error err;
  std::thread t([&] { err = serve(f.block, *s, ev->Ref); });
  // May be written before the stream has been handed over; the bytes then wait in the socket
  // buffers until the relay reads them.
  ASSERT_EQ(::write(conn, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(s->peer, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The count follows the hand-off, which the relay's first bytes may beat.
  EXPECT_TRUE(waitConnections(f.block, 1));
  ASSERT_EQ(::write(s->peer, "pong", 4), 4);
  ASSERT_EQ(::read(conn, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  // Half-close both ways.
  ::shutdown(conn, SHUT_WR);
  // Empty text means that the end arrived with nothing before it. The other direction is still
  // open, as the "late" sent next shows.
  EXPECT_EQ(readAll(s->peer), "");
  ASSERT_EQ(::write(s->peer, "late", 4), 4);
  ::shutdown(s->peer, SHUT_WR);
  EXPECT_EQ(readAll(conn), "late");
  s->cancel(data::ErrClosedByClient);
  t.join();
  EXPECT_FALSE(err) << err.message();
  // Data has returned, so the count needs no waiting here, unlike just after the hand-off.
  EXPECT_EQ(info(f.block).Connections, 0);
  // A second stream for the same ref finds nothing.
  auto again = newStream(f.owner);
  // A name is good for one stream: the first one took the waiting connection away with it.
  EXPECT_EQ(data::CloseCodeOf(serve(f.block, *again, ev->Ref)), data::CloseRefNotFound);
  ::close(conn);
}

TEST(ListenTunnel, ConnectionsWithoutAnOwnerAreReset) {
  listenFixture f("{}", /*owned=*/false);
  int conn = dialTCP(f.port());
  ASSERT_GE(conn, 0);
  // Connecting worked because the kernel accepts on the listener's behalf; the missing owner shows
  // only as the end of the connection.
  EXPECT_TRUE(ends(conn));
  ::close(conn);
  EXPECT_EQ(info(f.block).Connections, 0);

  // The owner's connection is lost: reset; back: served again.
  f.block->Event(blk::event::OwnerChanged{f.id, f.owner, {}, {}});
  // The owner is still the owner but cannot be reached, and that is enough for new connections to
  // be reset.
  f.block->Event(blk::event::ClientConnectionChanged{f.owner, sdk::apitypes::ClientConnectionLost});
  conn = dialTCP(f.port());
  EXPECT_TRUE(ends(conn));
  ::close(conn);
  f.block->Event(blk::event::ClientConnectionChanged{f.owner, sdk::apitypes::ClientConnectionConnected});
  conn = dialTCP(f.port());
  // The request alone proves that the tunnel serves again; the test never answers it with a
  // stream.
  EXPECT_TRUE(f.next().has_value());
  ::close(conn);
  // Disconnected and connected again, likewise.
  f.block->Event(blk::event::ClientDisconnected{f.owner});
  conn = dialTCP(f.port());
  EXPECT_TRUE(ends(conn));
  ::close(conn);
  f.block->Event(blk::event::ClientConnected{f.owner});
  conn = dialTCP(f.port());
  EXPECT_TRUE(f.next().has_value());
  ::close(conn);
}

TEST(ListenTunnel, AStreamThatNeverComesAndAChangeOfOwner) {
  // Set just around the making of f and put back before anything else, so g below is made without
  // the 300 ms limit.
  setOpenTimeoutForTest(std::chrono::milliseconds(300));
  listenFixture f;
  setOpenTimeoutForTest(std::chrono::nanoseconds(0));
  int conn = dialTCP(f.port());
  auto ev = f.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ends(conn));  // reset after the time-out
  ::close(conn);
  auto late = newStream(f.owner);
  // The time-out also withdrew the name, so an answer that comes too late cannot reach a dead
  // connection.
  EXPECT_EQ(data::CloseCodeOf(serve(f.block, *late, ev->Ref)), data::CloseRefNotFound);

  // A waiting connection is reset when the owner changes, and the new owner
  // answers the next event.
  listenFixture g;
  conn = dialTCP(g.port());
  ev = g.next();
  ASSERT_TRUE(ev.has_value());
  const ClientID b = sdk::apitypes::NewClientID();
  // The new owner comes first and the former one after it; the connection still waiting was
  // announced to the former.
  g.block->Event(blk::event::OwnerChanged{g.id, b, g.owner, {}});
  EXPECT_TRUE(ends(conn, std::chrono::seconds(10)));
  ::close(conn);
  auto old = newStream(g.owner);
  // The former owner holds a ref that was once right, yet gets the policy code and not "not
  // found": ownership is checked before the name is looked up.
  EXPECT_EQ(data::CloseCodeOf(serve(g.block, *old, ev->Ref)), data::ClosePolicy);
  conn = dialTCP(g.port());
  auto next = g.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Client, b);
  ::close(conn);
}

TEST(ListenTunnel, CloseResetsEveryRelayAndWaitsForThem) {
  auto f = std::make_unique<listenFixture>();
  int conns[2];
  std::unique_ptr<openStream> streams[2];
  base::Error errs[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    conns[i] = dialTCP(f->port());
    auto ev = f->next();
    ASSERT_TRUE(ev.has_value());
    streams[i] = newStream(f->owner);
    // i and the ref are captured by value because both change or vanish with the loop's turn,
    // while the thread runs on; the arrays outlive the threads and are taken by reference.
    threads[i] = std::thread([&, i, ref = ev->Ref] { errs[i] = serve(f->block, *streams[i], ref); });
    ASSERT_EQ(::write(conns[i], "x", 1), 1);
    char c;
    // One byte through the relay shows that this connection is really being relayed before the
    // next is opened.
    ASSERT_EQ(::read(streams[i]->peer, &c, 1), 1);
  }
  EXPECT_TRUE(waitConnections(f->block, 2));
  EXPECT_FALSE(f->block->Close());
  // Close returned only after both relays ended: the streams have been
  // released, so Data returns at once.
  for (int i = 0; i < 2; ++i) {
    threads[i].join();
    // The client did not end these streams; the closing block cut them off, and each owner's
    // stream reports that as an abort.
    EXPECT_EQ(data::CloseCodeOf(errs[i]), data::CloseAborted) << errs[i].message();
    EXPECT_TRUE(ends(conns[i]));
    ::close(conns[i]);
  }
  EXPECT_EQ(info(f->block).Connections, 0);
  // The address is still reported after Close, so the test can try the same port and find nobody
  // there.
  EXPECT_LT(dialTCP(f->port()), 0) << "the listener is closed";
}

TEST(ListenTunnel, UnixSocketPathFromHome) {
  auto dir = std::filesystem::temp_directory_path() / ("tunnel-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.c_str(), 1);
  {
    listenFixture f(R"({"path":"~/sub/l.sock"})");
    // The home directory was read while the fixture was made, so HOME can go back at once, before
    // any check that may leave the test.
    if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
    Info in = info(f.block);
    EXPECT_EQ(in.Address, (dir / "sub/l.sock").string());
    EXPECT_EQ(in.RequestedPath, "~/sub/l.sock");
    struct stat st {};
    // lstat does not follow links, so the path itself has to be the socket. The test made only
    // dir, so the sub directory came from the block.
    ASSERT_EQ(::lstat(in.Address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for the account itself and nothing for others, which on Linux decides who may
    // connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s", in.Address.c_str());
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    auto ev = f.next();
    ASSERT_TRUE(ev.has_value());
    // The connecting Unix socket was never bound to a name, so there is no peer address to report.
    EXPECT_EQ(ev->Peer, "");
    ::close(c);
  }
  // The fixture's destructor ran at the end of the block above and closed the tunnel.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/l.sock")) << "the socket is removed at close";
  std::filesystem::remove_all(dir);
}

TEST(ListenTunnel, SSHAgentModeInItsSession) {
  auto dir = std::filesystem::temp_directory_path() / ("tunnel-agent-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process ID may have left behind.
  std::filesystem::remove_all(dir);
  auto agents = ::internal::agentsock::Dir::New((dir / "agents").string(), "");
  ASSERT_TRUE(agents.has_value()) << agents.error().message();
  Creator c;
  c.AgentSockets = *agents;
  const auto session = sdk::apitypes::NewSessionID();
  const BlockID id = sdk::apitypes::NewBlockID();
  // Built by hand instead of with mustCreate, because the agent's socket path follows from the
  // session in the context and the creator needs its agent directory.
  base::Context ctx = blk::WithIdentity(base::Background(), {session, id});
  auto b = c.Create(ctx, "listen", blk::Options::JSON(R"({"ssh_agent":true})"));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  Info in = info(*b);
  EXPECT_TRUE(in.SSHAgent);
  EXPECT_EQ(in.Address, agents->ForwardPath(session));
  EXPECT_NE(infoJSON(*b).find(R"("ssh_agent":true)"), std::string::npos);

  // One per session: the second finds the socket live.
  auto second = c.Create(blk::WithIdentity(base::Background(), {session, sdk::apitypes::NewBlockID()}), "listen",
                         blk::Options::JSON(R"({"ssh_agent":true})"));
  // The second block has an ID of its own but the same session, hence the same socket path, and
  // the first is still listening there.
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), blk::api::ErrConflict)) << second.error().message();

  // Attached to its own session it stays; to another it asks to be closed.
  EXPECT_FALSE((*b)->Event(blk::event::SessionAttached{session, id}).has_value());
  // The socket lies at the path of the session it was created for. On a move to another session
  // the block does not close itself; it returns an action that asks for it.
  auto act = (*b)->Event(blk::event::SessionAttached{sdk::apitypes::NewSessionID(), id});
  ASSERT_TRUE(act.has_value());
  EXPECT_TRUE(std::holds_alternative<blk::action::CloseAction>(*act));
  // No fixture owns this block, and its socket must be gone before the path is checked and the
  // agent directory is closed.
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE(std::filesystem::exists(agents->ForwardPath(session)));
  (void)agents->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace blocks::tunnel
