/*
 * Checks the API client end to end against an apitest Server: configuration, the help GET, the
 * control handshake, frame decoding and TLS. Most tests install a help answer or an OnControl
 * handler first, then dial, since the handler plays the server's side of the connection as soon as
 * the client's hello arrives. What the handler sees goes back to the test through a base::Chan
 * captured by value, whose copies share one queue. Tables of cases hold the expected error text,
 * usually compared as a prefix, with an empty text meaning success.
 */
#include "sdk/apiclient/client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/sync/chan.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/frames.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/websocket.h"

namespace sdk::apiclient {
namespace {

using internal::apitest::Peer;
using internal::apitest::Server;
using internal::apitest::WelcomeJSON;

// Gives a client that reaches srv through its Unix socket, so the host in the base URL picks
// nothing. Callers often use the result as a temporary, as in mustClient(srv).OpenControlConn({}),
// so a connection has to go on working after the Client that opened it is gone.
Client mustClient(const Server& srv, std::string account = "") {
  auto c = NewConfig({.BaseURL = "http://jov", .Account = account, .HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return *c;
}

TEST(NewConfig, ChecksAccountAndBaseURL) {
  struct Case {
    std::string base, account, err;
  };
  const std::string accountErr =
      "Jov API account must be a non-empty passwd-style name using only ASCII letters, digits, _, -, or ., and must "
      "not start with -";
  // The account cases mark out the rule: empty means no account, a leading dot or underscore
  // passes, and a leading dash, a space or a byte outside ASCII fails. The %zz case gives only the
  // start of its message, because the parser's own words follow it.
  const Case cases[] = {
      {"", "", ""},
      {"", ".a", ""},
      {"", "_", ""},
      {"", "ops-team", ""},
      {"", "ops.team", ""},
      {"", "-ops", accountErr},
      {"", "o ps", accountErr},
      {"", "\xc3\xa9t\xc3\xa9", accountErr},
      {"localhost", "", "Jov API base URL must include scheme and host"},
      {"http://", "", "Jov API base URL must include scheme and host"},
      {"http://me@host", "", "Jov API base URL must not include user information; use Config.Account"},
      {"http://host/%zz", "", "parsing Jov API base URL: "},
  };
  for (const auto& c : cases) {
    auto got = NewConfig({.BaseURL = c.base, .Account = c.account});
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.base << " " << c.account << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.base << " " << c.account;
      // Cuts the message to the length of the expected text, so a case may pin a whole message or
      // just its beginning.
      EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err);
    }
  }
  // With every member left out, the defaults must fill in both the base URL and the carrier.
  auto empty = NewConfig({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->BaseURL().String(), "http://jov");
  EXPECT_NE(dynamic_cast<ScheduledCarrier*>(empty->Carrier().get()), nullptr);
}

TEST(WebSocketURL, SchemesAndPaths) {
  struct Case {
    std::string base, path, want;
  };
  // The http schemes map to their ws counterparts and ws stays as it is. Trailing slashes of the
  // base go before the path is appended, so /x// with /api/data gives /x/api/data; the query is
  // kept after the path and the fragment is dropped.
  const Case cases[] = {
      {"http://h", "/api/control", "ws://h/api/control"},
      {"https://h/x//", "/api/data", "wss://h/x/api/data"},
      {"http://h/prefix/?a=1#frag", "/api/control", "ws://h/prefix/api/control?a=1"},
      {"ws://h:8080/", "/api/control", "ws://h:8080/api/control"},
      {"ftp://h", "/api/control", "unsupported Jov API URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.base);
    ASSERT_TRUE(u);
    auto got = WebSocketURL(*u, c.path);
    // want holds either the URL or the error text, so one comparison serves both outcomes.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.base;
  }
}

TEST(Help, PathsStatusesAndLimit) {
  Server srv;
  srv.SetHelp(200, R"({"methods":[]})");
  // The first two bases both lead to /api/help, with or without the trailing slash. The third
  // keeps its prefix and asks for /prefix/api/help, which shows that the base path is not thrown
  // away.
  for (std::string base : {"http://jov", "http://jov/", "http://jov/prefix/#frag"}) {
    auto c = NewConfig({.BaseURL = base, .HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
    ASSERT_TRUE(c);
    auto body = c->HelpRaw({});
    // The fake answers only /api/help, so a wrong path is a 404.
    if (base == "http://jov/prefix/#frag") {
      ASSERT_FALSE(body);
      EXPECT_EQ(base::StatusOf(body.error()), 404);
    } else {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, R"({"methods":[]})");
    }
  }
  Client c = mustClient(srv);
  srv.SetHelp(403, R"({"error":"no"})");
  auto refused = c.HelpRaw({});
  ASSERT_FALSE(refused);
  // The "no" at the end comes from the error member of the JSON body; the rest is built from the
  // HTTP status.
  EXPECT_EQ(refused.error().message(), "server returned 403 Forbidden: no");
  ASSERT_NE(base::As<ResponseError>(refused.error()), nullptr);

  // A real help document may pass 8 MB; one over the cap is refused.
  srv.SetHelp(200, std::string(9 << 20, ' ') + "{}");
  // The body is 9,437,184 spaces and two braces, 9,437,186 bytes, well under the cap of
  // 33,554,432.
  auto big = c.HelpRaw({});
  ASSERT_TRUE(big) << big.error().message();
  // One byte over the cap, and nothing but spaces: the size alone decides, before anyone looks at
  // the content.
  srv.SetHelp(200, std::string(kMaxHelpBytes + 1, ' '));
  auto over = c.HelpRaw({});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "reading API help response: body exceeds 33554432 bytes");
}

// One control connection whose hello the test sees and whose welcome it picks.
struct HandshakeCase {
  std::string welcome;
  std::string err;  // empty: accepted
  // -1 stands for a connection that ended without a close frame from the client, which is what a
  // refused welcome leads to.
  int close = -1;   // the close status the server sees
};

TEST(Handshake, WelcomeChecks) {
  // 65536 is the smallest message limit a welcome may announce, so 65535 fails. Revision 37 lies
  // one past the client's newest, 36. The text [1] is valid JSON of the wrong shape and therefore
  // fails in decoding, not in the later checks.
  const HandshakeCase cases[] = {
      {WelcomeJSON(65536), ""},
      {WelcomeJSON(65535), "invalid API control welcome: apitypes.ControlWelcome{"},
      {WelcomeJSON(1 << 20, 37), "no common API revision: server speaks 0 to 37, client needs 0 to 36; update the client"},
      {R"({"type":"welcome","protocol":"other","limits":{"max_message_bytes":65536}})", "invalid API control welcome"},
      {"[1]", "decoding API control welcome: "},
      // The WebSocket layer refuses invalid UTF-8 in a text message itself.
      {"\xff", "reading API control welcome: reading control message: ", 1007},
  };
  for (const auto& c : cases) {
    // Room for one value lets the handler's TrySend succeed before the test gets to Recv, and in
    // the accepted case nobody receives at all.
    base::Chan<int> closed(1);
    Server srv;
    srv.OnControl([&c, closed](Peer& p) {
      if (!p.Read()) return;
      (void)p.WriteText(c.welcome);
      // Waits until the client leaves. If a message comes instead, the handler reports 0, which
      // matches no expected status and so fails the case.
      auto m = p.Read();
      (void)closed.TrySend(m ? 0 : p.ClientCloseStatus());
    });
    auto conn = mustClient(srv).OpenControlConn({});
    if (c.err.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message().substr(0, c.err.size()), c.err);
    // A failed handshake drops the connection without a close frame.
    auto status = closed.Recv({});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.close) << c.welcome;
  }
}

TEST(Handshake, TokenNeverInTheWelcomeError) {
  Server srv;
  const std::string token = "QUJDREVGR0hJSktMTU5PUA";
  // A limit of 100 is below the minimum of 65536, so the welcome is refused and printed in the
  // error. That is the path on which the reconnect token could leak into a message.
  srv.OnControl([&](Peer& p) {
    (void)p.Read();
    (void)p.WriteText(WelcomeJSON(100, 31, token));
  });
  auto conn = mustClient(srv).OpenControlConn({});
  ASSERT_FALSE(conn);
  std::string text = conn.error().message();
  EXPECT_NE(text.find("invalid API control welcome"), std::string::npos);
  // Shows that the welcome's members really are printed; without this, an error that left them all
  // out would pass the search for the token below.
  EXPECT_NE(text.find("MaxMessageBytes:100"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("REDACTED"), std::string::npos);
}

TEST(Handshake, HelloAndSubprotocols) {
  base::Chan<std::string> hellos(4);
  Server srv;
  srv.OnControl([hellos](Peer& p) {
    auto m = p.Read();
    if (!m) return;
    (void)hellos.TrySend(m->data);
    (void)p.WriteText(WelcomeJSON());
    (void)p.Read();
  });
  Client c = mustClient(srv, "ops");
  apitypes::ClientInfo info;
  info.Name = "jov";
  // Find a label length that makes the hello exactly 511 bytes, then one more.
  auto helloWith = [&](size_t label) -> std::string {
    info.Label = std::string(label, 'x');
    auto conn = c.OpenControlConn({}, {WithClientInfo(info)});
    EXPECT_TRUE(conn) << conn.error().message();
    auto h = hellos.Recv({});
    return h ? *h : "";
  };
  // An empty label is left out of the hello, so this length is the base for the sum below. The
  // name keeps the client member present even without a label.
  std::string base_hello = helloWith(0);
  ASSERT_NE(base_hello.find("\"client\""), std::string::npos) << base_hello;
  // Adding a label costs the 11 bytes of its empty member plus its characters. With a base hello
  // of 80 bytes, fill is 511 - 80 - 11 = 420, and 80 + 11 + 420 is 511 again.
  size_t fill = 511 - base_hello.size() - std::string(R"(,"label":"")").size();
  std::string h511 = helloWith(fill);
  EXPECT_EQ(h511.size(), 511u);
  EXPECT_NE(h511.find("\"client\""), std::string::npos);
  std::string h512 = helloWith(fill + 1);
  // At 512 bytes, kHelloClientInfoLimit, the client member is dropped whole rather than shortened,
  // and the handshake still succeeds.
  EXPECT_EQ(h512, R"({"type":"hello","api_revision":36})");

  auto ups = srv.Upgrades();
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups[0].path, "/api/control");
  // The account travels as a second subprotocol, after the protocol's own name.
  EXPECT_EQ(ups[0].offered, (std::vector<std::string>{"jov.control.v1", "jov.as.ops"}));
}

// Compression is offered, without context takeover either way, only where
// the dial may cross a link: a Unix socket's peer is on this machine.
TEST(Handshake, CompressionIsOfferedOnlyWhereTheDialMayCrossALink) {
  Server srv;
  srv.OnControl([](Peer& p) {
    if (p.Read()) (void)p.WriteText(WelcomeJSON());
    (void)p.Read();
  });
  const std::string path = srv.SocketPath();
  // Dials the very same socket, but through a plain function, so the client cannot know that the
  // peer is local and has to offer compression. The two cases differ only in how the HTTPClient
  // was made.
  auto plain =
      std::make_shared<HTTPClient>([path](const base::Context& ctx, const URL&) { return DialUnixSocket(ctx, path); });
  struct Case {
    const char* name;
    std::shared_ptr<HTTPClient> http;
    bool offered;
  } cases[] = {{"a client of any dial", plain, true}, {"a Unix socket's client", UnixSocketHTTPClient(path), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list of upgrades grows over both cases; the count taken here proves that one
    // dial made one upgrade and that back() belongs to this case.
    const size_t seen = srv.Upgrades().size();
    auto client = NewConfig({.BaseURL = "http://jov", .HTTPClient = c.http});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto conn = client->OpenControlConn({}, {});
    ASSERT_TRUE(conn) << conn.error().message();
    auto ups = srv.Upgrades();
    ASSERT_EQ(ups.size(), seen + 1);
    const std::string& ext = ups.back().extensions;
    if (c.offered) {
      EXPECT_NE(ext.find("permessage-deflate"), std::string::npos) << ext;
      EXPECT_NE(ext.find("client_no_context_takeover"), std::string::npos) << ext;
      EXPECT_NE(ext.find("server_no_context_takeover"), std::string::npos) << ext;
    } else {
      EXPECT_EQ(ext, "");
    }
  }
}

TEST(Handshake, WrongSubprotocolOrRefusal) {
  {
    internal::apitest::Options o;
    o.Select = [](const std::vector<std::string>&) { return std::string(); };
    Server srv(o);
    srv.OnControl([](Peer& p) { (void)p.Read(); });
    auto conn = mustClient(srv).OpenControlConn({});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              "connecting to API control: server negotiated subprotocol \"\", want \"jov.control.v1\"");
  }
  {
    internal::apitest::Options o;
    // Picks the account entry, which comes last in the offer. The client must refuse it although
    // it offered it itself, since only jov.control.v1 names the protocol; the account ops is
    // needed for that entry to exist.
    o.Select = [](const std::vector<std::string>& offered) { return offered.back(); };
    Server srv(o);
    srv.OnControl([](Peer& p) { (void)p.Read(); });
    auto conn = mustClient(srv, "ops").OpenControlConn({});
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("negotiated subprotocol \"jov.as.ops\""), std::string::npos);
  }
}

// The welcome announces 100,000,000 bytes, yet the client holds both directions to 16 MiB,
// 16,777,216 bytes.
TEST(Handshake, ReadAndSendLimits) {
  base::Chan<size_t> got(4);
  Server srv;
  srv.OnControl([got](Peer& p) {
    (void)p.Read();
    (void)p.WriteText(WelcomeJSON(100000000));
    auto m = p.Read();
    if (m) (void)got.TrySend(m->data.size());
    (void)p.WriteText(std::string(R"({"type":"event","seq":1,"payload":")") + std::string(16777216, 'a') + "\"}");
    (void)p.Read();
  });
  auto conn = mustClient(srv).OpenControlConn({});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->SendLimit(), 16777216);
  // A request of exactly the limit goes; one byte more does not.
  auto encoded = EncodeRequest("", "control-1", "m", "", 1 << 30);
  ASSERT_TRUE(encoded);
  // An empty payload is left out of the encoding, so the 13 bytes of its member are added here.
  // They include the two quotes, so a string of 16777216 - overhead letters makes the request
  // exactly as long as the limit.
  size_t overhead = encoded->size() + std::string(R"(,"payload":"")").size();
  std::string payload = "\"" + std::string(16777216 - overhead, 'b') + "\"";
  std::string longer = "\"" + std::string(16777216 - overhead + 1, 'b') + "\"";
  // The longer request goes first on purpose: it is refused before anything is written, and the
  // connection must still carry the next one. The server's first message being 16777216 bytes long
  // confirms both.
  EXPECT_TRUE(base::Is((*conn)->Send({}, "", "control-1", "m", longer), ErrControlMessageTooLarge));
  ASSERT_FALSE((*conn)->Send({}, "", "control-1", "m", payload));
  auto n = got.Recv({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16777216u);
  // The read limit is 16 MiB too: a longer message ends the connection.
  auto frame = (*conn)->Read({});
  ASSERT_FALSE(frame);
  EXPECT_TRUE(base::Is(frame.error(), ErrControlClosed));
}

TEST(ControlConnRead, FrameChecks) {
  struct Case {
    std::string frame;
    std::string err;  // empty: read
    int close;        // the status the client closes with
  };
  // A frame that is readable text but breaks the protocol closes with 1002. The bytes c3 28 are
  // not valid UTF-8, because c3 needs a continuation byte after it, and close with 1007. The first
  // case is accepted, so its close value goes unused.
  const Case cases[] = {
      {R"({"type":"response","id":"x","payload":{"a":1},"error":{"code":"bad_request","message":"m","status":400}})",
       "", 0},
      {R"({"type":"event","seq":1})", "control event payload is required", 1002},
      {R"({"type":"response","payload":{}})", "control response id is required", 1002},
      {R"({"type":1})", "decoding control frame: ", 1002},
      {"\xc3\x28", "reading control message: ", 1007},
  };
  for (const auto& c : cases) {
    base::Chan<int> closed(1);
    Server srv;
    // The frame is written right behind the welcome, so it may arrive while the handshake is still
    // being finished and must be kept for the first Read.
    srv.OnControl([&c, closed](Peer& p) {
      (void)p.Read();
      (void)p.WriteText(WelcomeJSON());
      (void)p.WriteText(c.frame);
      auto m = p.Read();
      (void)closed.TrySend(m ? 0 : p.ClientCloseStatus());
    });
    auto conn = mustClient(srv).OpenControlConn({});
    ASSERT_TRUE(conn);
    auto f = (*conn)->Read({});
    if (c.err.empty()) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_TRUE(f->Payload.empty()) << "a response with an error loses its payload";
      EXPECT_EQ(f->Error->Code.String(), "bad_request");
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message().substr(0, c.err.size()), c.err);
    // Unlike a refused welcome, a bad frame on an open connection is answered with a close status
    // that tells the server why.
    auto status = closed.Recv({});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.close) << c.frame;
  }
}

