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
  follow   a control WebSocket that also follows every event
           (session.attach_all with scope "all") and never reads: each
           later client's client_joined waits in its queue

The descriptor limits (the driver's and, inherited, the server's) are
raised as far as the process may.

  bench_idleconns [--jov PATH] [--conns 20000] [--kinds silent,kept] [--ls-runs 15]
"""
import argparse
import base64
import os
import resource
import selectors
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_termmemory  # noqa: E402
from bench_termmemory import status_kb  # noqa: E402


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


class Jov(bench_termmemory.Jov):
    """The terminal-memory driver's server, on every core the driver may use
    (taskset on the driver narrows both), timed by `jov ls`."""

    def __init__(self, exe):
        super().__init__(exe, ",".join(str(c) for c in sorted(os.sched_getaffinity(0))), None)

    def ls_ms(self, runs):
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            self.cli(["ls"])
            times.append((time.perf_counter() - t0) * 1000)
        return statistics.median(times)


class Timer:
    """Times `jov ls` from a process forked before any connection is
    opened: a child of the driver itself would inherit its thousands of
    sockets, and closing them in every child it starts costs more than the
    command."""

    def __init__(self, jov):
        self.req_r, self.req_w = os.pipe()
        self.res_r, self.res_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.req_w)
            os.close(self.res_r)
            with os.fdopen(self.req_r) as req, os.fdopen(self.res_w, "w") as res:
                for line in req:
                    res.write(f"{jov.ls_ms(int(line))}\n")
                    res.flush()
            os._exit(0)
        os.close(self.req_r)
        os.close(self.res_w)
        self.req = os.fdopen(self.req_w, "w")
        self.res = os.fdopen(self.res_r)

    def ls_ms(self, runs):
        self.req.write(f"{runs}\n")
        self.req.flush()
        return float(self.res.readline())

    def close(self):
        self.req.close()
        os.waitpid(self.pid, 0)


def dial(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def read_until(socks, enough, timeout=60, then=None):
    """Reads from each socket until what came satisfies enough, and hands
    the socket to then (if given) at once; the sockets that got there."""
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
            if data:
                bufs[s] += data
                if not enough(bufs[s]):
                    continue
                done.append(s)
                if then:
                    then(s)
            sel.unregister(s)
            del bufs[s]
    sel.close()
    return done


def read_heads(socks, then=None):
    return read_until(socks, lambda b: b"\r\n\r\n" in b, then=then)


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
        return socks, len(socks)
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
    if kind in ("control", "follow"):
        # The hello goes as soon as the upgrade is answered: the server
        # waits 5 s for it.
        hello = ws_frame('{"type":"hello","api_revision":4000000000}')
        if kind == "follow":
            hello += ws_frame('{"type":"request","id":"1","method":"session.attach_all",'
                              '"payload":{"event_scope":"all"}}')
        ok = read_until(read_heads(socks, then=lambda s: s.send(hello)), lambda b: len(b) > 0)
    else:
        ok = read_heads(socks)
    if len(ok) != n:
        print(f"  {kind}: {len(ok)} of {n} connections answered", file=sys.stderr)
    return socks, len(ok)


def measure(jov, timer, kind, n, ls_runs, idle):
    base_threads = threads(jov.pid)
    base_rss = status_kb(jov.pid, "VmRSS")
    t0 = time.time()
    socks, answered = open_conns(jov, kind, n)
    opened = time.time() - t0
    time.sleep(0.5)
    during = threads(jov.pid)
    rss = status_kb(jov.pid, "VmRSS")
    ls = timer.ls_ms(ls_runs)
    what = "answered" if kind in ("silent", "kept") else "welcomed"
    print(f"{kind}: {n} connections opened, {answered} {what}, in {opened:.1f} s")
    print(f"  threads: idle server {base_threads}, with the connections {during}"
          f" ({thread_names(jov.pid)})")
    print(f"  RSS: idle server {base_rss} KiB, with the connections {rss} KiB,"
          f" {(rss - base_rss) * 1024 / n / 1024:.2f} KiB per connection")
    print(f"  jov ls: idle server {idle:.1f} ms, with the connections {ls:.1f} ms ({ls / idle:.2f}x)")
    if kind != "silent":
        # Threads a burst leaves idle in the pool age out within its idle timeout.
        time.sleep(11)
        rss = status_kb(jov.pid, "VmRSS")
        print(f"  11 s later, connections still open: threads {threads(jov.pid)} ({thread_names(jov.pid)}),"
              f" RSS {rss} KiB, {(rss - base_rss) / n:.2f} KiB per connection")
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
    # The server, which inherits the limit, needs some descriptors of its own.
    if limits[0] < args.conns + 64:
        sys.exit(f"the descriptor limit is {limits[0]}; {args.conns} connections need more")
    for kind in args.kinds.split(","):
        jov = Jov(os.path.abspath(args.jov))
        timer = Timer(jov)
        try:
            time.sleep(1)
            idle = timer.ls_ms(args.ls_runs)
            measure(jov, timer, kind, args.conns, args.ls_runs, idle)
        finally:
            timer.close()
            jov.close()


if __name__ == "__main__":
    main()
