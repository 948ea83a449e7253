// A tree copied three ways on one file system, in one run: Pack through a
// socket pair into Extract and Commit (BM_Treecopy), GNU tar piped into GNU
// tar through a socket pair (BM_TarTar), and cp -r (BM_CpR). Two trees:
// "big" is 4 files of 64 MiB, "small" 20,000 files of 1 KiB in 200
// directories. The file system is the directory in JOV_BENCH_DIR, /dev/shm
// when unset (tmpfs, where the per-file fsync of the extraction costs only
// its system call); run it again with JOV_BENCH_DIR=/var/tmp for a disk.
// Compare real_time of BM_Treecopy with BM_TarTar for each tree.
//
// BM_FsUpload and BM_FsDownload move the big tree through a real
// `jov server run` (started once, its home in the same directory): an
// upload packs it into a data stream to the server's file-system block,
// which unpacks and commits it; a download has the block pack it and
// unpacks it here. Compare them with BM_TarTar/big. The API client offers
// permessage-deflate on data connections and the server takes it, so most
// of their time goes to compressing and inflating the stream.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/treecopy/treecopy.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/http.h"
#include "sdk/apitypes/data/secret.h"

extern char** environ;

namespace {

namespace tc = internal::treecopy;
namespace fs = std::filesystem;

std::string benchRoot() {
  // Never destroyed: the exit hook removes it after static destructors ran.
  static const std::string& root = *new std::string([] {
    const char* env = std::getenv("JOV_BENCH_DIR");
    std::string base = env && *env ? env : "/dev/shm";
    std::string tmpl = base + "/jov-bench-treecopy-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { fs::remove_all(benchRoot()); });
    return tmpl;
  }());
  return root;
}

// The source tree of the kind, made once: <root>/src-<kind>/tree.
std::string source(const std::string& kind) {
  std::string dir = benchRoot() + "/src-" + kind;
  if (fs::exists(dir)) return dir;
  std::string tree = dir + "/tree";
  fs::create_directories(tree);
  if (kind == "big") {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int f = 0; f < 4; f++) {
      std::ofstream out(tree + "/file" + std::to_string(f), std::ios::binary);
      for (int m = 0; m < 64; m++) out << chunk;
    }
  } else {
    std::string content(1024, 'k');
    for (int d = 0; d < 200; d++) {
      std::string sub = tree + "/dir" + std::to_string(d);
      fs::create_directories(sub);
      for (int f = 0; f < 100; f++) std::ofstream(sub + "/f" + std::to_string(f), std::ios::binary) << content;
    }
  }
  return dir;
}

// A fresh, empty destination; the previous one is removed untimed.
std::string freshDest(benchmark::State& state) {
  state.PauseTiming();
  std::string dest = benchRoot() + "/dest";
  fs::remove_all(dest);
  fs::create_directories(dest);
  ::sync();
  state.ResumeTiming();
  return dest;
}

void BM_Treecopy(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  for (auto _ : state) {
    std::string dest = freshDest(state);
    auto plan = tc::NewPlan({src + "/tree"}, true);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    base::Error packErr;
    std::thread sender([&] {
      base::FdWriter w(sv[0]);
      packErr = tc::Pack(base::Background(), w, *plan, nullptr);
      ::shutdown(sv[0], SHUT_WR);
    });
    base::FdReader r(sv[1]);
    auto dir = tc::NewStaging(dest);
    auto [staged, err] = tc::Extract(base::Background(), r, *dir, plan->GetTotals(), nullptr);
    sender.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (!err) err = staged->Commit(tc::Dest{dest, ""});
    base::Error closeErr = staged->Close();
    if (err || packErr || closeErr) {
      state.SkipWithError((err ? err : packErr ? packErr : closeErr).message().c_str());
      return;
    }
  }
}

pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool waitOK(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TarTar(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  for (auto _ : state) {
    std::string dest = freshDest(state);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    pid_t c = spawn({"tar", "--format=pax", "-C", src, "-cf", "-", "tree"}, -1, sv[0]);
    pid_t x = spawn({"tar", "-C", dest, "-xf", "-"}, sv[1], -1);
    ::close(sv[0]);
    ::close(sv[1]);
    if (!waitOK(c) || !waitOK(x)) {
      state.SkipWithError("tar failed");
      return;
    }
  }
}

void BM_CpR(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  for (auto _ : state) {
    std::string dest = freshDest(state);
    if (!waitOK(spawn({"cp", "-r", src + "/tree", dest + "/tree"}, -1, -1))) {
      state.SkipWithError("cp failed");
      return;
    }
  }
}

// ------------------------------------------------------------ through a server

namespace apiclient = ::sdk::apiclient;

struct ticketReply {
  sdk::apitypes::data::Secret ticket;
  JOV_JSON_FIELDS(field(&ticketReply::ticket, "ticket"))
};

// One `jov server run` for the whole run, with a session that holds a
// detached fs block; stopped at exit.
struct fsServer {
  std::string err;
  pid_t pid = -1;
  std::unique_ptr<apiclient::Client> client;
  std::shared_ptr<apiclient::ControlClient> control;
  std::string session, block;

  static fsServer& get() {
    static fsServer* s = [] {
      auto* f = new fsServer();
      f->start();
      return f;
    }();
    return *s;
  }

  // The string value of the first "name":"..." in a JSON text.
  static std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    auto at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
  }

  void start() {
    const std::string root = benchRoot();
    const std::string sock = root + "/server.sock";
    fs::create_directories(root + "/run");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root, "SHELL=/bin/sh",
                                    "JOV_RUNTIME_DIR=" + root + "/run", "XDG_RUNTIME_DIR=" + root + "/run",
                                    "XDG_STATE_HOME=" + root + "/state", "XDG_CONFIG_HOME=" + root + "/config"};
    std::vector<std::string> args = {JOV_BINARY, "server", "run", "--listen", sock};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (root + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) {
      err = "cannot start jov server run";
      return;
    }
    std::atexit([] {
      auto& s = get();
      s.control.reset();
      if (s.pid > 0) {
        ::kill(s.pid, SIGTERM);
        ::waitpid(s.pid, nullptr, 0);
      }
    });
    apiclient::Config cfg;
    cfg.HTTPClient = apiclient::UnixSocketHTTPClient(sock);
    auto c = apiclient::NewConfig(cfg);
    if (!c) {
      err = c.error().message();
      return;
    }
    client = std::make_unique<apiclient::Client>(std::move(*c));
    for (int i = 0; i < 600 && !control; ++i) {
      if (auto cc = client->Control({})) {
        control = *cc;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!control) {
      err = "the server never answered";
      return;
    }
    session = member(call("session.create", "{}"), "session_id");
    call("session.attach", R"({"session_id":")" + session + R"("})");
    block = member(call("session.new_block", R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.fs.fs"})"),
                   "block_id");
    if (block.empty() && err.empty()) err = "no fs block";
  }

  std::string call(std::string_view method, const std::string& args) {
    auto out = control->InvokeRaw({}, method, args);
    if (!out) {
      if (err.empty()) err = std::string(method) + ": " + out.error().message();
      return "";
    }
    return *out;
  }

  // Calls a method of the block and opens the data stream its ticket is for.
  std::unique_ptr<apiclient::DataConn> begin(const std::string& method, const std::string& args) {
    std::string reply = call("block.method", R"({"session_id":")" + session + R"(","block_id":")" + block +
                                                 R"(","method":")" + method + R"(","args":)" + args + "}");
    if (reply.empty()) return nullptr;
    ticketReply t;
    if (base::json::Unmarshal(reply, t)) {
      err = "no ticket in " + reply;
      return nullptr;
    }
    auto dc = apiclient::DataHello({}, *client, "jov.data.bytes.v1", t.ticket);
    if (!dc) {
      err = dc.error().message();
      return nullptr;
    }
    return std::move(*dc);
  }
};

std::string newUUID() {
  static std::mt19937_64 rng(std::random_device{}());
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:x}{:03x}-{:012x}", uint32_t(a >> 32), uint16_t(a >> 16),
                     uint16_t(a) & 0xfff, 8 + (b >> 62), uint16_t(b >> 48) & 0xfff, b & 0xffffffffffffULL);
}

// Waits for the stream's close status after its end of output.
base::Error ending(apiclient::DataConn& dc) {
  char buf[4096];
  for (;;) {
    base::IOResult r = dc.Read(buf);
    if (r.err && r.err != base::ErrEOF) return r.err;
    if (r.err) break;
  }
  dc.Done().Wait();
  return dc.Err();
}

void BM_FsUpload(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  fsServer& srv = fsServer::get();
  if (!srv.err.empty()) {
    state.SkipWithError(srv.err.c_str());
    return;
  }
  for (auto _ : state) {
    std::string dest = freshDest(state);
    auto plan = tc::NewPlan({src + "/tree"}, true);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    const tc::Totals t = plan->GetTotals();
    auto dc = srv.begin("upload_begin",
                        fmt::format(R"({{"ref":"upload:{}","path":"{}","roots":{},"entries":{},"size":{}}})",
                                    newUUID(), dest, t.Roots, t.Entries, t.Size));
    if (!dc) {
      state.SkipWithError(srv.err.c_str());
      return;
    }
    base::Error err = tc::Pack(base::Background(), *dc, *plan, nullptr);
    if (!err) err = dc->CloseWrite();
    if (!err) err = ending(*dc);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

void BM_FsDownload(benchmark::State& state, const std::string& kind) {
  std::string src = source(kind);
  fsServer& srv = fsServer::get();
  if (!srv.err.empty()) {
    state.SkipWithError(srv.err.c_str());
    return;
  }
  for (auto _ : state) {
    std::string dest = freshDest(state);
    auto plan = tc::NewPlan({src + "/tree"}, true);  // for the totals the reply also gives
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    auto dc = srv.begin("download_begin", fmt::format(R"({{"ref":"download:{}","paths":["{}"],"recursive":true}})",
                                                      newUUID(), src + "/tree"));
    if (!dc) {
      state.SkipWithError(srv.err.c_str());
      return;
    }
    base::Error err = dc->CloseWrite();
    auto dir = tc::NewStaging(dest);
    auto [staged, xerr] = tc::Extract(base::Background(), *dc, *dir, plan->GetTotals(), nullptr);
    if (!err) err = xerr;
    if (!err) err = staged->Commit(tc::Dest{dest, ""});
    base::Error closeErr = staged->Close();
    if (!err) err = closeErr;
    if (!err) err = ending(*dc);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}

BENCHMARK_CAPTURE(BM_Treecopy, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TarTar, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CpR, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FsUpload, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FsDownload, big, std::string("big"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Treecopy, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TarTar, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CpR, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
