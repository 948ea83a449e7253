// The automation commands against one real server (`jov server run`):
//
// Events: a producer client makes 20,000 session.set_label calls; timed from
// the first call until the consumer has the event of the last one.
//   BM_EventsJov        `jov events --json -s S`, writing into a pipe this
//                       process drains;
//   BM_EventsInProcess  a ControlClient attached to S that pops each event
//                       and writes its payload with one write(2) into a
//                       pipe drained the same way.
//   Goal: jov within 1.3 times the in-process reader (counter jov_over_inproc).
//
// Script events: the same 20,000 label changes dispatched to a jov.on handler
// that counts them and stops the script at the last one.
//   BM_DoScriptEventsJov `jov do -s S -e CODE`, timed from the first call until
//                       the script's process has exited.
//   Goal: within 2 times `jov events --json` (counter script_over_events).
//
// Calls:
//   BM_ApiCallJov       `jov api call server.status`, spawn to exit;
//   BM_DoEvalJov        `jov do -e 'return 1'`, spawn to exit: the script
//                       host's start on top of one connection;
//                       goal within 1.5 times jov api call (do_over_api);
//   BM_TmuxDisplay      `tmux -S SOCK display-message -p '#{pid}'` on a running
//                       tmux server, a peer of the same kind.
//   Goal: within 1.5 times tmux (counter jov_over_tmux).
//
// Block actions:
//   BM_DoResetJov       `jov do -s S com.brindlewharf.terminal.reset`, spawn to
//                       exit (connect, client.keymap, target.resolve,
//                       session.attach, client.action);
//   BM_TmuxSendKeysReset `tmux -S SOCK send-keys -R -t x` on a live tmux pane.
//   Goal: within 2 times tmux (counter jov_over_tmux).
//   BM_DoResetInterleaved the two in turn, one of each per iteration, so that
//                    the machine's drift falls on both alike (jov_ms, tmux_ms,
//                    jov_over_tmux); the iteration time is jov's.
//   Where the time goes:
//   BM_StartJov      `jov version`, the program's start and exit alone;
//   BM_DoResetRequests the connection and the four requests in process,
//                    each one's share as a counter.
//
// The command's path in process, over one open connection:
//   BM_CommandPath      requestInvoker and renderAPIJSON, as `jov api call` runs,
//                       alternating with ControlClient::InvokeRaw alone;
//   BM_SocketRoundTrip  the same request and response bytes over a Unix
//                       socket pair to an echoing thread.
//   Goal: the command path within 1.1 times the bare call (path_over_bare);
//   path_over_socket puts both against the socket's own round trip.
//
// Run every benchmark in one invocation: the ratios use the other runs' means.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/spawn.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/cli/actions.h"
#include "internal/cli/app.h"
#include "internal/cli/requests.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLabelCalls = 20000;

double autoEventsInProcMean = 0, autoTmuxMean = 0, autoSocketMean = 0, autoTmuxResetMean = 0;
double autoEventsJovMean = 0, autoApiCallMean = 0;

// One server, a session on it, and a producer connection attached to it.
struct autoWorld {
  std::string dir, sock;
  pid_t server = -1;
  std::shared_ptr<sdk::apiclient::ControlClient> producer;
  sdk::apitypes::SessionID session;
  std::string sessionText;

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",          "HOME=" + dir,
            "XDG_RUNTIME_DIR=" + dir,      "XDG_STATE_HOME=" + dir + "/state",
            "XDG_CONFIG_HOME=" + dir + "/config", "JOV_SERVER=" + sock,
            "JOV_AUTOSTART=false"};
  }

  std::shared_ptr<sdk::apiclient::ControlClient> connect() const {
    auto ep = internal::server::lifecycle::ParseEndpoint(sock);
    if (!ep) return nullptr;
    auto cfg = ep->Config();
    if (!cfg) return nullptr;
    auto client = sdk::apiclient::NewConfig(*cfg);
    if (!client) return nullptr;
    auto c = client->Control(base::Background(), {});
    return c ? *c : nullptr;
  }

  autoWorld() {
    char t[] = "/tmp/jovauto.XXXXXX";
    if (::mkdtemp(t) == nullptr) std::abort();
    dir = t;
    sock = dir + "/server.sock";
    server = spawnQuiet({JOV_BINARY, "server", "run", "--listen", sock}, env());
    for (int i = 0; i < 400 && !producer; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      producer = connect();
    }
    if (!producer) std::abort();
    auto made = producer->InvokeRaw(base::Background(), "session.create", R"({"label":"bench"})");
    if (!made) std::abort();
    auto sid = sdk::apitypes::ParseSessionID(made->substr(made->find("session:"), 44));
    if (!sid) std::abort();
    session = *sid;
    sessionText = session.String();
    if (!sdk::apiclient::SessionAttach(base::Background(), *producer, session)) std::abort();
  }
  ~autoWorld() {
    producer->CloseNow();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
  }

  // The label calls; the last one's label is end.
  void produce(const std::string& end) {
    for (int i = 0; i < kLabelCalls; ++i) {
      std::string label = i + 1 == kLabelCalls ? end : "l" + std::to_string(i);
      auto r = producer->InvokeRaw(base::Background(), "session.set_label",
                                   R"({"session_id":")" + sessionText + R"(","label":")" + label + "\"}");
      if (!r) std::abort();
    }
  }
};

