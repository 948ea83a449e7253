// Tables of command-line runs against a fake server, for tests of commands
// that talk to a server.
//
//   clitest::Fake fake;                                   // a fake server on a temporary socket
//   clitest::Expect(&fake, {.name = "lists",
//                           .args = {"ls"},
//                           .replies = {{"session.list", R"({"sessions":[]})"}},
//                           .requests = {{{"session.list", R"({})"}}},
//                           .out = "", .status = 0});
//
// A run is App::Run in this process on memory streams and a FakeWorld whose
// environment is the row's, plus (unless the row sets them) JOV_SERVER = the
// fake's socket and XDG_RUNTIME_DIR = a private temporary directory, so no
// run ever reaches or starts the account's own server. What a run printed
// on standard error is what App::RenderError prints.
//
// Replies: per method, a raw JSON result ("" for none), or with a leading
// '!' the JSON of an error object ({"code":..,"message":..,"status":..}).
// A method without a reply answers method_not_found (404). Reply{.delay}
// answers late, Reply{.never = true} never.
//
// Requests: each request the fake received as {method, args}, args the JSON
// text exactly as sent ("" when the call had none). Set Row::requests to
// check them all, in order; leave it unset to not check.
//
// Until the workspace commands exist, the harness adds a hidden command to
// every root it runs (kTestCommand):
//   jov __test connect              connects; prints "connected ENDPOINT"
//   jov __test call METHOD [ARGS]   connects, calls METHOD through the typed
//                                   API; prints the raw result
//   jov __test resolve KIND Q...    connects, resolveTargets; prints one
//                                   "KIND ID" line per candidate (-s, -w)
//   jov __test client               connects, resolveClient; prints its ID
//   jov __test complete-client T    prints completeClient's lines
//
// Name the harness's types as clitest::Row and so on: a using-declaration
// at file scope clashes with other test files of a unity build.
//
// A connect through the sanitized client takes a good part of a second on a
// loaded machine and falls under the same --timeout as the requests; rows
// that test a request's time limit pass ConnectWithoutLimit as their setup.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/app.h"

namespace internal::cli::clitest {

inline constexpr std::string_view kTestCommand = "__test";

struct Call {
  std::string method;
  std::string args;
  friend bool operator==(const Call&, const Call&) = default;
};

struct Reply {
  Reply() = default;
  Reply(const char* body) : body(body) {}
  Reply(std::string body) : body(std::move(body)) {}
  Reply(std::string body, std::chrono::milliseconds delay, bool never = false)
      : body(std::move(body)), delay(delay), never(never) {}
  std::string body;
  std::chrono::milliseconds delay{0};
  bool never = false;
  // Event objects ({"type":..,"payload":..}) sent as event frames after
  // the reply, seq 1, 2, ...; then, with closeStatus, a close with it.
  std::vector<std::string> events;
  int closeStatus = 0;
  std::string closeReason;
};

struct FakeOptions {
  // Refuse the upgrade with this HTTP status (403) and JSON body.
  int refuseStatus = 0;
  std::string refuseBody;
  // Accept the upgrade and never send a welcome.
  bool noWelcome = false;
  // Close with this status and reason right after the hello (1008).
  int closeStatus = 0;
  std::string closeReason;
  // The welcome's message limit and API revision.
  int64_t maxBytes = 1 << 20;
  int revision = 36;
  // Called before the fake sends event i (from 0) of a reply; may block.
  std::function<void(size_t i)> beforeEvent;
};

// A fake server on a temporary Unix socket, serving control connections
// from a reply table until destroyed.
class Fake {
 public:
  explicit Fake(FakeOptions o = {});
  ~Fake();
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  const std::string& SocketPath() const;
  // Replaces the reply table.
  void SetReplies(std::map<std::string, Reply> replies);
  // The answer of GET /api/help.
  void SetHelp(int status, std::string body);
  // Requests received since the last Reset, in arrival order.
  std::vector<Call> Calls() const;
  // The hello messages received, raw.
  std::vector<std::string> Hellos() const;
  // The close status of the last control connection the client closed; -1
  // when none. Waits (at most 5 s) for connections still being served.
  int LastClientClose() const;
  // Control connections accepted so far.
  int Connections() const;
  void Reset();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A real `jov server run` process on a socket in a temporary directory,
// with its own runtime and state directories; stopped when destroyed. It
// records no requests: rows against it leave Row::requests unset.
class RealServer {
 public:
  // binary: the jov executable (a test gets it from its build).
  explicit RealServer(std::string binary, std::vector<std::string> extraArgs = {});
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  // Whether the server answered on its socket within ten seconds.
  bool ok() const { return ok_; }
  const std::string& SocketPath() const { return socket_; }

 private:
  std::string dir_, socket_;
  std::shared_ptr<void> process_;
  bool ok_ = false;
};

struct Row {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<std::string, Reply> replies;
  std::optional<std::vector<Call>> requests;
  std::string out;
  std::string err;
  int status = 0;
  // Standard output and error are terminals.
  bool terminal = false;
  std::string in;
  // The run's context (a test cancels it to interrupt the run).
  base::Context ctx;
};

struct Result {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<Call> calls;
  base::Error error;
};

// Changes the App before the run (seams, a default timeout).
using Setup = std::function<void(App&)>;

// A setup whose connect has a generous deadline of its own, so that only
// the requests run under --timeout.
void ConnectWithoutLimit(App& app);

// Runs row's command line; fake may be null (no server, JOV_SERVER unset).
Result Run(Fake* fake, const Row& row, const Setup& setup = {});
// Runs row against a real server (JOV_SERVER = its socket unless set).
Result Run(const RealServer& server, const Row& row, const Setup& setup = {});
// Run, then EXPECT out, err, status and (when set) requests, naming the row.
Result Expect(Fake* fake, const Row& row, const Setup& setup = {});
// Expect for each row.
void ExpectAll(Fake* fake, const std::vector<Row>& rows, const Setup& setup = {});

// Adds the test command to root (Run does it for every run).
void AddTestCommand(App& app, command::Command& root);

}  // namespace internal::cli::clitest
