"""HTTP direct server under hostile load: the engine's peak memory per large
body and the wait of legitimate POSTs while slow clients hold connections.
Each figure is taken for every package directory given, one server process
each (its address space capped, 4 GiB by default), side by side in one run.

    /usr/bin/python3 bench/http_direct/hostile.py [--slow 500] [--attack 30] python [/tmp/before/python ...]

Memory: the growth of the server's peak resident set (VmHWM, reset before
each case through /proc/PID/clear_refs) over the body size, for one 64 MiB
body of a string payload and of an array of small integers, then for 8 such
bodies at once (all must be answered). Slow clients: `--slow` connections
that each send one byte of a request head every 3 s, reconnecting when
closed; during `--attack` seconds a legitimate POST every 0.5 s on a fresh
connection, its time to the answer measured (p50, p99, max).
"""

import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024
BODY = 64 * MIB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(package_dir, cap):
    """The server, its address space capped so that a build that keeps
    several trees of a body cannot take the host down."""
    port = free_port()
    env = dict(os.environ, PYTHONPATH=package_dir)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), "kestrel", str(port)],
                            stdout=subprocess.PIPE, text=True, env=env, preexec_fn=limit)
    assert proc.stdout.readline().strip() == "ready", "server did not start"
    return proc, port


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def post(port, body, timeout=120):
    """One POST on a fresh connection; the status, or None when the
    connection closed without an answer."""
    head = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(head)
            s.sendall(body)
            data = s.recv(64)
        except OSError:
            return None
    return int(data.split()[1]) if data.startswith(b"HTTP/1.1 ") else None


def string_body():
    prefix = b'{"type":"x","payload":"'
    return prefix + b"a" * (BODY - len(prefix) - 2) + b'"}'


def array_body():
    prefix = b'{"type":"x","a":['
    n = (BODY - len(prefix) - 2 + 1) // 2
    return prefix + b",".join([b"0"] * n) + b"]}"


def peak_growth(proc, port, body, copies):
    time.sleep(1)
    pid = proc.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    base = status_kib(pid, "VmRSS")
    statuses = [None] * copies

    def one(i):
        statuses[i] = post(port, body)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(copies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)
    growth = (status_kib(pid, "VmHWM") - base) * 1024
    return growth / len(body), statuses


def slow_clients(port, count, stop):
    head = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Pad: " + b"p" * 4000
    socks, sent = [None] * count, [0] * count
    while not stop.is_set():
        for i in range(count):
            if stop.is_set():
                break
            try:
                if socks[i] is None:
                    socks[i] = socket.create_connection(("127.0.0.1", port), timeout=1)
                    sent[i] = 0
                socks[i].send(head[sent[i]:sent[i] + 1])
                sent[i] += 1
            except OSError:
                if socks[i] is not None:
                    socks[i].close()
                socks[i] = None
        stop.wait(3)
    for s in socks:
        if s is not None:
            s.close()


def legit_latency(port, slow, attack):
    stop = threading.Event()
    attacker = threading.Thread(target=slow_clients, args=(port, slow, stop))
    attacker.start()
    time.sleep(3)
    took, failed = [], 0
    deadline = time.monotonic() + attack
    while time.monotonic() < deadline:
        start = time.monotonic()
        try:
            ok = post(port, b'{"type":"x"}', timeout=attack + 30) == 202
        except OSError:
            ok = False
        took.append(time.monotonic() - start)
        failed += not ok
        time.sleep(0.5)
    stop.set()
    attacker.join()
    took.sort()
    p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
    return statistics.median(took), p99, took[-1], failed, len(took)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("packages", nargs="+", help="package directories (PYTHONPATH) to compare")
    ap.add_argument("--slow", type=int, default=500)
    ap.add_argument("--attack", type=float, default=30)
    ap.add_argument("--cap", type=float, default=4, help="address-space cap of the server, GiB")
    args = ap.parse_args()

    bodies = {"string payload": string_body(), "array of small integers": array_body()}
    rows = []
    for package in args.packages:
        row = {"package": package}
        for name, body in bodies.items():
            proc, port = start_server(package, int(args.cap * 1024 * MIB))
            try:
                row[name], statuses = peak_growth(proc, port, body, 1)
                row[name + " status"] = statuses
            finally:
                proc.terminate()
                proc.communicate(timeout=60)
        proc, port = start_server(package, int(args.cap * 1024 * MIB))
        try:
            row["8 at once"], row["8 at once status"] = peak_growth(proc, port, bodies["array of small integers"], 8)
        finally:
            proc.terminate()
            proc.communicate(timeout=60)
        proc, port = start_server(package, int(args.cap * 1024 * MIB))
        try:
            row["slow"] = legit_latency(port, args.slow, args.attack)
        finally:
            proc.terminate()
            proc.communicate(timeout=60)
        rows.append(row)

    print(f"{'package':<40} {'string x':>9} {'array x':>8} {'8 arrays x':>10} {'answered':>9}  "
          f"legit POST under {args.slow} slow clients: p50 / p99 / max (failed of n)")
    for r in rows:
        answered = sum(s == 202 for s in r["8 at once status"])
        p50, p99, worst, failed, n = r["slow"]
        print(f"{r['package']:<40} {r['string payload']:>9.2f} {r['array of small integers']:>8.2f} "
              f"{r['8 at once']:>10.2f} {answered:>7}/8  {p50:.3f}s / {p99:.3f}s / {worst:.3f}s ({failed} of {n})")


if __name__ == "__main__":
    main()