// A reply's payload, and a large event's, is moved to the front of its
// message's own storage, a small event's copied out: either way it must be the very bytes the
// plain decoding gives, wherever in the message it lies and whatever
// surrounds it.
TEST(DecodeFrame, PayloadIsTheBytesAsSentWhereverItLies) {
  // The escapes stay as backslash sequences in this text, so a decoder that turned them into
  // characters would no longer match.
  const std::string big = "{\"content\":\"" + std::string(100000, 'x') + "\\n\\\"q\\\"\\u00e9\"}";
  // The frames vary what a search for the payload could trip over: a brace inside a string, spaces
  // around the members, a payload before the type, a repeated payload member, and null as against
  // absent.
  const std::string frames[] = {
      R"({"type":"response","id":"1","payload":{"a":1}})",
      R"({"payload":{"a":[1,2,{"b":"}"}]},"type":"response","id":"1"})",
      R"({ "type" : "event" , "seq" : 7 , "payload" :  "text \" with \\ escapes"  })",
      R"({"type":"event","seq":1,"payload":{"first":1},"payload":{"second":2}})",
      R"({"type":"response","id":"1","payload":null})",
      R"({"type":"response","id":"1"})",
      R"({"type":"response","id":"1","payload":{},"error":{"code":"bad_request","message":"m","status":400}})",
      R"({"type":"response","id":"2","payload":)" + big + "}",
      // A small payload far into a long message: a reply's moves to the
      // front over what lay there, an event's is copied out.
      R"({"type":"response","id":"3","note":")" + std::string(100000, 'n') + R"(","payload":{"a":"b"}})",
      R"({"type":"event","seq":2,"note":")" + std::string(100000, 'n') + R"(","payload":{"a":"b"}})",
  };
  for (const std::string& text : frames) {
    SCOPED_TRACE(text.substr(0, 80));
    apitypes::StreamFrame want;
    ASSERT_FALSE(base::json::Unmarshal(text, want));
    // The plain decoding keeps a payload that stands beside an error while DecodeFrame drops it,
    // so the expected value is adjusted to match.
    if (want.Error) want.Payload.text.clear();
    detail::FrameFault fault;
    auto got = detail::DecodeFrame(text, &fault);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Type, want.Type);
    EXPECT_EQ(got->ID, want.ID);
    EXPECT_EQ(got->Seq, want.Seq);
    // Compares inside EXPECT_TRUE so that a failure prints 80 characters rather than two payloads
    // of about 100,000.
    EXPECT_TRUE(got->Payload.text == want.Payload.text) << got->Payload.text.substr(0, 80);
    EXPECT_EQ(got->Error.has_value(), want.Error.has_value());
  }
}

}  // namespace
}  // namespace sdk::apiclient

