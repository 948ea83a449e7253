/*
 * Checks the identify step, the request log and the WebSocket close rules with two tables of
 * cases, using no network. Each identify case sends one request through the logging and identify
 * steps to a small handler, then compares the answer and the captured log lines. Each close case
 * hands one error to CloseWebSocket and compares the result, the recorded closes and the log. The
 * fakes stand for the response, the listener, the log sink and the connection.
 */
#include "internal/server/httptransport/httptransport.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/netapi/control/control.h"
#include "internal/wsconn/wsconn.h"

namespace internal::server::httptransport {
namespace {

// Records one answer.
class recorder final : public httpserver::ResponseWriter {
 public:
  httpserver::Header& Header() override { return hdr; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection where the head goes out once. Zero means that
    // no status was sent.
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view d) override {
    // A body without a status implies 200, the same default that StatusWriter reports.
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
  base::Error Flush() override { return {}; }
  base::Result<httpserver::Hijacked> Hijack() override { return base::Unexpected(httpserver::ErrNotHijackable); }
  httpserver::Header hdr;
  int status = 0;
  std::string body;
};

// Collects log lines in memory. The sink keeps a pointer to this object, so a capture must outlive
// the loggers made from it.
struct capture {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger() {
    base::LoggerOptions o;
    o.sink = base::FuncSink([this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    });
    // Without timestamps the lines start at the level, and the expected texts stay the same from
    // run to run.
    o.timestamps = false;
    o.level = base::Level::kDebug;
    return base::Logger(o);
  }
};

// Answers with the principal and error it was built with, both at once if need be, which the
// denial case uses to show that a refused caller is still named in the log.
class fakeIdentifier final : public Identifier {
 public:
  fakeIdentifier(identity::Principal p, base::Error err) : p_(std::move(p)), err_(std::move(err)) {}
  std::pair<identity::Principal, base::Error> Identify(const httpserver::Request&) const override { return {p_, err_}; }
  identity::Transport Transport() const override { return "unix"; }

