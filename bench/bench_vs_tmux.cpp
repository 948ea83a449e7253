// The commands people and agents run in loops, whole processes, against
// tmux in one run: both servers and every client pinned to the same four
// processors, each row's two commands in turn (jov, tmux, jov, ...) so that
// the machine's drift falls on both alike, medians and their ratio.
//
//   row            jov                                tmux
//   ls             jov ls                             tmux ls
//   send           jov send -s S x                    tmux send-keys -t S x
//   capture        jov capture -s S                   tmux capture-pane -p -t S
//   capture 10k    jov capture -s big (10,000 lines)  tmux capture-pane -p -S - -t big
//   10k trimmed    jov capture --trim -s big          the same tmux command
//   10k wide       jov capture -s wide                tmux capture-pane -p -S - -t wide
//   new            jov new -- sleep 3600              tmux new -d sleep 3600
//   first new      jov new, autostarting its server   tmux new -d on a fresh socket
//
//   Goals: ls <= 1.2, send and capture <= 1.3, new <= 1.0, a capture of
//   10,000 lines <= 0.8, first new <= 1.1 (jov/tmux, medians).
//
// big holds the 10,000 short lines of seq, wide 10,000 lines of 79
// characters. tmux drops the blanks at a line's end unasked, where jov's
// text keeps the terminal's width unless --trim is given: on big the first
// row compares 810 KB of jov's output with 49 KB of tmux's, the trimmed
// row the same text on both sides, and wide (whose lines leave nothing to
// trim) the same amount. The goal for 10,000 lines was set where tmux
// printed them in 3.3 times its `tmux ls` (22.4 against 6.7 ms), as it
// prints lines as long as wide's (about 4 times here) and not short ones
// (about 1.5 times): wide carries it, and the two rows of big have none and
// show how short lines fare.
//
// Usage: bench_vs_tmux [-n RUNS] [--cpus FIRST-LAST] [--jov PROGRAM]
// [--as-built]; also `true` under the same pinning as the floor every
// process pays, and `jov version` as jov's own start and exit. --jov times
// another build (an earlier one, say) in place of this one's.
//
// Both programs are timed from copies in the bench's own directory, jov's
// stripped as a release ships it (objcopy --strip-all): files written the
// same way, as an installer writes them. The program the linker wrote
// started about 0.2 ms slower than a copy of it (lld writes its output
// through a mapping, the likely difference in how the page cache holds
// it); stripping alone changed nothing. --as-built times jov's file itself.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn.h"

namespace {

using clk = std::chrono::steady_clock;

std::string g_dir;

std::vector<std::string> jovEnv(const std::string& home) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + home,
          "SHELL=/bin/sh",
          "TERM=xterm-256color",
          "JOV_RUNTIME_DIR=" + home + "/run",
          "XDG_RUNTIME_DIR=" + home,
          "XDG_STATE_HOME=" + home + "/state",
          "XDG_CONFIG_HOME=" + home + "/config"};
}