namespace sdk::apiclient {
namespace {

TEST(TLS, RoundTripWithATestCertificate) {
  auto cert = internal::apitest::SelfSignedCert("localhost");
  // The certificate's name must be the host in the base URL below, because the client checks it as
  // well as the trust.
  internal::apitest::Options o;
  o.TLS = cert;
  Server srv(o);
  srv.SetHelp(200, R"({"tls":true})");
  srv.OnControl([](Peer& p) {
    if (!p.Read()) return;
    (void)p.WriteText(WelcomeJSON());
    p.ServeCalls({{"server.version", R"({"version":"tls"})"}});
  });
  std::string base = fmt::format("https://localhost:{}", srv.Port());
  // Uses the server's own certificate as the trusted root, so it is accepted without any authority
  // behind it.
  auto trusting = std::make_shared<HTTPClient>(DialTCP, TLSConfig{cert.CertPEM});
  auto c = NewConfig({.BaseURL = base, .HTTPClient = trusting});
  ASSERT_TRUE(c);
  auto help = c->HelpRaw({});
  ASSERT_TRUE(help) << help.error().message();
  EXPECT_EQ(*help, R"({"tls":true})");
  // Opens a control connection of its own, so the WebSocket upgrade is tried over TLS in addition
  // to the plain GET above.
  auto version = c->InvokeRaw({}, "server.version", "");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, R"({"version":"tls"})");

