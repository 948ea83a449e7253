// The server object behind the real routes on a Unix socket, reached by the
// client library: calls, events, block data across a drop, and the guide.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/sync/signal.h"
#include "internal/server/http/routes_fixture.h"
#include "internal/server/http/server_api.h"
#include "internal/server/core/server.h"
#include "internal/server/servertest/data_fakes.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apitypes/registry.h"
#include "sdk/apitypes/server.h"

namespace internal::server::http {
namespace {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

// The ticket request, the hello and the resume all name this same subprotocol.
constexpr std::string_view kJoinSubprotocol = "jov.data.bytes.v1";

// Byte i is the letter at (i * 7 + salt) % 26, so salt 1 starts b, i, p. Different salts give
// different letters at the same offset, which tells the three parts of the script apart.
std::string joinBytes(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + salt) % 26);
  return s;
}

// Writes the first part, waits for go and writes the held part (the test
// has dropped the WebSocket by then), waits for end and writes the last
// part, then stays until closed.
struct joinBlockScript {
  // The three parts are 48, 80 and 24 KiB, together 152 KiB or 155648 bytes.
  std::string first = joinBytes(48 * 1024, 1);
  std::string held = joinBytes(80 * 1024, 2);
  std::string last = joinBytes(24 * 1024, 3);
  // The test closes these to let the script go on; the fixture's destructor closes them too, so a
  // test that stops early leaves no script waiting.
  base::Signal go, end;

  base::Error serve(const base::Context& ctx, ::sdk::block::data::Stream& s) const {
    auto put = [&s](const std::string& bytes) -> base::Error {
      auto w = s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      return w ? base::Error{} : w.error();
    };
    // Polls every 10 ms instead of blocking on the signal, so a cancelled context ends the wait
    // even if the signal is never closed.
    auto wait = [&ctx](const base::Signal& sig) -> base::Error {
      while (!sig.WaitFor(std::chrono::milliseconds(10))) {
        if (ctx.IsDone()) return ctx.Err();
      }
      return {};
    };
    if (auto err = put(first)) return err;
    if (auto err = wait(go)) return err;
    if (auto err = put(held)) return err;
    if (auto err = wait(end)) return err;
    if (auto err = put(last)) return err;
    // Stays until the test closes the stream.
    while (!ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ctx.Err();
  }
};

// Runs a whole server inside the test process: a fake block creator driven by the script, the
// server object, its routes, a Unix socket listener and an HTTP server on a thread of its own. The
// constructor throws if a step of the setup fails, and the destructor takes the parts down in a
// fixed order.
class JoinFixture {
 public:
  JoinFixture() {
    // The callback holds its own reference to the script, so it does not depend on the fixture's
    // member. script_ is declared last but is already set here, since member initialisers run
    // before the constructor's body.
    auto script = script_;
    creator = std::make_shared<servertest::DataCreator>(
        [script](const base::Context& ctx, ::sdk::block::data::Stream& s) { return script->serve(ctx, s); });
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. Each
    // fixture gets its own directory and therefore its own socket path.
    char tmpl[] = "/tmp/jov-join-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    path = dir + "/s.sock";
    srv = ::internal::server::NewConfig(
        {.Creators = {{"test.data", creator}}, .Logger = log.logger(base::Level::kInfo)});
    // The transport gets runCtx, which is how the cancel in the destructor reaches it.
    routes = NewConfig(NewTransportConfig(srv, {.Logger = log.logger(), .Context = runCtx.ctx}));
    auto ep = lifecycle::ParseListenEndpoint(path);
    if (!ep) throw std::runtime_error(ep.error().message());
    listener = std::make_shared<lifecycle::unixListener>(*ep, 0600);
    auto nl = listener->Listen(base::Background(), base::Logger());
    if (!nl) throw std::runtime_error(nl.error().message());
    auto ul = listener;
    std::shared_ptr<const httptransport::Identifier> id = IdentifierOf(listener);
    hs = std::make_unique<httpserver::Server>(httpserver::Config{
        .Handler = routes->Handler(),
        .ConnContext = [ul, id](const base::Context& ctx, const base::Fd& fd) {
          // Each connection's context first goes through the listener's Accept and then gets the
          // identifier, so requests on it can be traced back to a principal.
          return httptransport::WithIdentifier(ul->Accept(ctx, fd), id);
        }});
    auto l = std::make_shared<routestest::netListenerAdapter>(std::move(*nl));
    // Serve holds this thread until the destructor closes the HTTP server.
    served = std::thread([this, l] { (void)hs->Serve(l); });
  }
  ~JoinFixture() {
    // The order matters. The signals and the cancel first release a script that is still waiting
    // or sleeping, and closing the HTTP server then makes Serve return. A test may already have
    // closed both signals, so these can be second calls.
    script_->go.Close();
    script_->end.Close();
    runCtx.cancel();
    (void)hs->Close();
    // The thread uses hs through this, so it has to end before hs is reset.
    served.join();
    hs.reset();
    // Close returns an error that is empty on success, so a failed shutdown fails the test that
    // used the fixture.
    EXPECT_FALSE(srv->Close());
    std::filesystem::remove_all(dir);
  }

