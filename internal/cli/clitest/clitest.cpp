/*
 * Runs the command line inside the test process and collects its exit status, output and errors. A
 * run talks to a scripted Fake, to a RealServer started from a binary, or to no server of its own.
 * RunWith builds a fresh App with a faked environment for each run, loads the row's replies into
 * the Fake and takes its recorded calls afterwards. Expect compares the result with the row. A
 * hidden command group lets rows reach connecting, calling and resolving directly.
 */
#include "internal/cli/clitest/clitest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/exec/exec.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/apitest/apitest.h"
#include "internal/cli/connect.h"
#include "internal/cli/targets.h"
#include "internal/cli/test_world.h"
#include "internal/home/home.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/control.h"

namespace internal::cli::clitest {

// Shared between the test's thread and the server's handler threads. The mutex guards the replies,
// the records and the counters; opts is filled in before the server exists and is then read
// without the lock.
struct Fake::State {
  FakeOptions opts;
  std::unique_ptr<apitest::Server> server;
  mutable std::mutex mu;
  std::map<std::string, Reply> replies;
  std::vector<Call> calls;
  std::vector<std::string> hellos;
  // Stays -1 until a handler has read its connection to the end.
  int lastClose = -1;
  int connections = 0;

  void serve(apitest::Peer& peer);
  void answer(apitest::Peer& peer, const sdk::apitypes::StreamRequest& req);
};

// Handles one connection: hello, then welcome, then requests until reading fails. The connection
// is counted even when no hello could be read.
void Fake::State::serve(apitest::Peer& peer) {
  auto hello = peer.Read();
  {
    std::lock_guard lock(mu);
    ++connections;
    if (hello) hellos.push_back(hello->data);
  }
  if (!hello) return;
  if (opts.closeStatus != 0) {
    (void)peer.Close(opts.closeStatus, opts.closeReason);
    return;
  }
  if (!opts.noWelcome && peer.WriteText(apitest::WelcomeJSON(opts.maxBytes, opts.revision))) return;
  for (;;) {
    auto m = peer.Read();
    if (!m) break;
    // Without a welcome the connection stays open and requests are read but neither recorded nor
    // answered, so the client is left waiting.
    if (opts.noWelcome) continue;
    sdk::apitypes::StreamRequest req;
    if (base::json::Unmarshal(m->data, req)) continue;
    answer(peer, req);
  }
  // The client's close status is taken after the read loop has ended. The early returns above
  // leave lastClose as it was.
  std::lock_guard lock(mu);
  lastClose = peer.ClientCloseStatus();
}

void Fake::State::answer(apitest::Peer& peer, const sdk::apitypes::StreamRequest& req) {
  Reply reply;
  bool found = false;
  {
    // The call is recorded and the reply copied under the lock, then the lock is released. The
    // delay and the writes below therefore don't block Calls, SetReplies or other connections.
    std::lock_guard lock(mu);
    calls.push_back({req.Method, req.Payload.text});
    if (auto it = replies.find(req.Method); it != replies.end()) {
      reply = it->second;
      found = true;
    }
  }
  // The call has been recorded by now, so a test can still see a request that gets no answer.
  if (reply.never) return;
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  const std::string id = base::Quote(req.ID);
  std::string out;
  if (!found) {
    out = fmt::format(
        R"({{"type":"response","id":{},"error":{{"code":"method_not_found","message":"no method {}","status":404}}}})",
        id, req.Method);
  } else if (!reply.body.empty() && reply.body[0] == '!') {
    // A body that starts with ! is an error: !{"code":"x"} is sent with {"code":"x"} as the error
    // object.
    out = fmt::format(R"({{"type":"response","id":{},"error":{}}})", id, reply.body.substr(1));
  } else if (reply.body.empty()) {
    // An empty body gives a bare response, with neither a payload nor an error.
    out = fmt::format(R"({{"type":"response","id":{}}})", id);
  } else {
    out = fmt::format(R"({{"type":"response","id":{},"payload":{}}})", id, reply.body);
  }
  if (peer.WriteText(out)) return;
  for (size_t i = 0; i < reply.events.size(); ++i) {
    // The hook gets an index from 0, while the event sent after it is numbered from 1. It runs on
    // the handler's thread, without the lock.
    if (opts.beforeEvent) opts.beforeEvent(i);
    if (peer.WriteText(fmt::format(R"({{"type":"event","seq":{},"payload":{}}})", i + 1, reply.events[i]))) return;
  }
  // Closing comes last, so the client is sent the response and the events first.
  if (reply.closeStatus != 0) (void)peer.Close(reply.closeStatus, reply.closeReason);
}

Fake::Fake(FakeOptions o) : state_(std::make_shared<State>()) {
  state_->opts = std::move(o);
  apitest::Options ao;
  ao.RefuseUpgrade = state_->opts.refuseStatus;
  ao.RefuseBody = state_->opts.refuseBody;
  state_->server = std::make_unique<apitest::Server>(std::move(ao));
  // State owns the server and the server owns this handler, so a shared pointer here would form a
  // cycle and neither would ever be freed.
  std::weak_ptr<State> weak = state_;
  state_->server->OnControl([weak](apitest::Peer& peer) {
    if (auto s = weak.lock()) s->serve(peer);
  });
}

Fake::~Fake() {
  // The server's handler threads hold the state; they end with the server.
  state_->server.reset();
}

const std::string& Fake::SocketPath() const { return state_->server->SocketPath(); }

void Fake::SetReplies(std::map<std::string, Reply> replies) {
  std::lock_guard lock(state_->mu);
  state_->replies = std::move(replies);
}

void Fake::SetHelp(int status, std::string body) { state_->server->SetHelp(status, std::move(body)); }

std::vector<Call> Fake::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<std::string> Fake::Hellos() const {
  std::lock_guard lock(state_->mu);
  return state_->hellos;
}

int Fake::LastClientClose() const {
  // The handler records the close after the client has gone: wait for the
  // handlers still running to finish first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // After the deadline the last recorded value is returned, which is -1 if no handler has recorded
  // one since the last Reset.
  while (state_->server->Running() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(state_->mu);
  return state_->lastClose;
}

int Fake::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

// Clears the records of one run. The connection count and the replies are kept, so Connections
// counts over the whole life of the Fake.
void Fake::Reset() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
  state_->hellos.clear();
  state_->lastClose = -1;
}

namespace {

// A private runtime directory for one run, removed afterwards.
class runtimeDir {
 public:
  runtimeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jov-clitest-XXXXXX").string();
    // mkdtemp writes the real name into the template. On failure path_ stays empty, and the
    // destructor then removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~runtimeDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A candidate can carry the IDs of what contains it, as a block does its session's, so the
// narrowest kind is tried first.
std::string MostSpecificID(const sdk::apitypes::TargetCandidate& c) {
  if (!c.BlockID.IsZero()) return c.BlockID.String();
  if (!c.WindowID.IsZero()) return c.WindowID.String();
  if (!c.ClientID.IsZero()) return c.ClientID.String();
  return c.SessionID.String();
}

base::Error PrintLine(command::Command& cmd, std::string_view text) {
  return withExitStatus(1, base::WriteString(cmd.Out(), std::string(text) + "\n"));
}

}  // namespace

void ConnectWithoutLimit(App& app) {
  app.connectServerFunc = [](const base::Context& ctx, const home::HostsConfig& cfg, std::string_view server) {
    // The connect is detached from the caller's cancellation and gets 60 seconds of its own, so a
    // slow machine doesn't fail it on a shorter limit.
    auto [own, stop] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(60));
    auto conn = home::ConnectServer(own, cfg, server);
    stop();
    return conn;
  };
}

void AddTestCommand(App& app, command::Command& root) {
  auto group = std::make_unique<command::Command>(std::string(kTestCommand), "Test-only calls");
  group->hidden = true;
  group->args = command::NoArgs();

  auto connect = std::make_unique<command::Command>("connect", "Connect and print the endpoint");
  connect->args = command::NoArgs();
  connect->run = [&app](command::Command& self, const command::Args&) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto conn, app.connect(self.context()));
    // The error is held until the connection is closed, rather than returned at once. The other
    // commands that open a connection here do the same.
    base::Error err = PrintLine(self, "connected " + conn.Endpoint.String());
    (void)conn.Close();
    return err;
  };

  auto call = std::make_unique<command::Command>("call METHOD [ARGS]", "Call a method through the typed API");
  call->args = command::RangeArgs(1, 2);
  call->run = [&app](command::Command& self, const command::Args& args) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto conn, app.connect(self.context()));
    base::json::Raw out;
    // Without ARGS the input is an empty raw value.
    base::json::Raw in{args.size() > 1 ? args[1] : std::string()};
    base::Error err = sdk::apiclient::Invoke(self.context(), conn.Control->Api().invoker(), args[0], in, &out);
    if (!err) err = PrintLine(self, out.text);
    (void)conn.Close();
    return withExitStatus(1, err);
  };

  auto scope = std::make_shared<scopeOptions>();
  auto resolve = std::make_unique<command::Command>("resolve KIND[,KIND...] QUERY...", "Resolve targets");
  resolve->args = command::MinimumNArgs(2);
  blockScopeFlags(*resolve, scope.get());
  resolve->run = [&app, scope](command::Command& self, const command::Args& args) -> base::Error {
    if (base::Error err = scope->validate()) return err;
    for (size_t i = 1; i < args.size(); ++i) {
      // An empty query skips the check and goes to the resolver as it is.
      if (!args[i].empty()) {
        if (base::Error err = checkTarget(args[i])) return err;
      }
    }
    std::vector<std::string> kinds;
    // Splits the kinds at commas: for block,window the first comma is at 5, giving block, and the
    // next search starts at 6, giving window.
    for (size_t start = 0;;) {
      const size_t comma = args[0].find(',', start);
      kinds.push_back(args[0].substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    std::vector<std::string> queries(args.begin() + 1, args.end());
    JOV_ASSIGN_OR_RETURN(auto conn, app.connect(self.context()));
    std::vector<sdk::apitypes::TargetCandidate> found;
    base::Error err;
    // One kind resolves all the queries in one call. Several kinds go with the first query, which
    // exists because MinimumNArgs(2) requires one.
    if (kinds.size() == 1) {
      auto got = app.resolveTargets(self.context(), *conn.Control, kinds[0], queries, scope->session, scope->window);
      if (got) found = std::move(*got);
      else err = got.error();
    } else {
      auto got = app.resolveAnyTarget(self.context(), *conn.Control, kinds, queries[0], scope->session, scope->window);
      if (got) found.push_back(std::move(*got));
      else err = got.error();
    }
    for (const auto& c : found) {
      // After a failed write the remaining lines are skipped and the first error is kept.
      if (!err) err = PrintLine(self, c.Kind + " " + MostSpecificID(c));
    }
    (void)conn.Close();
    return withExitStatus(1, err);
  };

  auto client = std::make_unique<command::Command>("client", "Resolve the client this run acts for");
  client->args = command::NoArgs();
  client->run = [&app](command::Command& self, const command::Args&) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto conn, app.connect(self.context()));
    auto got = app.resolveClient(self.context(), *conn.Control);
    base::Error err = got ? PrintLine(self, got->ClientID.String()) : got.error();
    (void)conn.Close();
    return withExitStatus(1, err);
  };

  auto complete = std::make_unique<command::Command>("complete-client [TEXT]", "Print the --client completions");
  complete->args = command::MaximumNArgs(1);
  complete->run = [&app](command::Command& self, const command::Args& args) -> base::Error {
    command::Completion c = app.completeClient(self, {}, args.empty() ? std::string() : args[0]);
    std::string out;
    // Each candidate is a line with value, tab and description. The last line is a colon and the
    // directive's number, present even without candidates.
    for (const auto& cand : c.candidates) out += cand.value + "\t" + cand.description + "\n";
    out += ":" + std::to_string(c.directive) + "\n";
    return withExitStatus(1, base::WriteString(self.Out(), out));
  };

  group->Add(std::move(connect));
  group->Add(std::move(call));
  group->Add(std::move(resolve));
  group->Add(std::move(client));
  group->Add(std::move(complete));
  root.Add(std::move(group));
}