  // The system's roots do not hold the test's certificate.
  auto strict = NewConfig({.BaseURL = base});
  ASSERT_TRUE(strict);
  EXPECT_FALSE(strict->HelpRaw({}));
  // A trusted certificate for another name is refused too.
  auto other = internal::apitest::SelfSignedCert("other.example");
  // The roots include the certificate that srv2 presents, so trust cannot be the reason for the
  // refusal; only the name, other.example against localhost, is left.
  auto wrongName = std::make_shared<HTTPClient>(DialTCP, TLSConfig{other.CertPEM + cert.CertPEM});
  internal::apitest::Options o2;
  o2.TLS = other;
  Server srv2(o2);
  auto c2 = NewConfig({.BaseURL = fmt::format("https://localhost:{}", srv2.Port()), .HTTPClient = wrongName});
  auto refused = c2->HelpRaw({});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("fetching API help: "), std::string::npos);
}

// Connects to the socket at path and hands over the raw descriptor, for use as the dial function
// of an HTTPClient that also carries a TLS configuration.
base::Result<base::Fd> dialUnixForTLSTest(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the field, so the path stays
  // NUL-terminated.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Unexpected(base::Errorf("dial unix {}: {}", path, std::strerror(errno)));
  }
  return fd;
}

// A client's trusted roots are read for its first secure dial, not when it
// is made: roots that cannot be read leave its plain dials working and fail
// each secure one, the help GET and the upgrade alike, with the reason.
TEST(TLS, UnreadableRootsFailOnlySecureDials) {
  auto cert = internal::apitest::SelfSignedCert("localhost");
  internal::apitest::Options secure;
  secure.TLS = cert;
  Server tlsSrv(secure);
  Server plainSrv;
  // Both servers answer alike, so a difference between the cases can only come from the secure
  // dial.
  for (Server* s : {&tlsSrv, &plainSrv}) {
    s->SetHelp(200, "{}");
    s->OnControl([](Peer& p) {
      if (!p.Read()) return;
      (void)p.WriteText(WelcomeJSON());
      p.ServeCalls({{"server.version", R"({"version":"x"})"}});
    });
  }
  struct TLSCase {
    std::string name;
    bool secure;
  } cases[] = {{"plain", false}, {"secure", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base =
        c.secure ? fmt::format("https://localhost:{}", tlsSrv.Port()) : "http://jov";
    DialFunc dial = DialTCP;
    // The dial ignores the URL, so the name jov is never looked up.
    if (!c.secure) dial = [path = plainSrv.SocketPath()](const base::Context&, const URL&) { return dialUnixForTLSTest(path); };
    // Making the client with this text must not fail, and NewConfig below must succeed in both
    // cases; the roots are first read when a secure dial needs them.
    auto http = std::make_shared<HTTPClient>(dial, TLSConfig{"not a certificate"});
    auto client = NewConfig({.BaseURL = base, .HTTPClient = http});
    ASSERT_TRUE(client);
    auto help = client->HelpRaw({});
    // A second dial on the same HTTPClient: in the secure case it must report the unreadable roots
    // again, not just the first time.
    auto version = client->InvokeRaw({}, "server.version", "");
    if (!c.secure) {
      EXPECT_TRUE(help) << help.error().message();
      EXPECT_TRUE(version) << version.error().message();
      continue;
    }
    ASSERT_FALSE(help);
    // Position 0 requires the message to start with this text. The upgrade's message below has
    // other words in front, so there the reason may stand anywhere.
    EXPECT_EQ(help.error().message().find("fetching API help: setting up TLS: "), 0u) << help.error().message();
    ASSERT_FALSE(version);
    EXPECT_NE(version.error().message().find("setting up TLS: "), std::string::npos) << version.error().message();
  }
}

}  // namespace
}  // namespace sdk::apiclient