  apiclient::Client client() const {
    return *apiclient::NewConfig({.HTTPClient = apiclient::UnixSocketHTTPClient(path)});
  }

  // A client whose connections the test can cut like a network would:
  // drop() shuts every socket it dialled down, with no close handshake.
  struct droppingClient {
    // The dial callback shares the list and the mutex, so they stay valid for as long as the
    // client's HTTP side may still dial.
    std::shared_ptr<std::vector<int>> fds = std::make_shared<std::vector<int>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    apiclient::Client client;
    void drop() {
      std::lock_guard l(*mu);
      // shutdown acts on the socket and not on one descriptor, so using the duplicate also cuts
      // the connection the client is reading from. Closing the duplicate would not.
      for (int fd : *fds) ::shutdown(fd, SHUT_RDWR);
    }
    ~droppingClient() {
      // Only the duplicates are closed here; the descriptors the client uses belong to the
      // base::Fd it was given.
      for (int fd : *fds) ::close(fd);
    }
  };
  std::unique_ptr<droppingClient> dialRecorded() const {
    auto out = std::make_unique<droppingClient>();
    auto fds = out->fds;
    auto mu = out->mu;
    std::string p = path;
    // The dialler ignores the URL and always connects to the fixture's socket.
    auto http = std::make_shared<apiclient::HTTPClient>(
        [fds, mu, p](const base::Context&, const apiclient::URL&) -> base::Result<base::Fd> {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          // The address was zeroed, so the copied path ends in a NUL without copying one. The path
          // has to be shorter than sun_path; /tmp/jov-join-XXXXXX/s.sock takes 27 bytes.
          std::memcpy(a.sun_path, p.data(), p.size());
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return base::Unexpected(base::New("dialling the test socket failed"));
          }
          std::lock_guard l(*mu);
          // Records a duplicate, so drop() never acts on a number that the client has closed and
          // the system has given to something else.
          fds->push_back(::dup(fd));
          return base::Fd(fd);
        });
    out->client = *apiclient::NewConfig({.HTTPClient = http});
    return out;
  }

  // A plain GET on a connection of its own: the status line and the rest.
  std::pair<std::string, std::string> get(std::string_view target) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // A failed connect gives two empty strings, which the caller sees as a wrong status line.
      return {};
    }
    // Connection: close makes the server end the connection after its answer, and that end is what
    // stops the read loop below.
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fd);
    auto eol = got.find("\r\n");
    if (eol == std::string::npos) return {got, ""};
    // The status line comes back without its line break; headers and body stay together in the
    // second string.
    return {got.substr(0, eol), got.substr(eol + 2)};
  }

  const std::shared_ptr<joinBlockScript>& script() const { return script_; }

  routestest::LogCapture log;
  std::shared_ptr<servertest::DataCreator> creator;
  std::string dir, path;
  ServerPtr srv;
  std::shared_ptr<Server> routes;
  std::shared_ptr<lifecycle::unixListener> listener;
  base::Cancelable runCtx = base::WithCancel(base::Background());
  std::unique_ptr<httpserver::Server> hs;
  std::thread served;

 private:
  std::shared_ptr<joinBlockScript> script_ = std::make_shared<joinBlockScript>();
};

