#!/usr/bin/env python3
"""Terminal memory, jov against tmux on the same content.

Runs a jov server and a tmux 3.3a server side by side (tmux with a
history-limit of the same number of lines), each pinned to the same cores,
the two alternating run by run, and reads each server's PSS from
/proc/PID/smaps_rollup. Prints every figure with its jov/tmux ratio.

  bench_termmemory [--jov PATH] [--cpus 6-7] [--runs 3] [--only NAME,...]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


# Where a server's PSS lies, by kind of mapping: the executable's code and
# its other pages, shared libraries, the heap (the main one and glibc's
# per-thread arenas, which it maps 64 MiB-aligned), thread stacks (glibc's
# 8 MiB default), and any other anonymous memory (large allocations mapped
# on their own, buffers).
BREAKDOWN = ("code", "image", "libs", "heap", "stacks", "anon")


def pss_breakdown_kb(pid):
    exe = os.path.realpath(f"/proc/{pid}/exe")
    out = dict.fromkeys(BREAKDOWN, 0)
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                path = head[5] if len(head) > 5 else ""
                if path == exe:
                    kind = "code" if "x" in head[1] else "image"
                elif path.startswith("/"):
                    kind = "libs"
                elif path == "[heap]" or (not path and lo % (64 << 20) == 0):
                    kind = "heap"
                elif not path and hi - lo == 8 << 20:
                    kind = "stacks"
                else:
                    kind = "anon"
            elif head[0] == "Pss:" and kind:
                out[kind] += int(head[1])
    return out


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(parts[11]) + int(parts[12])) / tick


def wait_for(fn, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if fn():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def settle(pid, quiet=0.6, timeout=60, busy=0.05):
    """Waits until the server has used under 5 % of a core for `quiet`
    seconds (its output consumed; periodic housekeeping of many terminals
    never stops entirely)."""
    end = time.time() + timeout
    last = cpu_s(pid)
    still = time.time()
    while time.time() < end:
        time.sleep(0.1)
        now = cpu_s(pid)
        if now - last > busy * 0.1:
            still = time.time()
        last = now
        if time.time() - still >= quiet:
            return
    raise RuntimeError("server never went quiet")


class Content:
    def __init__(self, root):
        self.root = root

    def plain(self, lines, name=None):
        path = os.path.join(self.root, name or f"plain{lines}.txt")
        if not os.path.exists(path):
            with open(path, "w") as f:
                for i in range(lines):
                    s = f"{i:08d} " + "".join(chr(33 + (i * 7 + k) % 90) for k in range(71))
                    f.write(s + "\n")
        return path

    def corpus(self, kind, n=50 << 20):
        """About n bytes for 80x24, CR LF line ends, a fixed seed: plain
        lines, SGR-coloured listings, or cursor-addressed redraws with a
        scroll region on the alternate screen."""
        path = os.path.join(self.root, f"corpus-{kind}.txt")
        if os.path.exists(path):
            return path
        import random
        rng = random.Random({"plain": 1, "sgr": 2, "redraw": 3}[kind])
        words = ["the", "terminal", "reads", "output", "from", "a", "program", "and", "keeps", "its", "screen",
                 "history", "src/main.cpp:42:", "error:", "warning", "0x7ffd", "build", "[ 42%]", "OK", "ms"]
        colors = ["01;34", "01;32", "00", "01;36", "38;5;208", "01;31"]
        parts, size = [], 0
        if kind == "redraw":
            parts.append("\x1b[?1049h")
        while size < n:
            if kind == "plain":
                line = ""
                want = 10 + rng.randrange(70)
                while len(line) < want:
                    line += rng.choice(words) + " "
                piece = line[:80] + "\r\n"
            elif kind == "sgr":
                piece = ""
                for _ in range(4):
                    name = (rng.choice(words) + "_" + rng.choice(words))[:16]
                    piece += f"\x1b[{rng.choice(colors)}m{name}\x1b[0m" + " " * (18 - len(name))
                piece += "\r\n"
            else:
                status = rng.choice(words) + " " + rng.choice(words)
                piece = f"\x1b[1;1H\x1b[7m {status:<78} \x1b[0m\x1b[3;22r\x1b[22;1H"
                for _ in range(6):
                    piece += f"\n\x1b[38;5;{rng.randrange(256)}m{rng.choice(words)} {rng.choice(words)}\x1b[K\x1b[0m"
                piece += "\x1b[r"
                for _ in range(8):
                    piece += f"\x1b[{2 + rng.randrange(22)};{1 + rng.randrange(70)}H\x1b[1m{rng.choice(words)}\x1b[0m"
            parts.append(piece)
            size += len(piece)
        with open(path, "w") as f:
            f.write("".join(parts))
        return path

    def bytes_(self, n, name):
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            line = "".join(chr(33 + k % 90) for k in range(79)) + "\n"
            with open(path, "w") as f:
                f.write(line * (n // len(line)))
        return path


class Jov:
    name = "jov"

    def __init__(self, exe, cpus, root, idle_suspend=None, restore=False):
        self.exe, self.cpus = exe, cpus
        self.dir = tempfile.mkdtemp(prefix="jovmem.", dir=root)
        self.sock = os.path.join(self.dir, "s.sock")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dir,
            "XDG_RUNTIME_DIR": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "SHELL": "/bin/sh",
            "TERM": "xterm-256color",
        }
        if idle_suspend:
            env["JOV_TEST_IDLE_SUSPEND_TIMEOUT"] = idle_suspend
        # glibc's own variables, to compare heap settings against the server's.
        env.update({k: v for k, v in os.environ.items() if k.startswith("MALLOC_")})
        self.env = env
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpus, exe, "server", "run", "--listen", "unix://" + self.sock]
            + ([] if restore else ["--restore=false"])
            + ["--max-sessions", "0", "--max-blocks", "0", "--max-windows", "0", "--max-panes", "0"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "server.log"), "w"))
        self.pid = self.proc.pid
        wait_for(lambda: os.path.exists(self.sock), 30, "jov server socket")
        self.cli(["ls"])
        self.session = None

    def cli(self, args, check=True):
        r = subprocess.run([self.exe, "-S", "unix://" + self.sock, "--autostart=false"] + args, env=self.env,
                           capture_output=True, text=True, timeout=120)
        if check and r.returncode != 0:
            raise RuntimeError(f"jov {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def spawn(self, command, keep=True):
        cmd = ["sh", "-c", command + ("; exec sleep 100000" if keep else "")]
        if self.session is None:
            out = json.loads(self.cli(["new", "bench", "--json", "--shell=none", "--"] + cmd))
            self.session = out.get("id") or out.get("ID") or "bench"
            return None
        self.cli(["run", "-s", "bench", "--focus=false", "--shell=none", "--"] + cmd)

    def list(self):
        self.cli(["ls"])

    def capture_lines(self, block=None):
        args = ["capture", "-s", "bench"]
        return self.cli(args).count("\n")

    def close(self):
        try:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)
        except Exception:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Tmux:
    name = "tmux"

    def __init__(self, cpus, root, history):
        self.dir = tempfile.mkdtemp(prefix="tmuxmem.", dir=root)
        self.sock = os.path.join(self.dir, "t.sock")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir, "TERM": "xterm-256color",
                    "SHELL": "/bin/sh"}
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            f.write(f"set -g history-limit {history}\nset -g default-size 80x24\nset -g status off\n")
        self.conf = conf
        self.n = 0
        subprocess.run(["taskset", "-c", cpus, "tmux", "-S", self.sock, "-f", conf, "new-session", "-d", "-s", "bench",
                        "-x", "80", "-y", "24", "sleep 100000"], env=self.env, check=True)
        self.pid = int(self.cmd(["display-message", "-p", "#{pid}"]).strip())

    def cmd(self, args):
        return subprocess.run(["tmux", "-S", self.sock] + args, env=self.env, capture_output=True, text=True,
                              check=True, timeout=120).stdout

    def spawn(self, command, keep=True):
        self.n += 1
        self.cmd(["new-window", "-d", "-t", "bench", command + ("; exec sleep 100000" if keep else "")])

    def list(self):
        self.cmd(["ls"])

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], env=self.env, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def warm(s):
    """The first terminal pages in the code and shared state every later one
    uses; the figures are what a terminal adds after it."""
    settle(s.pid)
    s.spawn("true")
    settle(s.pid)
    time.sleep(0.3)


def live_10k(kind, args, content, more=3):
    """PSS a terminal holding 10,000 lines adds: the first one (which also
    pages in the code that scrolling, compressing and sealing run, once per
    server) and each of `more` after it."""
    f = content.plain(10000)
    s = make(kind, args, 10000)
    try:
        warm(s)
        base = pss_kb(s.pid)
        s.spawn(f"cat {f}")
        settle(s.pid)
        time.sleep(0.5)
        live = pss_kb(s.pid)
        for _ in range(more):
            s.spawn(f"cat {f}")
        settle(s.pid)
        time.sleep(0.5)
        return {"base_kb": base, "live_kb": live - base, "live_next_kb": (pss_kb(s.pid) - live) / more}
    finally:
        s.close()


def wait_sealed(s, n, timeout=120):
    """Waits until n terminals of the server have their sealed snapshot in
    a file, then for the server to go quiet (it gives memory back after the
    write). On a loaded machine a fixed wait was sometimes too short, and
    the figure then held a live terminal."""
    state = os.path.join(s.dir, "state")

    def sealed():
        return sum(1 for _, _, files in os.walk(state) for name in files if name.endswith(".snap")) >= n

    wait_for(sealed, timeout, f"{n} sealed terminals")
    settle(s.pid)
    time.sleep(0.3)


def sealed_10k(kind, args, content, more=3):
    if kind == "tmux":
        return None
    f = content.plain(10000)
    s = Jov(args.jov, args.cpus, args.tmp, idle_suspend="1s")
    try:
        warm(s)
        wait_sealed(s, 1)  # the warm-up terminal seals too
        base = pss_kb(s.pid)
        s.spawn(f"cat {f}")
        settle(s.pid)
        wait_sealed(s, 2)  # past the idle threshold: the terminal seals
        first = pss_kb(s.pid)
        for _ in range(more):
            s.spawn(f"cat {f}")
        settle(s.pid)
        wait_sealed(s, 2 + more)
        return {"sealed_kb": first - base, "sealed_next_kb": (pss_kb(s.pid) - first) / more}
    finally:
        s.close()


def idle(kind, args, content, counts=(10, 50), calls=20):
    """PSS per terminal that printed nothing, over the two made first, with
    10 and with 50 more, in all and by kind of mapping (and in all over the
    first alone); the server's threads
    meanwhile; and what one client call that lists the terminals (jov ls,
    tmux ls) leaves in the server, since making each terminal takes such a
    call."""
    s = make(kind, args, 10000)
    try:
        warm(s)
        # The first terminal comes with its session (jov new, tmux
        # new-session); the ones measured are each made the way a second is
        # (jov run, tmux new-window), whose code the first never ran: one
        # made so before the baseline keeps those pages out of the figure.
        # The figure over the first alone (from_one) is given beside it.
        settle(s.pid)
        time.sleep(0.3)
        base_one = pss_kb(s.pid)
        s.spawn("true")
        settle(s.pid)
        time.sleep(0.3)
        base = pss_kb(s.pid)
        parts = pss_breakdown_kb(s.pid)
        r, n = {"threads_0": status_kb(s.pid, "Threads")}, 0
        for want in counts:
            while n < want:
                s.spawn("true")
                n += 1
            settle(s.pid)
            time.sleep(0.5)
            now_kb = pss_kb(s.pid)
            r[f"idle_kb_each_{want}"] = (now_kb - base) / want
            r[f"idle_kb_each_{want}_from_one"] = (now_kb - base_one) / (want + 1)
            now = pss_breakdown_kb(s.pid)
            for part in BREAKDOWN:
                r[f"idle_{part}_{want}"] = (now[part] - parts[part]) / want
            r[f"threads_{want}"] = status_kb(s.pid, "Threads")
        made = pss_kb(s.pid)
        for _ in range(calls):
            s.list()
        settle(s.pid)
        time.sleep(0.5)
        r["client_call_kb"] = (pss_kb(s.pid) - made) / calls
        return r
    finally:
        s.close()


def busy(kind, args, content, n=100, mb=2):
    f = content.bytes_(mb << 20, f"busy{mb}.txt")
    lines = (mb << 20) // 80
    s = make(kind, args, lines)
    try:
        settle(s.pid)
        c0 = cpu_s(s.pid)
        t0 = time.time()
        gate = os.path.join(args.tmp, f"gate.{kind}")
        if os.path.exists(gate):
            os.unlink(gate)
        for _ in range(n):
            s.spawn(f"while [ ! -e {gate} ]; do sleep 1; done; cat {f}")
        settle(s.pid, quiet=1.0, busy=0.3, timeout=120)
        c1 = cpu_s(s.pid)
        open(gate, "w").close()
        settle(s.pid, quiet=1.0, busy=0.3, timeout=300)
        c2 = cpu_s(s.pid)
        return {"peak_rss_kb": status_kb(s.pid, "VmHWM"), "cpu_s_per_mb": (c2 - c1) / (n * mb),
                "wall_s": time.time() - t0}
    finally:
        s.close()


def rounds(kind, args, content, n=12, mb=50):
    f = content.bytes_(mb << 20, f"round{mb}.txt")
    s = make(kind, args, 65536)
    try:
        warm(s)
        before = pss_kb(s.pid)
        for _ in range(n):
            s.spawn(f"cat {f}", keep=False)
            settle(s.pid, quiet=1.0, timeout=300)
        time.sleep(1)
        return {"before_kb": before, "after_kb": pss_kb(s.pid), "grown_kb": pss_kb(s.pid) - before}
    finally:
        s.close()


def capture(kind, args, content, reps=5):
    """Seconds for one whole capture of a terminal holding 10,000 lines, as
    whole processes (median of reps); and for jov, how many of 150,000
    printed lines a capture returns."""
    f = content.plain(10000)
    s = make(kind, args, 10000)
    try:
        warm(s)
        s.spawn(f"cat {f}")
        settle(s.pid)
        if kind == "jov":
            block = json.loads(s.cli(["block", "ls", "--json"]))["blocks"][-1]["block_id"]
            argv = [s.exe, "-S", "unix://" + s.sock, "--autostart=false", "capture", "-b", block]
            env = s.env
        else:
            argv = ["tmux", "-S", s.sock, "capture-pane", "-p", "-S", "-", "-t", f"bench:{s.n}"]
            env = s.env
        times, lines = [], 0
        for _ in range(reps):
            t0 = time.time()
            out = subprocess.run(["taskset", "-c", args.cpus] + argv, env=env, capture_output=True, check=True).stdout
            times.append(time.time() - t0)
            lines = out.count(b"\n")
        r = {"capture_s": statistics.median(times), "capture_lines": lines}
        if kind == "jov":
            big = content.plain(150000)
            s.spawn(f"cat {big}")
            settle(s.pid, timeout=120)
            block = json.loads(s.cli(["block", "ls", "--json"]))["blocks"][-1]["block_id"]
            out = s.cli(["capture", "-b", block])
            r["lines_of_150k"] = sum(1 for ln in out.split("\n") if len(ln) > 60)
        return r
    finally:
        s.close()


def throughput(kind, args, content):
    """MB/s of one terminal taking each corpus: the time a cat of it takes
    inside the terminal, which goes at the pace the server reads and parses
    (the pty holds a few KiB)."""
    s = make(kind, args, 10000)
    try:
        warm(s)
        r = {}
        for name in ("plain", "sgr", "redraw"):
            f = content.corpus(name)
            mark = os.path.join(args.tmp, f"took.{kind}.{name}")
            if os.path.exists(mark):
                os.unlink(mark)
            s.spawn(f"t0=$(date +%s%N); cat {f}; t1=$(date +%s%N); echo $((t1 - t0)) > {mark}.tmp; mv {mark}.tmp {mark}")
            wait_for(lambda: os.path.exists(mark), 300, f"{name} corpus")
            with open(mark) as m:
                took = int(m.read().strip()) / 1e9
            r[f"{name}_mb_s"] = os.path.getsize(f) / (1 << 20) / took
            settle(s.pid, timeout=120)
        return r
    finally:
        s.close()


def make(kind, args, history):
    if kind == "jov":
        return Jov(args.jov, args.cpus, args.tmp)
    return Tmux(args.cpus, args.tmp, history)


SCENARIOS = {"live": live_10k, "sealed": sealed_10k, "idle": idle, "busy": busy, "rounds": rounds,
             "capture": capture, "throughput": throughput}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jov", default=os.path.join(HERE, "..", "jov"))
    ap.add_argument("--cpus", default="6-7")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="live,sealed,idle,rounds,busy,capture,throughput")
    ap.add_argument("--tmp", default=None)
    args, _ = ap.parse_known_args()  # make bench passes every program the same flags
    args.jov = os.path.abspath(args.jov)
    if shutil.which("tmux") is None:
        print("tmux is not installed", file=sys.stderr)
        return 1
    root = tempfile.mkdtemp(prefix="termmem.")
    args.tmp = args.tmp or root
    content = Content(root)
    try:
        for name in args.only.split(","):
            fn = SCENARIOS[name]
            results = {"jov": [], "tmux": []}
            for _ in range(args.runs):
                for kind in ("jov", "tmux"):  # interleaved
                    r = fn(kind, args, content)
                    if r is not None:
                        results[kind].append(r)
            report(name, results)
            sys.stdout.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


def report(name, results):
    def med(kind, key):
        vals = [r[key] for r in results[kind] if key in r]
        if not vals:
            return None, None
        return statistics.median(vals), (min(vals), max(vals))

    keys = sorted({k for kind in results for r in results[kind] for k in r})
    for key in keys:
        j, jr = med("jov", key)
        t, tr = med("tmux", key)
        line = f"{name:7s} {key:14s}"
        if j is not None:
            line += f" jov {j:10.3f} [{jr[0]:.3f}..{jr[1]:.3f}]"
        if t is not None:
            line += f" tmux {t:10.3f} [{tr[0]:.3f}..{tr[1]:.3f}]"
        if j is not None and t:
            line += f" ratio {j / t:.3f}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