// Starts the binary in a directory of its own and waits until its socket accepts a connection.
// Each early return leaves ok_ unset, as does running out of time.
RealServer::RealServer(std::string binary, std::vector<std::string> extraArgs) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jov-clitest-srv-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  socket_ = dir_ + "/server.sock";
  std::filesystem::create_directories(dir_ + "/run");
  std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
  std::vector<std::string> args = {"server", "run", "--listen", socket_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto cmd = std::make_shared<base::Cmd>(base::Command(binary, args));
  // HOME and the XDG directories point into the temporary directory, so the server doesn't pick up
  // the user's own settings or state through them.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_STATE_HOME=" + dir_ + "/state", "XDG_CONFIG_HOME=" + dir_ + "/config"};
  cmd->env = std::move(env);
  cmd->stdout_ = base::Stream::Null();
  cmd->stderr_ = base::Stream::Null();
  if (cmd->Start()) return;
  // Stored once the start has succeeded, so the destructor has no process to signal after a failed
  // one.
  process_ = cmd;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ep = server::lifecycle::ParseEndpoint(socket_);
    if (ep) {
      // A successful dial shows that the server is listening, which the socket's path alone would
      // not.
      if (auto fd = ep->Dial(base::Background())) {
        ok_ = true;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

RealServer::~RealServer() {
  // The process is stopped and waited for before its directory is removed, since a running server
  // could still write there.
  if (auto cmd = std::static_pointer_cast<base::Cmd>(process_)) {
    if (cmd->process) {
      (void)cmd->process->Signal(SIGTERM);
      (void)cmd->Wait();
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

namespace {

Result RunWith(Fake* fake, const std::string* socket, const Row& row, const Setup& setup);

}  // namespace

Result Run(const RealServer& server, const Row& row, const Setup& setup) {
  return RunWith(nullptr, &server.SocketPath(), row, setup);
}

Result Run(Fake* fake, const Row& row, const Setup& setup) {
  // With no Fake there is no socket, and JOV_SERVER is set just if the row sets it.
  return RunWith(fake, fake != nullptr ? &fake->SocketPath() : nullptr, row, setup);
}

namespace {

Result RunWith(Fake* fake, const std::string* socket, const Row& row, const Setup& setup) {
  // Declared first so that it is destroyed last, after the app that used the directory.
  runtimeDir runtime;
  App app;
  base::BufferWriter out, err;
  base::StringReader in(row.in);
  app.Stdin = &in;
  app.Stdout = &out;
  app.Stderr = &err;
  auto world = std::make_shared<FakeWorld>();
  world->env = row.env;
  // The row's own environment wins here and for JOV_SERVER below, so a row can name another
  // directory or server.
  if (!world->env.contains("XDG_RUNTIME_DIR")) world->env["XDG_RUNTIME_DIR"] = runtime.path();
  if (socket != nullptr && !world->env.contains("JOV_SERVER")) world->env["JOV_SERVER"] = *socket;
  if (row.terminal) {
    world->terminals.insert(&out);
    world->terminals.insert(&err);
  }
  app.World = world;
  app.extendRoot = [&app](command::Command& root) { AddTestCommand(app, root); };
  // Runs after the defaults, so setup can replace any of them. It runs before the Reset below,
  // which clears calls made to the Fake during setup; the row's replies also replace any set
  // there.
  if (setup) setup(app);
  if (fake != nullptr) {
    fake->Reset();
    fake->SetReplies(row.replies);
  }
  Result r;
  r.error = app.Run(row.ctx, "jov", row.args);
  // Rendered before the buffers are read, so that the error's text is part of r.err.
  app.RenderError(r.error);
  r.status = ExitStatus(r.error);
  r.out = out.str();
  r.err = err.str();
  if (fake != nullptr) r.calls = fake->Calls();
  return r;
}

}  // namespace

Result Expect(Fake* fake, const Row& row, const Setup& setup) {
  Result r = Run(fake, row, setup);
  SCOPED_TRACE("row " + row.name);
  EXPECT_EQ(r.status, row.status) << "stderr: " << r.err;
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err);
  // A row without requests leaves the calls unchecked, while an empty list demands that none were
  // made.
  if (row.requests) {
    EXPECT_EQ(r.calls.size(), row.requests->size());
    // The shorter length bounds the loop: with 3 calls and 2 expected, the count check fails and
    // the first 2 are still compared without reading past the end.
    for (size_t i = 0; i < std::min(r.calls.size(), row.requests->size()); ++i) {
      EXPECT_EQ(r.calls[i].method, (*row.requests)[i].method) << "request " << i;
      EXPECT_EQ(r.calls[i].args, (*row.requests)[i].args) << "request " << i;
    }
  }
  return r;
}

void ExpectAll(Fake* fake, const std::vector<Row>& rows, const Setup& setup) {
  // Expect uses non-fatal checks, so a failing row doesn't keep the later ones from running.
  for (const Row& row : rows) Expect(fake, row, setup);
}

}  // namespace internal::cli::clitest