// Each test's own deadline, kept alive until the test ends.
struct joinDeadline {
  base::Cancelable c = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  operator base::Context() const { return c.ctx; }  // NOLINT: used as the test's context
};

// One window whose layout is a single block, which is why the tests expect one initial window and,
// in it, one block ID.
apitypes::CreateSessionInput joinDataSession() {
  apitypes::CreateSessionInput in;
  apitypes::SessionInitialWindowInput w;
  w.Layout.text = R"({"block":{"flavor":"test.data.pipe"}})";
  in.InitialWindows.push_back(w);
  return in;
}

TEST(JoinedServer, TypedCallEventAndStatusThroughTheRoutes) {
  JoinFixture f;
  joinDeadline deadline;
  base::Context ctx = deadline;
  auto control = f.client().Control(ctx, {});
  ASSERT_TRUE(control.has_value()) << control.error().message();

  // Every session's events, so the new session's reach this client.
  auto all = apiclient::SessionAttachAll(ctx, **control, apitypes::kEventScopeSession);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Nothing has been created yet, so there is no session to attach to; the call matters for the
  // events that follow.
  EXPECT_TRUE(all->empty());
  apitypes::CreateSessionOutput created;
  // Invoke returns an error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE((*control)->Invoke(ctx, "session.create", joinDataSession(), &created));
  ASSERT_NE(created.SessionID.String(), apitypes::SessionID{}.String());
  ASSERT_EQ(created.InitialWindows.size(), 1u);

  bool sawCreated = false;
  // Other events may come first, so up to 20 are read. The deadline in ctx bounds a read for which
  // no event arrives.
  for (int i = 0; i < 20 && !sawCreated; ++i) {
    auto ev = (*control)->ReadEvent(ctx);
    ASSERT_TRUE(ev.has_value()) << ev.error().message();
    // The type and the new session's ID must be in the same payload, so an event about something
    // else does not count.
    sawCreated = ev->Payload.text.find("\"session_created\"") != std::string::npos &&
                 ev->Payload.text.find(created.SessionID.String()) != std::string::npos;
  }
  EXPECT_TRUE(sawCreated);

  apitypes::ServerStatusOutput st;
  ASSERT_FALSE((*control)->Invoke(ctx, "server.status", apitypes::ServerStatusInput{}, &st));
  EXPECT_EQ(st.SessionCount, 1);
  // The server runs inside the test process, so the two process IDs are equal.
  EXPECT_EQ(st.PID, int64_t(::getpid()));
  EXPECT_EQ(st.APIRevision, int64_t(f.srv->ControlHistory().Range().Max.value()));

  // The help lists the router's methods and the stream's own, with schemas.
  auto help = f.client().HelpRaw(ctx);
  ASSERT_TRUE(help.has_value()) << help.error().message();
  for (std::string_view want : {"\"name\":\"server.status\"", "\"name\":\"client.action\"",
                                "\"name\":\"client.perform\"", "\"name\":\"session.create\""}) {
    EXPECT_NE(help->find(want), std::string::npos) << want;
  }
  ASSERT_FALSE((*control)->Close(1000, ""));
}