// The exit status of argv run to its end, or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t pid = spawnQuiet(argv, env);
  if (pid < 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Seconds argv took, spawn to reaped; a failed run ends the program, since
// its figure would mean nothing.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const auto t0 = clk::now();
  const int status = run(argv, env);
  const double s = std::chrono::duration<double>(clk::now() - t0).count();
  if (status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    std::fprintf(stderr, "failed (status %d): %s\n", status, line.c_str());
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct side {
  std::function<std::vector<std::string>()> argv;  // made for each run
  std::vector<std::string> env;
  std::function<void()> before;  // untimed, ahead of each run
  std::function<void()> after;   // untimed, after each run
};

struct row {
  std::string name;
  side jov, tmux;
  double goal = 0;  // none when 0
};

void pinTo(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

std::string fmt1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

bool waitFor(const std::function<bool()>& ok) {
  for (int i = 0; i < 400; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  int first = 0, last = 3;
  std::string jov = JOV_BINARY;
  bool asBuilt = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--jov") == 0 && i + 1 < argc) {
      jov = argv[++i];
    } else if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
      std::sscanf(argv[++i], "%d-%d", &first, &last);
    } else if (std::strcmp(argv[i], "--as-built") == 0) {
      asBuilt = true;
    } else {
      std::fprintf(stderr, "usage: %s [-n RUNS] [--cpus FIRST-LAST] [--jov PROGRAM] [--as-built]\n", argv[0]);
      return 2;
    }
  }
  pinTo(first, last);
  char tmpl[] = "/tmp/jovtmux.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  std::filesystem::create_directories(g_dir + "/bin");
  if (!asBuilt) {
    const std::string shipped = g_dir + "/bin/jov";
    if (run({"/usr/bin/objcopy", "--strip-all", jov, shipped}, {"PATH=/usr/bin:/bin"}) != 0) {
      std::fprintf(stderr, "objcopy could not strip a copy of %s (--as-built times it as it is)\n", jov.c_str());
      return 1;
    }
    jov = shipped;
  }
  const std::string tmux = g_dir + "/bin/tmux";
  if (std::error_code ec; !std::filesystem::copy_file("/usr/bin/tmux", tmux, ec)) {
    std::fprintf(stderr, "could not copy /usr/bin/tmux: %s\n", ec.message().c_str());
    return 1;
  }
  const std::string home = g_dir + "/jov";
  std::filesystem::create_directories(home);
  const std::string sock = home + "/server.sock";
  std::vector<std::string> env = jovEnv(home);
  env.push_back("JOV_SERVER=" + sock);
  env.push_back("JOV_AUTOSTART=false");
  const std::string tsock = g_dir + "/tmux.sock";
  const std::string tconf = g_dir + "/tmux.conf";
  std::ofstream(tconf) << "set -g history-limit 20000\n";
  const std::vector<std::string> tenv = {"PATH=/usr/bin:/bin", "HOME=" + g_dir, "SHELL=/bin/sh",
                                         "TERM=xterm-256color"};
  auto t = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tmux, "-S", tsock, "-f", tconf});
    return args;
  };
  auto j = [&](std::vector<std::string> args) {
    args.insert(args.begin(), jov);
    return args;
  };

  // The servers, each with a session S running cat and one big holding
  // 10,000 lines, as the autostarted server runs.
  pid_t server = spawnQuiet({jov, "server", "run", "--listen", sock, "--max-sessions", "1024"}, jovEnv(home));
  if (server < 0 || !waitFor([&] { return run(j({"ls", "-q"}), env) == 0; })) {
    std::fprintf(stderr, "the jov server did not start\n");
    return 1;
  }
  const std::string fill = "seq 10000; exec cat";
  const std::string wide = "awk \"BEGIN { for (i = 1; i <= 10000; i++) printf \\\"%05d %073d\\n\\\", i, 0 }\"; exec cat";
  if (run(j({"new", "S", "--", "cat"}), env) != 0 || run(j({"new", "big", "--", "sh", "-c", fill}), env) != 0 ||
      run(j({"new", "wide", "--", "sh", "-c", wide}), env) != 0 ||
      run(t({"new-session", "-d", "-s", "S", "cat"}), tenv) != 0 ||
      run(t({"new-session", "-d", "-s", "big", "-x", "80", "-y", "24", "sh -c '" + fill + "'"}), tenv) != 0 ||
      run(t({"new-session", "-d", "-s", "wide", "-x", "80", "-y", "24", "sh -c '" + wide + "'"}), tenv) != 0) {
    std::fprintf(stderr, "the sessions could not be made\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Sessions made by the new rows are closed after each run, untimed.
  int made = 0;
  auto jovNewAfter = [&]() {
    // The label of the session just made is its own: new-N.
    (void)run(j({"kill", "new-" + std::to_string(made)}), env);
  };
  auto tmuxNewAfter = [&]() { (void)run(t({"kill-session", "-t", "new-" + std::to_string(made)}), tenv); };

  // The first new: a fresh home and socket each run, both servers stopped
  // afterwards, untimed.
  int fresh = 0;
  std::string freshHome, freshTmux;
  auto freshBefore = [&]() {
    ++fresh;
    freshHome = g_dir + "/fresh-" + std::to_string(fresh);
    freshTmux = g_dir + "/fresh-" + std::to_string(fresh) + ".tmux";
    std::filesystem::create_directories(freshHome);
  };
  auto freshEnv = [&]() { return jovEnv(freshHome); };

  std::vector<row> rows;
  rows.push_back({"ls", {[&] { return j({"ls"}); }, env, {}, {}}, {[&] { return t({"ls"}); }, tenv, {}, {}}, 1.2});
  rows.push_back({"send", {[&] { return j({"send", "-s", "S", "x"}); }, env, {}, {}},
                  {[&] { return t({"send-keys", "-t", "S", "x"}); }, tenv, {}, {}}, 1.3});
  rows.push_back({"capture", {[&] { return j({"capture", "-s", "S"}); }, env, {}, {}},
                  {[&] { return t({"capture-pane", "-p", "-t", "S"}); }, tenv, {}, {}}, 1.3});
  rows.push_back({"capture 10k", {[&] { return j({"capture", "-s", "big"}); }, env, {}, {}},
                  {[&] { return t({"capture-pane", "-p", "-S", "-", "-t", "big"}); }, tenv, {}, {}}, 0});
  rows.push_back({"10k trimmed", {[&] { return j({"capture", "--trim", "-s", "big"}); }, env, {}, {}},
                  {[&] { return t({"capture-pane", "-p", "-S", "-", "-t", "big"}); }, tenv, {}, {}}, 0});
  rows.push_back({"10k wide", {[&] { return j({"capture", "-s", "wide"}); }, env, {}, {}},
                  {[&] { return t({"capture-pane", "-p", "-S", "-", "-t", "wide"}); }, tenv, {}, {}}, 0.8});
  rows.push_back({"new",
                  {[&] { return j({"new", "new-" + std::to_string(made), "--", "sleep", "3600"}); }, env,
                   [&] { ++made; }, jovNewAfter},
                  {[&] { return t({"new-session", "-d", "-s", "new-" + std::to_string(made), "sleep", "3600"}); }, tenv,
                   [&] { ++made; }, tmuxNewAfter},
                  1.0});
  rows.push_back({"first new",
                  {[&] { return std::vector<std::string>{jov, "new", "--", "sleep", "3600"}; }, {},
                   [&] { freshBefore(); },
                   [&] { (void)run({jov, "server", "stop"}, freshEnv()); }},
                  {[&] {
                     return std::vector<std::string>{tmux, "-S", freshTmux, "-f", "/dev/null", "new-session", "-d",
                                                     "sleep", "3600"};
                   },
                   tenv, [&] { freshBefore(); },
                   [&] { (void)run({tmux, "-S", freshTmux, "kill-server"}, tenv); }},
                  1.1});

  // The floors: any process, and jov's own start and exit with no server
  // to reach.
  std::vector<double> floor, start;
  for (int i = 0; i < runs; ++i) {
    floor.push_back(timed({"/bin/true"}, tenv));
    start.push_back(timed(j({"version"}), env));
  }
  std::printf("%s; pinned to processors %d-%d, %d interleaved runs of each after 2 warm-ups; `true` takes %.2f ms, "
              "`jov version` %.2f ms\n\n",
              asBuilt ? "jov as built, tmux copied" : "both copied, jov stripped", first, last, runs,
              median(floor) * 1e3, median(start) * 1e3);
  std::printf("%-12s %10s %10s %9s %9s %6s\n", "row", "jov ms", "tmux ms", "jov/tmux", "pairwise", "goal");
  for (row& r : rows) {
    std::vector<double> a, b, ratios;
    for (int i = -2; i < runs; ++i) {
      auto once = [&](side& s) {
        if (s.before) s.before();
        std::vector<std::string> e = s.env;
        if (e.empty()) e = freshEnv();
        const double took = timed(s.argv(), e);
        if (s.after) s.after();
        return took;
      };
      const double x = once(r.jov);
      const double y = once(r.tmux);
      if (i < 0) continue;
      a.push_back(x);
      b.push_back(y);
      ratios.push_back(x / y);
    }
    const double ma = median(a), mb = median(b);
    const std::string goal = r.goal > 0 ? fmt1(r.goal) : "-";
    std::printf("%-12s %10.2f %10.2f %9.2f %9.2f %6s %s\n", r.name.c_str(), ma * 1e3, mb * 1e3, ma / mb,
                median(ratios), goal.c_str(), r.goal <= 0 || ma / mb <= r.goal ? "" : "over");
    std::fflush(stdout);
  }

  (void)run(t({"kill-server"}), tenv);
  (void)run(j({"server", "stop"}), env);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
