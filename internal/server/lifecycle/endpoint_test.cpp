/*
 * Checks how written server addresses turn into Endpoint values and what those values then do:
 * give their address, base URL and hash, dial, and reword errors that come from a gateway. The
 * grammar tests are tables that RunTable feeds to either the client parser or the listen parser,
 * and each row that parses also goes through CheckRoundTrip. The dial test opens a real socket
 * under /tmp. It also changes process-wide state, the ssh options and JOV_RUNTIME_DIR, so it saves
 * the old value first and restores it after its ssh block.
 */
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/ssh_route.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/sync/context.h"

namespace internal::server::lifecycle {
namespace {

struct Want {
  endpointKind kind;
  std::string addr;
  std::string base_url;
  std::string text;
  std::string account = {};
};

// The error part is read only when want is nullopt. Left empty, it would match any message,
// because an empty string is found in every string.
struct Row {
  std::string in;
  std::optional<Want> want;  // nullopt: fails
  std::string error = {};    // a part the message must contain
};

// A parsed endpoint's text parses back to the same endpoint, and the hash
// follows the text.
void CheckRoundTrip(const Endpoint& ep, bool listen) {
  auto again = listen ? ParseListenEndpoint(ep.String()) : ParseEndpoint(ep.String());
  ASSERT_TRUE(again.has_value()) << ep.String() << ": " << again.error().message();
  EXPECT_EQ(*again, ep) << ep.String();
  EXPECT_EQ(again->hash(), ep.hash());
  // The length does not depend on the text, so a short host and a 107-byte path both hash to 64
  // characters.
  EXPECT_EQ(ep.hash().size(), 64u);
}

// A failed ASSERT returns from this function and so skips the remaining rows, while a failed
// EXPECT lets the table go on.
void RunTable(const std::vector<Row>& rows, bool listen) {
  for (const Row& row : rows) {
    // Names the input in each failure below, including those raised inside CheckRoundTrip, which
    // does not know the row.
    SCOPED_TRACE(row.in);
    auto ep = listen ? ParseListenEndpoint(row.in) : ParseEndpoint(row.in);
    if (!row.want) {
      ASSERT_FALSE(ep.has_value()) << ep->String();
      // Only a part is compared, so a row can pin the telling phrase without repeating the quoted
      // input around it.
      EXPECT_NE(ep.error().message().find(row.error), std::string::npos) << ep.error().message();
      // A failed parse holds no value, so the readings below must not be reached.
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    EXPECT_EQ(ep->kind(), row.want->kind);
    EXPECT_EQ(ep->Address(), row.want->addr);
    EXPECT_EQ(ep->BaseURL(), row.want->base_url);
    EXPECT_EQ(ep->String(), row.want->text);
    EXPECT_EQ(ep->Account(), row.want->account);
    // Runs last and on the parsed value, so it tests the canonical text rather than the row's
    // input.
    CheckRoundTrip(*ep, listen);
  }
}

using K = endpointKind;

TEST(ParseEndpoint, Grammar) {
  // The slash counts too: 1 + 107 = 108 bytes, one more than allowed, while ok_path has exactly
  // 107. Linux gives sun_path 108 bytes, and the last one is kept for the closing NUL.
  std::string long_path = "/" + std::string(107, 'a');
  std::string ok_path = "/" + std::string(106, 'a');
  RunTable(
      {
          {"", std::nullopt, "server endpoint is empty"},
          {"localhost:7297", Want{K::kHTTP, "localhost:7297", "https://localhost:7297", "https://localhost:7297"}},
          {"localhost", Want{K::kHTTP, "localhost:443", "https://localhost", "https://localhost"}},
          {"HTTP://Example:80/", Want{K::kHTTP, "Example:80", "http://Example:80", "http://Example:80"}},
          {"https://studio/x//", Want{K::kHTTP, "studio:443", "https://studio/x", "https://studio/x"}},
          {"https://studio/prefix/", Want{K::kHTTP, "studio:443", "https://studio/prefix", "https://studio/prefix"}},
          {"https://dev@studio", Want{K::kHTTP, "studio:443", "https://studio", "https://dev@studio", "dev"}},
          {"https://dev@studio:8443", Want{K::kHTTP, "studio:8443", "https://studio:8443", "https://dev@studio:8443", "dev"}},
          {"https://-dev@studio", std::nullopt, "account must be a non-empty passwd-style name"},
          {"https://@studio", std::nullopt, "account must be a non-empty passwd-style name"},
          {"https://dev:pw@studio", std::nullopt, "must not include a password"},
          {"unix://a@/x", std::nullopt, "must not include user information"},
          {"::1", std::nullopt, "must be an absolute path or unix/http(s) URL"},
          {"studio:", std::nullopt, "must be an absolute path or unix/http(s) URL"},
          {"studio/x", std::nullopt, "must be an absolute path or unix/http(s) URL"},
          {"[::1]:7297", Want{K::kHTTP, "[::1]:7297", "https://[::1]:7297", "https://[::1]:7297"}},
          {"https://h/a b", Want{K::kHTTP, "h:443", "https://h/a%20b", "https://h/a%20b"}},
          {"https://h/x?y", std::nullopt, "must not include a query or fragment"},
          {"https://h/x?", std::nullopt, "must not include a query or fragment"},
          {"https://h/x#", std::nullopt, "must not include a query or fragment"},
          {"https://h:port", std::nullopt, "parsing server endpoint \"https://h:port\""},
          {"https://h/%zz", std::nullopt, "invalid URL escape"},
          {"https://h/\x01", std::nullopt, "invalid control character"},
          {"https://", std::nullopt, "must include a host"},
          {"ftp://h", std::nullopt, "unsupported server endpoint scheme \"ftp\""},
          {"/tmp/../tmp//jov.sock", Want{K::kUnix, "/tmp/jov.sock", "http://jov", "unix:///tmp/jov.sock"}},
          {"unix:///tmp/a%20b?", std::nullopt, "must not include a query or fragment"},
          {"unix:///tmp/a%20b", Want{K::kUnix, "/tmp/a b", "http://jov", "unix:///tmp/a%20b"}},
          {"/tmp/a?#%", Want{K::kUnix, "/tmp/a?#%", "http://jov", "unix:///tmp/a%3F%23%25"}},
          {"unix://host/x", std::nullopt, "must not include a host"},
          {"unix://", std::nullopt, "must contain an absolute path"},
          {"unix:x", std::nullopt, "parsing server endpoint \"unix:x\""},
          {"tailnet://:7297", std::nullopt, "is a listen-only endpoint"},
          {"login-server:///x", std::nullopt, "is a listen-only endpoint"},
          // Pipe texts parse on every host, so endpoints stay the same across them.
          {"\\\\.\\pipe\\jov-x", Want{K::kNamedPipe, "\\\\.\\pipe\\jov-x", "http://jov", "npipe:////./pipe/jov-x"}},
          {"//./pipe/jov-x", Want{K::kNamedPipe, "\\\\.\\pipe\\jov-x", "http://jov", "npipe:////./pipe/jov-x"}},
          {"\\\\.\\PIPE\\Jov-X", Want{K::kNamedPipe, "\\\\.\\pipe\\Jov-X", "http://jov", "npipe:////./pipe/Jov-X"}},
          {"npipe:////./pipe/jov-x", Want{K::kNamedPipe, "\\\\.\\pipe\\jov-x", "http://jov", "npipe:////./pipe/jov-x"}},
          {"\\\\.\\pipe\\a b%", Want{K::kNamedPipe, "\\\\.\\pipe\\a b%", "http://jov", "npipe:////./pipe/a%20b%25"}},
          {"npipe://./pipe/jov-x", std::nullopt, "must not include a host, user information, a query, or a fragment"},
          {"npipe:////./pipe/x#", std::nullopt, "must not include a host, user information, a query, or a fragment"},
          {"\\\\.\\pipe\\", std::nullopt, "requires a non-empty name without separators"},
          {"\\\\.\\pipe\\a\\b", std::nullopt, "requires a non-empty name without separators"},
          {"\\\\?\\pipe\\a", std::nullopt, "must use npipe:////./pipe/<name> or \\\\.\\pipe\\<name>"},
          {"npipe:", std::nullopt, "must use npipe:////./pipe/<name>"},
          // Linux: a drive path is not absolute, and a socket path must fit sun_path.
          {"C:\\x", std::nullopt, "parsing server endpoint"},
          {long_path, std::nullopt, "a socket path holds at most 107 bytes, this one has 108"},
          {"unix://" + long_path, std::nullopt, "at most 107 bytes"},
          {ok_path, Want{K::kUnix, ok_path, "http://jov", "unix://" + ok_path}},
      },
      false);
}

// For ssh the address is the socket path on the remote host, and it is empty when the URL names
// none. User, host and port then show only in the text.
TEST(ParseEndpoint, SSHGrammar) {
  // Ports are tested at their edges: 0 and 65536 fail and 65535 passes, as does a number too long
  // for common integer types failing cleanly with the same message. Spaces are allowed in the
  // socket path but not before it. A destination or host with a leading "-" must fail, since it
  // would reach the ssh program as an option. The path is cleaned, so "/a/../b/./c/" becomes
  // "/b/c".
  RunTable(
      {
          {"ssh:host", std::nullopt, "must be written as ssh://[user@]host[:port][/socket]"},
          {"ssh://host?x", std::nullopt, "must not include a query or fragment"},
          {"ssh://host#x", std::nullopt, "must not include a query or fragment"},
          {"ssh://host/\x7f", std::nullopt, "must not contain control characters"},
          {"ssh://me@host/", Want{K::kSSH, "", "http://jov", "ssh://me@host"}},
          {"ssh://ho st/x", std::nullopt, "must not contain spaces before its socket path"},
          {"ssh://host/tmp/a b.sock", Want{K::kSSH, "/tmp/a b.sock", "http://jov", "ssh://host/tmp/a%20b.sock"}},
          {"ssh://host/tmp/a%20b.sock", Want{K::kSSH, "/tmp/a b.sock", "http://jov", "ssh://host/tmp/a%20b.sock"}},
          {"ssh://host/a+b%3Fc%23", Want{K::kSSH, "/a+b?c#", "http://jov", "ssh://host/a+b%3Fc%23"}},
          {"ssh://fe80::1", std::nullopt, "must put an IPv6 address in brackets"},
          {"ssh://[fe80::1%25eth0]:22", Want{K::kSSH, "", "http://jov", "ssh://[fe80::1%25eth0]:22"}},
          {"ssh://[fe80::1%25e%41]", std::nullopt, "must not contain % escapes in its host or port"},
          {"ssh://h%41st", std::nullopt, "must not contain % escapes in its host or port"},
          {"ssh://:22", std::nullopt, "must include a host"},
          {"ssh://@host", std::nullopt, "has an empty user before @"},
          {"ssh://me:pw@host", std::nullopt, "must not include a password"},
          {"ssh://host:0", std::nullopt, "has an invalid port \"0\""},
          {"ssh://host:65536", std::nullopt, "has an invalid port \"65536\""},
          {"ssh://host:2222222222222222222", std::nullopt, "has an invalid port \"2222222222222222222\""},
          {"http://a:b:80/", std::nullopt, "has a colon in its host; write an IPv6 address in brackets"},
          {"ssh://host:65535", Want{K::kSSH, "", "http://jov", "ssh://host:65535"}},
          {"ssh://host:", std::nullopt, "has an empty port"},
          {"ssh://-oProxyCommand=x", std::nullopt,
           "ssh endpoint \"ssh://-oProxyCommand=x\": the destination \"-oProxyCommand=x\" begins with \"-\", which ssh would read as an option"},
          {"ssh://ann@-box/x", std::nullopt,
           "ssh endpoint \"ssh://ann@-box/x\": the host \"-box\" begins with \"-\", which ssh would read as an option; give a host name or address"},
          {"ssh://b!x", std::nullopt,
           "ssh endpoint \"ssh://b!x\": the host \"b!x\" holds \"!\", which no host name has; a host name has only letters, digits, '.', '-', '_', ':' and '%'"},
          {"ssh://host/a/../b/./c/", Want{K::kSSH, "/b/c", "http://jov", "ssh://host/b/c"}},
          {"ssh://host/%zz", std::nullopt, "has an invalid % escape in its socket path"},
          {"ssh://host/a%01", std::nullopt, "has a control character in its socket path"},
          {"ssh://host/C:/x", std::nullopt, "has a colon in its socket path"},
          {"SSH://Me@Host:2222/run/x.sock", Want{K::kSSH, "/run/x.sock", "http://jov", "ssh://Me@Host:2222/run/x.sock"}},
      },
      false);
  // The table does not read the destination or the network, so one of its rows is parsed again
  // here.
  auto ep = ParseEndpoint("SSH://Me@Host:2222/run/x.sock");
  ASSERT_TRUE(ep.has_value());
  // The destination is the URL without its socket path. The scheme is lowercased, but user and
  // host keep their case.
  EXPECT_EQ(ep->SSHDestination(), "ssh://Me@Host:2222");
  EXPECT_EQ(ep->Network(), "ssh");
}

// Server side grammar, where the same words can mean something else: "host:port" without a scheme
// is a plain TCP address with an http base URL, while ParseEndpoint reads it as https.
TEST(ParseListenEndpoint, Grammar) {
  RunTable(
      {
          {"tailnet://:7297", Want{K::kTailnet, ":7297", "", "tailnet://:7297"}},
          {"tailnet://[fd7a::1]:7297", Want{K::kTailnet, "[fd7a::1]:7297", "", "tailnet://[fd7a::1]:7297"}},
          {"tailnet://100.64.0.1:7297", Want{K::kTailnet, "100.64.0.1:7297", "", "tailnet://100.64.0.1:7297"}},
          {"tailnet://studio:7297", std::nullopt, "requires an IP literal host"},
          {"tailnet://:7297/", std::nullopt, "must not include a path"},
          {"tailnet://7297", std::nullopt, "requires a host:port (host may be empty)"},
          {"tailnet:7297", std::nullopt, "listen endpoint \"tailnet:7297\" requires tailnet:// syntax"},
          {"Tailnet:7297", std::nullopt, "requires Tailnet:// syntax"},
          {"tailnet://u@:1", std::nullopt, "must not include user information, a query, or a fragment"},
          {"tailnet-serve:///srv//x/", Want{K::kTailnetServe, "/srv/x", "", "tailnet-serve:///srv/x"}},
          {"login-server:///run/a b", Want{K::kLoginServer, "/run/a b", "", "login-server:///run/a%20b"}},
          {"login-server://h/x", std::nullopt, "login-server endpoint \"login-server://h/x\" must contain an absolute path and no host"},
          {":7297", Want{K::kTCP, ":7297", "http://127.0.0.1:7297", ":7297"}},
          {"0.0.0.0:7297", Want{K::kTCP, "0.0.0.0:7297", "http://0.0.0.0:7297", "0.0.0.0:7297"}},
          {"me@host:1", std::nullopt, "must not include user information"},
          {"7297", std::nullopt, "parsing TCP listen address \"7297\""},
          {"::1", std::nullopt, "parsing TCP listen address"},
          {"https://h:1", std::nullopt, "HTTPS listen endpoints require TLS configuration"},
          {"http://h:1/api", std::nullopt, "HTTP listen endpoints must not include a path"},
          {"http://h:1/", Want{K::kHTTP, "h:1", "http://h:1", "http://h:1"}},
          {"http://me@h:1", std::nullopt, "must not include user information"},
          {"ssh://host", std::nullopt, "is an ssh:// URL, which only a client can use"},
          {"/tmp/jov.sock", Want{K::kUnix, "/tmp/jov.sock", "http://jov", "unix:///tmp/jov.sock"}},
          {"//./pipe/x", Want{K::kNamedPipe, "\\\\.\\pipe\\x", "http://jov", "npipe:////./pipe/x"}},
      },
      true);
}

// Covers the readings that the tables leave out, and which endpoints may serve as the primary one.
TEST(Endpoint, ReadingsAndPrimary) {
  auto tail = ParseListenEndpoint("tailnet://:7297");
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(tail->IsTailnet());
  // The text just accepted for listening is refused for a client.
  EXPECT_FALSE(ParseEndpoint("tailnet://:7297").has_value());
  EXPECT_EQ(tail->ValidatePrimary().message(),
            "--listen tailnet://:7297 requires --extra-listen instead; the primary endpoint is where server status, "
            "stop, and autostart find the server");
  auto unix_ep = ParseEndpoint("/tmp/x");
  ASSERT_TRUE(unix_ep.has_value());
  // An empty error converts to false, so this says that a Unix socket may be the primary endpoint.
  EXPECT_FALSE(unix_ep->ValidatePrimary());
  EXPECT_TRUE(unix_ep->IsLocal());
  EXPECT_EQ(unix_ep->Network(), "unix");
  // A socket path has neither host nor port, and both come back empty rather than as a failure.
  EXPECT_EQ(unix_ep->HostPort(), (std::pair<std::string, std::string>{}));

  auto v6 = ParseEndpoint("[::1]:7297");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Network(), "tcp");
  // The brackets belong to the written form only: the address keeps them and the split host does
  // not.
  EXPECT_EQ(v6->HostPort(), (std::pair<std::string, std::string>{"::1", "7297"}));
  // A loopback address does not make a TCP endpoint local, although it names this machine.
  EXPECT_FALSE(v6->IsLocal());

  // A default-constructed endpoint can still be read: its text is empty and its network is "tcp".
  Endpoint zero;
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.Network(), "tcp");