// Reads the first part, cuts the data connection, lets the block write the held part with nobody
// connected, then resumes and reads the rest. The joined bytes must equal the three parts with
// nothing lost, repeated or reordered.
TEST(JoinedServer, BlockDataResumesAfterADrop) {
  JoinFixture f;
  joinDeadline deadline;
  base::Context ctx = deadline;
  auto client = f.client();
  auto control = client.Control(ctx, {});
  ASSERT_TRUE(control.has_value()) << control.error().message();
  apitypes::CreateSessionOutput created;
  ASSERT_FALSE((*control)->Invoke(ctx, "session.create", joinDataSession(), &created));
  ASSERT_EQ(created.InitialWindows.size(), 1u);
  ASSERT_EQ(created.InitialWindows[0].BlockIDs.size(), 1u);
  auto attached = apiclient::SessionAttach(ctx, **control, created.SessionID);
  ASSERT_TRUE(attached.has_value()) << attached.error().message();

  // The ticket is asked for on the control connection and presented on the separate data
  // connection that DataHello opens.
  auto ticket = apiclient::DataConnectRaw(
      ctx, **control,
      apitypes::DataConnectInput{created.SessionID, created.InitialWindows[0].BlockIDs[0], "terminal",
                                 std::string(kJoinSubprotocol)});
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  // Only the data connection uses the client that can be cut; control stays on the ordinary one
  // and survives the drop.
  auto cut = f.dialRecorded();
  auto dc = apiclient::DataHello(ctx, cut->client, kJoinSubprotocol, ticket->Ticket);
  ASSERT_TRUE(dc.has_value()) << dc.error().message();

  const auto& script = *f.script();
  std::string got;
  char buf[16384];
  // The script waits for go after its first part, so this loop cannot read into the held part.
  while (got.size() < script.first.size()) {
    auto r = (*dc)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_FALSE(r.err) << r.err.message();
    got.append(buf, r.n);
  }
  ASSERT_EQ(got, script.first);
  // Resuming needs both values from the old connection: how far the client got, and the token from
  // its welcome.
  uint64_t received = (*dc)->Received();
  auto token = (*dc)->Welcome().NextReconnectToken;
  cut->drop();
  // The block goes on writing while no WebSocket is attached.
  ASSERT_TRUE(f.log.waitFor({"data connection lost, waiting for resume"}));
  // Released only once the log shows that the server has noticed the loss. Earlier, the held bytes
  // could still be sent towards the old connection.
  f.script()->go.Close();

  auto again = apiclient::DataResume(ctx, client, received, kJoinSubprotocol, token);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The last part is written only after the resume, so the test covers both bytes kept during the
  // gap and bytes written afterwards.
  f.script()->end.Close();
  const size_t want = script.first.size() + script.held.size() + script.last.size();
  while (got.size() < want) {
    auto r = (*again)->Read(std::span<char>(buf, sizeof buf));
    // Appended before the error is checked, so bytes that arrive along with an error still count
    // in the failure message.
    got.append(buf, r.n);
    ASSERT_FALSE(r.err) << r.err.message() << " after " << got.size() << " bytes";
  }
  EXPECT_EQ(got.size(), script.first.size() + script.held.size() + script.last.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print both 152 KiB strings.
  EXPECT_TRUE(got == script.first + script.held + script.last);
  (void)(*again)->Close();
  ASSERT_FALSE((*control)->Close(1000, ""));
}

TEST(JoinedServer, GuidePagesAnswer) {
  JoinFixture f;
  struct joinPageCase {
    std::string_view path, contentType, bodyHas;
  };
  for (const auto& c : {joinPageCase{kLLMSTxtPath, "Content-Type: text/markdown; charset=utf-8", "server.status"},
                        joinPageCase{kLLMSHTMLPath, "Content-Type: text/html; charset=utf-8", "<h1"}}) {
    auto [status, rest] = f.get(c.path);
    // Only the first 300 characters are shown on failure, since the rest holds the whole page.
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << c.path << ": " << rest.substr(0, 300);
    EXPECT_NE(rest.find(c.contentType), std::string::npos) << c.path;
    EXPECT_NE(rest.find(c.bodyHas), std::string::npos) << c.path;
  }
}

}  // namespace
}  // namespace internal::server::http