// Ended at exit, which stops the server and removes its directory.
autoWorld& world() {
  static autoWorld w;
  return w;
}

// Reads fd until its text holds needle; false at its end, or when nothing
// came for wait_ms (-1: no limit).
bool autoDrainUntil(int fd, const std::string& needle, int wait_ms = -1) {
  std::string tail;
  char buf[65536];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, wait_ms) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    tail.append(buf, size_t(n));
    if (tail.find(needle) != std::string::npos) return true;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
}

void BM_EventsJov(benchmark::State& state) {
  autoWorld& w = world();
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    pid_t pid = spawnQuiet({JOV_BINARY, "events", "--json", "-s", w.sessionText}, w.env(), -1, p[1]);
    ::close(p[1]);
    // Subscribed once a label set now reaches the pipe.
    for (int i = 0;; ++i) {
      const std::string ready = "ready-" + std::to_string(round) + "-" + std::to_string(i);
      auto r = w.producer->InvokeRaw(base::Background(), "session.set_label",
                                     R"({"session_id":")" + w.sessionText + R"(","label":")" + ready + "\"}");
      if (!r) std::abort();
      if (autoDrainUntil(p[0], ready, 300)) break;
      if (i > 100) std::abort();
    }
    const std::string end = "end-jov-" + std::to_string(round++);
    const auto t0 = Clock::now();
    std::thread producer([&] { w.produce(end); });
    if (!autoDrainUntil(p[0], "\"" + end + "\"")) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    state.SetIterationTime(s);
    total += s;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    ::close(p[0]);
  }
  const double mean = total / double(state.iterations());
  autoEventsJovMean = mean;
  if (autoEventsInProcMean > 0) state.counters["jov_over_inproc"] = mean / autoEventsInProcMean;
}

// As spawnQuiet, with standard error into err.
pid_t autoSpawnErr(const std::vector<std::string>& argv, const std::vector<std::string>& env, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void BM_DoScriptEventsJov(benchmark::State& state) {
  autoWorld& w = world();
  const std::string code = "local n = 0\n"
                           "jov.on('session_label_changed', function()\n"
                           "  n = n + 1\n"
                           "  if n == " + std::to_string(kLabelCalls) + " then jov.stop() end\n"
                           "end)\n";
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    pid_t pid = autoSpawnErr({JOV_BINARY, "do", "-s", w.sessionText, "-e", code}, w.env(), p[1]);
    ::close(p[1]);
    // Listening once it says so: the events are subscribed by then.
    if (!autoDrainUntil(p[0], "Ctrl-C to stop")) std::abort();
    const std::string end = "end-script-" + std::to_string(round++);
    const auto t0 = Clock::now();
    std::thread producer([&] { w.produce(end); });
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("jov do script failed");
    state.SetIterationTime(s);
    total += s;
    ::close(p[0]);
  }
  const double mean = total / double(state.iterations());
  if (autoEventsJovMean > 0) state.counters["script_over_events"] = mean / autoEventsJovMean;
}

void BM_EventsInProcess(benchmark::State& state) {
  autoWorld& w = world();
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    auto reader = w.connect();
    if (!reader || !sdk::apiclient::SessionAttach(base::Background(), *reader, w.session)) std::abort();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    std::thread pump([reader, fd = p[1]] {
      for (;;) {
        auto frame = reader->ReadEvent(base::Background());
        if (!frame) break;
        std::string line = frame->Payload.text;
        line.push_back('\n');
        if (::write(fd, line.data(), line.size()) < 0) break;
      }
      ::close(fd);
    });
    const std::string end = "end-in-" + std::to_string(round++);
    const auto t0 = Clock::now();
    std::thread producer([&] { w.produce(end); });
    if (!autoDrainUntil(p[0], "\"" + end + "\"")) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    state.SetIterationTime(s);
    total += s;
    reader->CloseNow();
    pump.join();
    ::close(p[0]);
  }
  autoEventsInProcMean = total / double(state.iterations());
}

