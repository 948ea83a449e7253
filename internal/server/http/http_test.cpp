/*
 * Table tests for two decisions: whether checkOrigin lets a browser's WebSocket request go on, and
 * which HTTP status statusForError picks for an error. Each origin row gets a fresh recorder and a
 * logger that writes into a string, so the test can see both the answer and its side effects. A
 * row that passes must leave the response and the log untouched; a refused one must give a 403, a
 * JSON body and a WARN line. The status rows build errors by code, by type, by wrapping and by
 * bare text.
 */
#include "internal/server/http/http.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/server/registry/sessions.h"
#include "internal/session/errors.h"

namespace internal::server::http {
namespace {

// Keeps the response in memory. A status of 0 means that neither WriteHeader nor Write has run,
// which the rows that pass rely on.
class recorder final : public httpserver::ResponseWriter {
 public:
  httpserver::Header& Header() override { return hdr; }
  void WriteHeader(int s) override {
    // The first status wins, as on a real connection where the status line has already gone out.
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view d) override {
    // A body without an explicit status implies 200, as in HTTP.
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

TEST(CheckOrigin, Table) {
  // A refusal needs origin and host to be equal once case is folded. The JOV.example row guards
  // that: compared by exact case, its two hosts would differ and the row would pass as
  // cross-origin.
  struct Case {
    std::string origin;  // empty: no Origin header
    std::string host;
    std::vector<std::string> patterns;
    bool pass;
  } cases[] = {
      {"", "jov.example:7297", {}, true},
      {"http://jov.example:7297", "jov.example:7297", {}, false},
      {"http://JOV.example:7297", "jov.EXAMPLE:7297", {}, false},
      {"https://jov.example:7297", "jov.example:7297", {}, true},
      {"HTTPS://jov.example:7297", "jov.example:7297", {}, true},
      {"http://localhost:7297", "localhost:7297", {}, true},
      {"http://LocalHost:7297", "LocalHost:7297", {}, true},
      {"http://127.0.0.1:7297", "127.0.0.1:7297", {}, true},
      {"http://[::1]:7297", "[::1]:7297", {}, true},
      {"http://jov.example:7297", "jov.example:7297", {"jov.example:7297"}, true},
      {"http://jov.example:7297", "jov.example:7297", {"*.example:*"}, true},
      {"http://jov.example:7297", "jov.example:7297", {"http://jov.example:7297"}, true},
      {"http://jov.example:7297", "jov.example:7297", {"https://jov.example:7297"}, false},
      {"http://jov.example:7297", "jov.example:7297", {"[", "other:1"}, false},  // a malformed pattern matches nothing
      // Cross-origin pages are the WebSocket accept's to refuse.
      {"http://evil.example", "jov.example:7297", {}, true},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::string logged;
    base::LoggerOptions o;
    o.sink = base::FuncSink([&](std::string_view l) {
      std::lock_guard g(mu);
      logged += l;
    });
    o.timestamps = false;
    httpserver::Request r;
    r.Method = "GET";
    r.Path = "/api/control";
    r.Host = c.host;
    r.RemoteAddr = "@";
    // With an empty origin the header is left out altogether, so checkOrigin returns before it
    // parses anything.
    if (!c.origin.empty()) r.Header.Add("Origin", c.origin);
    recorder w;
    EXPECT_EQ(checkOrigin(base::Logger(o), c.patterns, w, r), c.pass) << c.origin;
    if (c.pass) {
      EXPECT_EQ(w.status, 0) << c.origin;
      EXPECT_EQ(logged, "") << c.origin;
    } else {
      EXPECT_EQ(w.status, 403);
      // The message quotes the origin and JSON then escapes those quotes, hence the backslash
      // before each of them in the expected body.
      EXPECT_EQ(w.body, "{\"error\":\"origin \\\"" + c.origin +
                            "\\\" is plain HTTP under a DNS name, which a DNS rebinding page can also use: load the "
                            "page over https, reach the server by IP address or localhost, or allow the origin with "
                            "--websocket-origin-pattern\"}\n");
      // A substring search, because the logged line goes on with the host field after the origin.
      EXPECT_NE(logged.find("WARN refusing browser websocket path=/api/control remote=@ origin=" + c.origin), std::string::npos)
          << logged;
    }
  }
}

// An error with a code and an optional cause. With a cause, message() gives the cause's text, so
// the code can be learned only through code().
class coded final : public base::ErrorNode {
 public:
  coded(std::string code, base::Error cause) : code_(std::move(code)), cause_(std::move(cause)) {}
  std::string message() const override { return cause_ ? cause_.message() : code_; }
  std::span<const base::Error> causes() const override {
    // The span points at the member itself and is valid only as long as this node. A null cause
    // gives an empty span, not a span holding a null error.
    return cause_ ? std::span<const base::Error>(&cause_, 1) : std::span<const base::Error>();
  }
  std::string_view code() const override { return code_; }

 private:
  std::string code_;
  base::Error cause_;
};

TEST(StatusForError, Table) {
  // The rows also fix precedence. An "internal" code does not hide a cause that has its own status
  // (404), and the text "session has no windows" counts as an error's own message (409) but not as
  // a phrase wrapped around another error (500).
  struct Case {
    std::string name;
    base::Error err;
    int want;
  } cases[] = {
      {"refused code", base::MakeError<coded>("refused", base::Error{}), 403},
      {"internal code wrapping block not found", base::MakeError<coded>("internal", session::ErrBlockNotFound), 404},
      {"conflict code", base::Wrap(base::MakeError<coded>("conflict", base::Error{}), "ctx"), 409},
      {"revision too low", base::MakeError<coded>("revision_too_low", base::Error{}), 400},
      {"session not found", base::Wrap(base::MakeError<SessionNotFoundError>(apitypes::SessionID{}), "x"), 404},
      {"admission closed", base::MakeError<SessionAdmissionClosedError>(), 409},
      {"no windows", base::Wrap(session::ErrNoWindows, "new pane"), 409},
      {"validation", base::Errorf("args: {}", session::ErrValidation), 400},
      {"same text elsewhere", base::New("session has no windows"), 409},
      {"text only in a wrapping phrase", base::Wrap(base::New("x"), "session has no windows"), 500},
      {"plain", base::New("something broke"), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(statusForError(c.err), c.want) << c.name << ": " << c.err.message();
}

}  // namespace
}  // namespace internal::server::http