  // Two written forms of one pipe share their directories.
  auto a = ParseEndpoint("\\\\.\\pipe\\jov-x");
  auto b = ParseEndpoint("npipe:////./pipe/jov-x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_NE(a->hash(), unix_ep->hash());
  // A bare host name passes this check, and a listen-only endpoint does not.
  EXPECT_TRUE(CheckHostEndpoint("studio").nil());
  EXPECT_FALSE(CheckHostEndpoint("tailnet://:1").nil());
}

// Goes through the outcomes of Dial in turn: refused for a web URL, unsupported for a pipe,
// failing for want of an ssh program, connecting to a live Unix socket, and failing once that
// socket's file is gone.
TEST(Endpoint, Dial) {
  base::Context ctx;
  auto web = ParseEndpoint("https://studio");
  ASSERT_TRUE(web.has_value());
  auto conn = web->Dial(ctx);
  ASSERT_FALSE(conn.has_value());
  // Callers can tell this case by the error's identity; the message adds the endpoint's text for
  // the user.
  EXPECT_TRUE(base::Is(conn.error(), ErrNeedLocalEndpoint));
  EXPECT_EQ(conn.error().message(), "operation requires a local Unix server endpoint: https://studio");

  {
    // Pipe texts parse on this platform, but there is nothing to dial, so the failure comes only
    // here.
    auto ep = ParseEndpoint("//./pipe/x");
    ASSERT_TRUE(ep.has_value());
    auto c = ep->Dial(ctx);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(base::Is(c.error(), base::ErrUnsupported));
  }
  {
    // An ssh endpoint dials through the ssh route: here, an ssh that is not
    // there.
    SetSSHOptions({.SSHPath = "/nonexistent/ssh"});
    const char* old = std::getenv("JOV_RUNTIME_DIR");
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned. Afterwards the pointer serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("JOV_RUNTIME_DIR", "/tmp/jov-endpoint-unused", 1);
    auto ep = ParseEndpoint("ssh://host/run/jov/server.sock");
    ASSERT_TRUE(ep.has_value());
    auto c = ep->Dial(ctx);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(base::Is(c.error(), internal::sshtunnel::ErrNotInstalled)) << c.error().message();
    (void)CloseSSHTunnels();
    // The options apply to the whole process, so without this later dials would still look for the
    // missing program.
    SetSSHOptions({});
    // Unset and empty are different states, so a variable that was absent is removed rather than
    // set to an empty string.
    if (old) {
      ::setenv("JOV_RUNTIME_DIR", saved.c_str(), 1);
    } else {
      ::unsetenv("JOV_RUNTIME_DIR");
    }
  }

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/jov-endpoint-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/s.sock";
  base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // No terminator is copied, and none is needed: the struct was zeroed and the path is about 31
  // bytes long, so a NUL follows it.
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes a connection into this queue before accept is called. That is why a
  // single thread can dial first and accept afterwards without blocking itself.
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  auto ep = ParseEndpoint(path);
  ASSERT_TRUE(ep.has_value());
  auto c = ep->Dial(ctx);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  base::Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.get(), 0);
  // The dialed connection carries raw bytes: what is written at one end arrives at the other with
  // no greeting or framing before it.
  ASSERT_EQ(::write(c->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(peer.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");

  ::unlink(path.c_str());
  // The listener is still open, but a Unix socket is found through its file, so a new connection
  // fails with "not exist" once the file is unlinked.
  auto gone = ep->Dial(ctx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist)) << gone.error().message();
  ::rmdir(dir_template);

  // The socket file is gone by now, so this also shows that making a client configuration needs no
  // reachable server.
  auto cfg = ep->Config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->BaseURL, "http://jov");
  EXPECT_NE(cfg->HTTPClient, nullptr);
  // The account travels in its own field and is left out of the base URL.
  auto acct = ParseEndpoint("https://dev@studio")->Config();
  EXPECT_EQ(acct->Account, "dev");
  EXPECT_EQ(acct->BaseURL, "https://studio");
}

// gatewayError rewords a 502 or 503 that came through a web endpoint and returns the other errors
// tested here unchanged.
TEST(GatewayError, WrapsOnlyGatewayStatuses) {
  auto ep = *ParseEndpoint("https://studio");
  // The response error sits under another message, so it must be found through the error chain.
  // Its status text is empty, and the expected "503 Service Unavailable" must therefore be derived
  // from the code.
  base::Error dial503 = base::Errorf("dialing: {}", base::MakeError<sdk::apiclient::ResponseError>(503, "", ""));
  base::Error g = gatewayError(dial503, ep);
  ASSERT_NE(base::As<GatewayError>(g), nullptr);
  EXPECT_EQ(g.message(),
            "the login server or proxy at https://studio could not reach the Jov server behind it (503 Service "
            "Unavailable)");
  // The original response stays reachable, so callers can still ask for its status code after the
  // rewording.
  EXPECT_NE(base::As<sdk::apiclient::ResponseError>(g), nullptr);

  // When the body is JSON with an "error" field, that text goes before the status in the message.
  base::Error with_msg = base::MakeError<sdk::apiclient::ResponseError>(502, "502 Bad Gateway", "{\"error\":\"upstream down\"}");
  EXPECT_EQ(gatewayError(with_msg, ep).message(),
            "the login server or proxy at https://studio could not reach the Jov server behind it: upstream down (502 "
            "Bad Gateway)");

  // A 500 is an answer from the server itself, not a sign that the gateway failed to reach it, so
  // it comes back as the same error.
  base::Error e500 = base::MakeError<sdk::apiclient::ResponseError>(500, "500 Internal Server Error", "");
  EXPECT_EQ(gatewayError(e500, ep), e500);
  // With no HTTP response in the chain there is no status to judge by.
  base::Error plain = base::New("refused");
  EXPECT_EQ(gatewayError(plain, ep), plain);
  // A server's own Unix socket has no gateway: its 503 keeps its words.
  EXPECT_EQ(gatewayError(dial503, *ParseEndpoint("unix:///run/jov/server.sock")), dial503);
}

}  // namespace
}  // namespace internal::server::lifecycle