void BM_TmuxDisplay(benchmark::State& state) {
  autoWorld& w = world();
  const std::string sock = w.dir + "/tmux.sock";
  pid_t t = spawnQuiet({"/usr/bin/tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "sleep", "3600"}, w.env());
  ::waitpid(t, nullptr, 0);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({"/usr/bin/tmux", "-S", sock, "display-message", "-p", "#{pid}"}, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("tmux failed");
    state.SetIterationTime(s);
    total += s;
  }
  autoTmuxMean = total / double(state.iterations());
  pid_t k = spawnQuiet({"/usr/bin/tmux", "-S", sock, "kill-server"}, w.env());
  ::waitpid(k, nullptr, 0);
}

void BM_ApiCallJov(benchmark::State& state) {
  autoWorld& w = world();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({JOV_BINARY, "api", "call", "server.status"}, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("jov api call failed");
    state.SetIterationTime(s);
    total += s;
  }
  const double mean = total / double(state.iterations());
  autoApiCallMean = mean;
  if (autoTmuxMean > 0) state.counters["jov_over_tmux"] = mean / autoTmuxMean;
}

void BM_DoEvalJov(benchmark::State& state) {
  autoWorld& w = world();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({JOV_BINARY, "do", "-e", "return 1"}, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("jov do -e failed");
    state.SetIterationTime(s);
    total += s;
  }
  const double mean = total / double(state.iterations());
  if (autoApiCallMean > 0) state.counters["do_over_api"] = mean / autoApiCallMean;
}

void BM_TmuxSendKeysReset(benchmark::State& state) {
  autoWorld& w = world();
  const std::string sock = w.dir + "/tmux-reset.sock";
  pid_t t = spawnQuiet({"/usr/bin/tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "x", "sleep", "3600"},
                      w.env());
  ::waitpid(t, nullptr, 0);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({"/usr/bin/tmux", "-S", sock, "send-keys", "-R", "-t", "x"}, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("tmux send-keys failed");
    state.SetIterationTime(s);
    total += s;
  }
  autoTmuxResetMean = total / double(state.iterations());
  pid_t k = spawnQuiet({"/usr/bin/tmux", "-S", sock, "kill-server"}, w.env());
  ::waitpid(k, nullptr, 0);
}

// A session whose one window is a terminal running sleep, as the tmux pane
// is: a block action needs a block to act on, and the world's own session
// has none.
const std::string& resetSession() {
  static const std::string label = [] {
    pid_t pid = spawnQuiet({JOV_BINARY, "new", "reset", "--", "/bin/sleep", "3600"}, world().env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (pid < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
    return std::string("reset");
  }();
  return label;
}

void BM_DoResetJov(benchmark::State& state) {
  autoWorld& w = world();
  const std::string& session = resetSession();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({JOV_BINARY, "do", "-s", session, "com.brindlewharf.terminal.reset"}, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("jov do failed");
    state.SetIterationTime(s);
    total += s;
  }
  const double mean = total / double(state.iterations());
  if (autoTmuxResetMean > 0) state.counters["jov_over_tmux"] = mean / autoTmuxResetMean;
}

void BM_DoResetInterleaved(benchmark::State& state) {
  autoWorld& w = world();
  const std::string& session = resetSession();
  const std::string sock = w.dir + "/tmux-interleaved.sock";
  pid_t t = spawnQuiet({"/usr/bin/tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "x", "sleep", "3600"},
                      w.env());
  ::waitpid(t, nullptr, 0);
  auto timed = [&](const std::vector<std::string>& argv, const char* what) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet(argv, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError(what);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double jov = 0, tmux = 0;
  for (auto _ : state) {
    tmux += timed({"/usr/bin/tmux", "-S", sock, "send-keys", "-R", "-t", "x"}, "tmux send-keys failed");
    const double s = timed({JOV_BINARY, "do", "-s", session, "com.brindlewharf.terminal.reset"}, "jov do failed");
    jov += s;
    state.SetIterationTime(s);
  }
  const double n = double(state.iterations());
  state.counters["jov_ms"] = jov / n * 1e3;
  state.counters["tmux_ms"] = tmux / n * 1e3;
  if (tmux > 0) state.counters["jov_over_tmux"] = jov / tmux;
  pid_t k = spawnQuiet({"/usr/bin/tmux", "-S", sock, "kill-server"}, w.env());
  ::waitpid(k, nullptr, 0);
}

// Where jov do's time goes, part one: starting and ending the program,
// with no connection (`jov version`).
void BM_StartJov(benchmark::State& state) {
  autoWorld& w = world();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({JOV_BINARY, "version"}, w.env());
    int st = 0;
    ::waitpid(pid, &st, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("jov version failed");
    state.SetIterationTime(s);
  }
}

// Part two: the connection and the four requests jov do makes for a block
// action, in process, each timed on its own (milliseconds per iteration).
std::string autoMember(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

void BM_DoResetRequests(benchmark::State& state) {
  autoWorld& w = world();
  const std::string& session = resetSession();
  double connect = 0, keymap = 0, resolve = 0, attach = 0, action = 0;
  auto lap = [](Clock::time_point& t, double& sum) {
    const auto now = Clock::now();
    sum += std::chrono::duration<double>(now - t).count();
    t = now;
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto t = t0;
    auto c = w.connect();
    if (!c) std::abort();
    lap(t, connect);
    if (!c->InvokeRaw(base::Background(), "client.keymap", R"({"server_actions":"all"})")) std::abort();
    lap(t, keymap);
    auto found = c->InvokeRaw(base::Background(), "target.resolve",
                              R"({"kinds":["block"],"queries":[""],"scope":{"session":")" + session + R"("}})");
    if (!found) std::abort();
    const std::string sid = autoMember(*found, "session_id"), bid = autoMember(*found, "block_id");
    lap(t, resolve);
    if (!c->InvokeRaw(base::Background(), "session.attach", R"({"session_id":")" + sid + R"("})")) std::abort();
    lap(t, attach);
    if (!c->InvokeRaw(base::Background(), "client.action",
                      R"({"action":"com.brindlewharf.terminal.reset","session_id":")" + sid + R"(","block_id":")" +
                          bid + R"("})")) {
      state.SkipWithError("client.action failed");
    }
    lap(t, action);
    c->CloseNow();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double n = double(state.iterations()) / 1e3;
  state.counters["connect_ms"] = connect / n;
  state.counters["keymap_ms"] = keymap / n;
  state.counters["resolve_ms"] = resolve / n;
  state.counters["attach_ms"] = attach / n;
  state.counters["action_ms"] = action / n;
}

// The command's path and the bare call alternate over one connection, so
// that the server's and the machine's drift falls on both alike; the
// iteration time is the command path's.
void BM_CommandPath(benchmark::State& state) {
  auto c = world().connect();
  internal::cli::App app;
  app.RequestTimeout = std::chrono::seconds(10);
  internal::cli::requestInvoker invoker(c.get(), &app);
  base::FdWriter out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  double path = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto b = c->InvokeRaw(base::Background(), "server.status", "");
    bare += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!b) state.SkipWithError("server.status failed");
    benchmark::DoNotOptimize(b);
    t0 = Clock::now();
    auto r = invoker.InvokeRaw(base::Background(), "server.status", "");
    if (!r || internal::cli::renderAPIJSON(out, *r, false)) state.SkipWithError("server.status failed");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    path += s;
  }
  const double n = double(state.iterations());
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["path_over_bare"] = path / bare;
  if (autoSocketMean > 0) {
    state.counters["path_over_socket"] = path / n / autoSocketMean;
    state.counters["bare_over_socket"] = bare / n / autoSocketMean;
  }
  c->CloseNow();
}

// The bytes of one server.status exchange, echoed by a thread over a
// socket pair: what the wire alone costs.
void BM_SocketRoundTrip(benchmark::State& state) {
  auto c = world().connect();
  auto status = c->InvokeRaw(base::Background(), "server.status", "");
  c->CloseNow();
  if (!status) std::abort();
  const std::string request = R"({"type":"request","id":"control-1","method":"server.status"})";
  const std::string response = R"({"type":"response","id":"control-1","seq":1,"payload":)" + *status + "}";
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread echo([fd = sv[1], n = request.size(), response] {
    std::string buf(n, '\0');
    for (;;) {
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::read(fd, buf.data() + got, n - got);
        if (r <= 0) return;
        got += size_t(r);
      }
      if (::write(fd, response.data(), response.size()) < 0) return;
    }
  });
  std::string in(response.size(), '\0');
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (::write(sv[0], request.data(), request.size()) < 0) std::abort();
    size_t got = 0;
    while (got < in.size()) {
      ssize_t r = ::read(sv[0], in.data() + got, in.size() - got);
      if (r <= 0) std::abort();
      got += size_t(r);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  autoSocketMean = total / double(state.iterations());
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace

// In this order: each ratio needs its baseline's mean first.
BENCHMARK(BM_EventsInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EventsJov)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DoScriptEventsJov)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TmuxDisplay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApiCallJov)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DoEvalJov)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_TmuxSendKeysReset)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DoResetJov)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DoResetInterleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_StartJov)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DoResetRequests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SocketRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandPath)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