 private:
  identity::Principal p_;
  base::Error err_;
};

identity::Principal unixPeer(int64_t uid) {
  // The empty remote address is what keeps the "remote=" field out of the unix peer's log line.
  return identity::UnixPrincipal(identity::Peer{.UID = uid, .GID = uid, .Groups = {}, .PID = 7}, "");
}

TEST(HTTPTransport, IdentifyAndLogTable) {
  // Has a remote address, a node and two hops, so its line covers the optional fields that a unix
  // peer lacks.
  identity::Principal hopped;
  hopped.Transport = "tailscale";
  hopped.RemoteAddr = "100.64.0.1:5555";
  hopped.Display = "alice@example.com";
  hopped.Path = {"tailscale", "login-server"};
  hopped.Identity = identity::Tailscale{.UserID = "userid:1", .LoginName = "alice", .Node = "laptop"};
  identity::Principal windows;
  windows.Transport = "named_pipe";
  windows.Display = "S-1-5-21";
  windows.Identity = identity::WindowsPeer{.SID = "S-1-5-21", .PID = 1};

  struct Case {
    std::string name;
    std::shared_ptr<const Identifier> id;
    int handler_status;  // 0: writes a body without a status; -1: SetStatus(101)
    int want_status;
    std::string want_body;  // exact when not empty
    std::vector<std::string> want_lines;  // each a substring of one log line, in order
    std::vector<std::string> absent;
  } cases[] = {
      {"no identifier", nullptr, 0, 403, "{\"error\":\"connection was not classified by its listener\"}\n",
       {"WARN request complete method=GET path=/api/help status=403"},
       {"principal=", "could not identify"}},
      {"denial", std::make_shared<fakeIdentifier>(unixPeer(65534), base::MakeError<identity::Denial>("go away")), 0,
       403, "{\"error\":\"go away\"}\n", {"status=403", "principal=\"uid 65534\""}, {"could not identify"}},
      {"failure", std::make_shared<fakeIdentifier>(identity::Principal{}, base::New("secret detail")), 0, 403,
       "{\"error\":\"connection was not classified by its listener\"}\n",
       {"WARN could not identify connection; its requests will be refused transport=unix "
        "remote_addr=@ err=\"secret detail\"",
        "status=403"},
       {"principal="}},
      {"unix peer", std::make_shared<fakeIdentifier>(unixPeer(1000), base::Error{}), 0, 200, "ok",
       {"INFO request complete method=GET path=/api/help status=200 duration=",
        "principal=\"uid 1000\" kind=peer listener=unix uid=1000"},
       {"remote="}},
      {"404", std::make_shared<fakeIdentifier>(unixPeer(1000), base::Error{}), 404, 404, "", {"WARN request complete"}, {}},
      {"503", std::make_shared<fakeIdentifier>(unixPeer(1000), base::Error{}), 503, 503, "", {"ERROR request complete"}, {}},
      {"upgraded", std::make_shared<fakeIdentifier>(unixPeer(1000), base::Error{}), -1, 0, "",
       {"INFO request complete method=GET path=/api/help status=101"}, {}},
      {"hops", std::make_shared<fakeIdentifier>(hopped, base::Error{}), 0, 200, "ok",
       {"principal=alice@example.com kind=tailscale listener=tailscale remote=100.64.0.1:5555 node=laptop "
        "path=tailscale/login-server"},
       {}},
      {"windows peer", std::make_shared<fakeIdentifier>(windows, base::Error{}), 0, 200, "ok",
       {"kind=windows_peer listener=named_pipe"}, {"uid=", "node="}},
  };
  // A fresh capture and recorder for each case keep lines and answers from leaking into the next.
  for (const auto& c : cases) {
    capture cap;
    base::Logger log = cap.logger();
    bool reached = false;
    std::optional<identity::Principal> seen;
    httpserver::Handler routes = [&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      reached = true;
      // Taken from the context the handler receives, which shows that the identify step passed the
      // principal on.
      seen = identity::PrincipalFromContext(r.Context);
      if (c.handler_status > 0) {
        w.WriteHeader(c.handler_status);
      } else if (c.handler_status < 0) {
        // The cast holds because the logging step wraps the recorder in a StatusWriter and the
        // identify step passes that same object through. SetStatus changes only the wrapper, so
        // the recorder stays at 0 while the log says 101.
        static_cast<StatusWriter&>(w).SetStatus(101);
      } else {
        (void)w.Write("ok");
      }
    };
    // The logging step is outermost, so refusals by the identify step are logged as well.
    auto h = WithRequestLogging(log, Identify(log, routes));
    httpserver::Request req;
    req.Method = "GET";
    req.Path = "/api/help";
    req.RemoteAddr = "@";
    // The case without an identifier gets a bare context, as if no listener had classified the
    // connection.
    req.Context = c.id ? WithIdentifier(base::Background(), c.id) : base::Background();
    recorder w;
    h(w, req);
    EXPECT_EQ(w.status, c.want_status) << c.name;
    if (!c.want_body.empty()) { EXPECT_EQ(w.body, c.want_body) << c.name; }
    // In this table 403 comes only from the identify step, so it also means that the handler must
    // not have run and that the body is JSON.
    if (c.want_status == 403) {
      EXPECT_FALSE(reached) << c.name;
      EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json") << c.name;
    } else {
      EXPECT_TRUE(reached) << c.name;
      EXPECT_TRUE(seen.has_value()) << c.name;
    }
    std::string all;
    // The lines are joined in the order logged; the identify warning comes before "request
    // complete", which is written after the handler returns.
    for (const auto& l : cap.lines) all += l;
    size_t at = 0;
    for (const auto& want : c.want_lines) {
      size_t pos = all.find(want, at);
      EXPECT_NE(pos, std::string::npos) << c.name << ": " << want << " in " << all;
      // The next search starts where this match began, not after its end, so two expected texts
      // may overlap but may not come in reverse order.
      if (pos != std::string::npos) at = pos;
    }
    for (const auto& no : c.absent) {
      // The identifier's own text never reaches the caller, only the log.
      EXPECT_EQ(w.body.find(no), std::string::npos) << c.name;
      if (no != "secret detail") { EXPECT_EQ(all.find(no), std::string::npos) << c.name << ": " << all; }
    }
  }
}

// A connection that only records its close.
class closeRecorder final : public wsconn::Conn {
 public:
  std::string Subprotocol() const override { return ""; }
  void SetReadLimit(int64_t) override {}
  void Push(std::function<bool(base::Result<wsconn::Message>)>) override {}
  void ResumeRead() override {}
  // Reports success before returning, so nothing in these tests waits for a write.
  void StartWrite(bool, std::string, std::move_only_function<void(base::Error)> done) override { done({}); }
  base::Error Write(const base::Context&, bool, std::string) override { return {}; }
  uint64_t StartPing(std::move_only_function<void(base::Error)> done) override {
    done({});
    return 0;
  }
  void AbortPing(uint64_t, base::Error) override {}
  base::Error Close(int status, std::string_view reason) override {
    closes.emplace_back(status, std::string(reason));
    return {};
  }
  void StartClose(int status, std::string_view reason, std::move_only_function<void(base::Error)> done) override {
    closes.emplace_back(status, std::string(reason));
    if (done) done({});
  }
  void CloseNow() override {}
  void Post(std::function<void()> fn) override { fn(); }
  // Each close as status and reason, in call order, from both Close and StartClose.
  std::vector<std::pair<int, std::string>> closes;
};

// Covers each way out of CloseWebSocket: a normal end, an error with its own close status, a
// peer's close frame with a logged and a quiet code, a dropped connection and a cancelled one.
TEST(HTTPTransport, CloseWebSocketTable) {
  struct Case {
    std::string name;
    base::Error err;
    bool unexpected;
    std::vector<std::pair<int, std::string>> closes;
    std::string log;  // substring, or empty for no log line
  } cases[] = {
      {"no error", {}, false, {{1000, ""}}, ""},
      {"knows its close", base::Wrap(base::MakeError<netapi::control::ProtocolError>("bad frame"), "reading"), false,
       {{1002, "protocol error"}}, "WARN closing websocket"},
      {"peer 1011", base::MakeError<wsconn::CloseError>(1011, "oops"), false, {}, "WARN websocket control ended status=1011"},
      {"peer 1001", base::MakeError<wsconn::CloseError>(1001, "away"), false, {}, ""},
      {"dropped", base::Wrap(base::New("connection reset by peer"), "read"), true, {}, ""},
      {"cancelled", base::Wrap(base::ErrCanceled, "read"), false, {}, ""},
  };
  for (const auto& c : cases) {
    capture cap;
    closeRecorder conn;
    EXPECT_EQ(CloseWebSocket(cap.logger(), conn, c.err), c.unexpected) << c.name;
    // An empty list is a check too: no close may be sent after the peer's close frame, a drop or a
    // cancellation.
    EXPECT_EQ(conn.closes, c.closes) << c.name;
    std::string all;
    for (const auto& l : cap.lines) all += l;
    // Cases without an expected text must log nothing at all, so a stray warning fails them.
    if (c.log.empty()) {
      EXPECT_EQ(all, "") << c.name;
    } else {
      EXPECT_NE(all.find(c.log), std::string::npos) << c.name << ": " << all;
    }
  }
}

}  // namespace
}  // namespace internal::server::httptransport
