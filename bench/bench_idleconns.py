#!/usr/bin/env python3
"""Idle client connections against one jov server.

Starts a jov server, times `jov ls` against it while it is idle, then opens
N connections that stay idle and reads the server's threads
(/proc/PID/task), its RSS and `jov ls` again, while they are open. The
kinds of connection:

  silent   connected, nothing sent (the server closes them after its
           10 s header timeout, so they are measured before that)
  kept     one HTTP request answered (a 404), then idle on the
           kept-alive connection (closed after the 120 s idle timeout)
  control  a control WebSocket after its hello and welcome, then idle

The descriptor limits (the driver's and, inherited, the server's) are
raised as far as the process may.

  bench_idleconns [--jov PATH] [--conns 20000] [--kinds silent,kept] [--ls-runs 15]
"""
import argparse
import base64
import os
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def thread_names(pid):
    names = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return ", ".join(f"{n} {c}" for n, c in sorted(names.items(), key=lambda x: -x[1]))


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        if hard < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)


class Jov:
    def __init__(self, exe):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="jovconns.")
        self.sock = os.path.join(self.dir, "s.sock")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dir,
            "XDG_RUNTIME_DIR": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "SHELL": "/bin/sh",
            "TERM": "xterm-256color",
            "ASAN_OPTIONS": "detect_leaks=0",
        }
        self.proc = subprocess.Popen(
            [exe, "server", "run", "--listen", "unix://" + self.sock, "--restore=false"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "server.log"), "w"))
        self.pid = self.proc.pid
        end = time.time() + 30
        while not os.path.exists(self.sock):
            if time.time() > end or self.proc.poll() is not None:
                raise RuntimeError("the jov server did not start")
            time.sleep(0.05)
        self.cli(["ls"])

    def cli(self, args):
        r = subprocess.run([self.exe, "-S", "unix://" + self.sock, "--autostart=false"] + args, env=self.env,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"jov {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def ls_ms(self, runs):
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            self.cli(["ls"])
            times.append((time.perf_counter() - t0) * 1000)
        return statistics.median(times)

    def close(self):
        try:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def dial(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def read_heads(socks, timeout=60, then=None):
    """Reads from each socket until its answer's head is in, and hands the
    socket to then (if given) at once; the sockets that got one."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        bufs[s] = b""
    done = []
    end = time.time() + timeout
    while bufs and time.time() < end:
        for key, _ in sel.select(1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(s)
                del bufs[s]
                continue
            bufs[s] += data
            if b"\r\n\r\n" in bufs[s]:
                sel.unregister(s)
                del bufs[s]
                done.append(s)
                if then:
                    then(s)
    sel.close()
    return done


def ws_frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def open_conns(jov, kind, n):
    socks = []
    for i in range(n):
        socks.append(dial(jov.sock))
    if kind == "silent":
        return socks
    if kind == "kept":
        # An unknown path: the cheapest answer that goes through the whole chain.
        req = b"GET /api/none HTTP/1.1\r\nHost: localhost\r\n\r\n"
    else:
        key = base64.b64encode(os.urandom(16)).decode()
        req = ("GET /api/control HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Protocol: jov.control.v1\r\n\r\n").encode()
    for s in socks:
        s.sendall(req)
    if kind == "control":
        # The hello goes as soon as the upgrade is answered: the server
        # waits 5 s for it.
        hello = ws_frame('{"type":"hello","api_revision":4000000000}')
        ok = read_frames(read_heads(socks, then=lambda s: s.send(hello)))
    else:
        ok = read_heads(socks)
    if len(ok) != n:
        print(f"  {kind}: {len(ok)} of {n} connections answered", file=sys.stderr)
    return socks


def read_frames(socks, timeout=60):
    """The sockets from which some bytes (the welcome) came."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    got = []
    left = set(socks)
    end = time.time() + timeout
    while left and time.time() < end:
        for key, _ in sel.select(1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            sel.unregister(s)
            left.discard(s)
            if data:
                got.append(s)
    sel.close()
    return got


def measure(jov, kind, n, ls_runs, idle):
    base_threads = threads(jov.pid)
    base_rss = status_kb(jov.pid, "VmRSS")
    t0 = time.time()
    socks = open_conns(jov, kind, n)
    opened = time.time() - t0
    time.sleep(0.5)
    during = threads(jov.pid)
    rss = status_kb(jov.pid, "VmRSS")
    ls = jov.ls_ms(ls_runs)
    print(f"{kind}: {n} connections opened in {opened:.1f} s")
    print(f"  threads: idle server {base_threads}, with the connections {during}"
          f" ({thread_names(jov.pid)})")
    print(f"  RSS: idle server {base_rss} KiB, with the connections {rss} KiB,"
          f" {(rss - base_rss) * 1024 / n / 1024:.2f} KiB per connection")
    print(f"  jov ls: idle server {idle:.1f} ms, with the connections {ls:.1f} ms ({ls / idle:.2f}x)")
    if kind != "silent":
        # Threads a burst leaves idle in the pool age out within its idle timeout.
        time.sleep(11)
        print(f"  threads 11 s later, connections still open: {threads(jov.pid)} ({thread_names(jov.pid)})")
    for s in socks:
        s.close()
    time.sleep(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jov", default=os.path.join(HERE, "..", "build", "jov"))
    ap.add_argument("--conns", type=int, default=20000)
    ap.add_argument("--kinds", default="silent,kept")
    ap.add_argument("--ls-runs", type=int, default=15)
    args = ap.parse_args()
    limits = raise_nofile(args.conns + 4096)
    if limits[0] < args.conns + 256:
        sys.exit(f"the descriptor limit is {limits[0]}; {args.conns} connections need more")
    for kind in args.kinds.split(","):
        jov = Jov(os.path.abspath(args.jov))
        try:
            time.sleep(1)
            idle = jov.ls_ms(args.ls_runs)
            measure(jov, kind, args.conns, args.ls_runs, idle)
        finally:
            jov.close()


if __name__ == "__main__":
    main()
