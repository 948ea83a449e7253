#!/usr/bin/env python3
"""What an idle server costs, jov against tmux in one run.

Starts a jov server and a tmux 3.3a server side by side on the same cores,
makes 50 idle bash shells in each, detaches every client, and then reads,
for each server, from /proc alone (nothing here wakes the server):

  live      the 30 s from 5 s after the last shell was made
  sealed    30 s once jov has sealed every terminal (its idle suspension,
            60 s after the last output by default); tmux over the same span

and for each span: the server's CPU time per 30 s (every thread, counted in
nanoseconds from schedstat), its wake-ups per second (context switches of
every thread), the threads made and ended, and the thread count at the end.
A thread that is made and ends between two readings (every 0.2 s) is not
seen; the pool's threads live far longer.

  bench_idle [--jov PATH] [--cpus 6-7] [--shells 50] [--runs 1] [--restore]
"""
import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_termmemory():
    """The server wrappers of the terminal memory benchmark, beside this
    file (named without .py in the build tree)."""
    for name in ("bench_termmemory.py", "bench_termmemory"):
        path = os.path.join(HERE, name)
        if os.path.exists(path):
            loader = importlib.machinery.SourceFileLoader("bench_termmemory", path)
            spec = importlib.util.spec_from_loader("bench_termmemory", loader)
            mod = importlib.util.module_from_spec(spec)
            loader.exec_module(mod)
            return mod
    raise RuntimeError("bench_termmemory is not beside bench_idle")


sys.dont_write_bytecode = True  # nothing written beside the sources
tm = load_termmemory()

GOALS = {"cpu_ms_per_30s": 10.0, "wakeups_per_s": 0.2, "threads_made": 0, "threads_ended": 0}


class JovServer(tm.Jov):
    def __init__(self, exe, cpus, root, restore):
        super().__init__(exe, cpus, root, restore=restore)

    def shell(self):
        self.spawn("exec bash", keep=False)

    def sealed(self, n):
        state = os.path.join(self.dir, "state")
        return sum(1 for _, _, files in os.walk(state) for f in files if f.endswith(".snap")) >= n


class TmuxServer(tm.Tmux):
    def __init__(self, cpus, root):
        super().__init__(cpus, root, 2000)

    def shell(self):
        self.spawn("exec bash", keep=False)

    def sealed(self, n):
        return True


def read_threads(pid):
    """CPU nanoseconds and context switches of every live thread of pid."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
        out[tid] = (cpu_ns, switches)
    return out


def spans(pids, seconds, step=0.2):
    """Reads every server over the same seconds. A thread keeps its last
    reading after it ends; one made meanwhile counts from zero."""
    first = {name: read_threads(pid) for name, pid in pids.items()}
    last = {name: dict(r) for name, r in first.items()}
    live = {name: set(r) for name, r in first.items()}
    end = time.time() + seconds
    while time.time() < end:
        time.sleep(min(step, max(0.0, end - time.time())))
        for name, pid in pids.items():
            now = read_threads(pid)
            for tid in now:
                first[name].setdefault(tid, (0, 0))
            last[name].update(now)
            live[name] = set(now)
    out = {}
    for name in pids:
        f, l = first[name], last[name]
        made = {t for t in l if f[t] == (0, 0)}
        ended = set(l) - live[name]
        out[name] = {"cpu_ms_per_30s": sum(l[t][0] - f[t][0] for t in l) / 1e6 * 30.0 / seconds,
                     "wakeups_per_s": sum(l[t][1] - f[t][1] for t in l) / seconds,
                     "threads_made": len(made), "threads_ended": len(ended), "threads": len(live[name])}
    return out


def run_once(args):
    root = tempfile.mkdtemp(prefix="idlebench.")
    servers = []
    try:
        servers = [JovServer(args.jov, args.cpus, root, args.restore), TmuxServer(args.cpus, root)]
        for s in servers:
            for _ in range(args.shells):
                s.shell()
        made_at = time.time()
        pids = {s.name: s.pid for s in servers}
        time.sleep(max(0.0, made_at + 5 - time.time()))
        out = {(name, "live"): r for name, r in spans(pids, args.span).items()}
        jov = servers[0]
        tm.wait_for(lambda: jov.sealed(args.shells), 300, f"{args.shells} sealed terminals")
        sealed_at = time.time() - made_at
        time.sleep(args.settle)
        out.update({(name, "sealed"): r for name, r in spans(pids, args.span).items()})
        out[("jov", "sealed_after_s")] = sealed_at
        return out
    finally:
        for s in servers:
            s.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jov", default=os.path.join(HERE, "..", "jov"))
    ap.add_argument("--cpus", default="6-7")
    ap.add_argument("--shells", type=int, default=50)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--span", type=float, default=30.0)
    ap.add_argument("--settle", type=float, default=5.0, help="seconds after the last seal before reading")
    ap.add_argument("--restore", action="store_true", help="let jov save its sessions, as a user's server does")
    ap.add_argument("--strict", action="store_true", help="exit with status 2 when a goal is not met")
    args, _ = ap.parse_known_args()  # make bench passes every program the same flags
    args.jov = os.path.abspath(args.jov)
    if shutil.which("tmux") is None or shutil.which("bash") is None:
        print("tmux and bash are needed", file=sys.stderr)
        return 1
    results = [run_once(args) for _ in range(args.runs)]
    keys = ["cpu_ms_per_30s", "wakeups_per_s", "threads_made", "threads_ended", "threads"]
    ok = True
    for phase in ("live", "sealed"):
        for key in keys:
            line = f"idle {phase:6s} {key:15s}"
            for name in ("jov", "tmux"):
                vals = [r[(name, phase)][key] for r in results]
                line += f" {name} {statistics.median(vals):9.3f} [{min(vals):.3f}..{max(vals):.3f}]"
            if key in GOALS:
                worst = max(r[("jov", phase)][key] for r in results)
                met = worst <= GOALS[key]
                ok = ok and met
                line += f"  goal <= {GOALS[key]:g}: {'met' if met else 'NOT met'}"
            print(line)
    print(f"idle sealed after {statistics.median(r[('jov', 'sealed_after_s')] for r in results):.0f} s")
    sys.stdout.flush()
    return 0 if ok or not args.strict else 2


if __name__ == "__main__":
    sys.exit(main())
