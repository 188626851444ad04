"""HTTP direct benchmark: POST requests per second over keep-alive, the
Kestrel driver against an aiohttp server with the same checks, side by side
in one run (wrk with post.lua). Prints rate, p99 latency and the ratio.

    PYTHONPATH=python /usr/bin/python3 bench/http_direct/run.py [--duration 10] [--rounds 3]

With several rounds the two servers take turns, and the summary gives the
range of each figure: on a shared machine one round says little.
"""

import argparse
import os
import re
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(kind):
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), kind, str(port)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready", f"{kind} server did not start"
    return proc, port


def stop_server(proc):
    proc.terminate()
    out, _ = proc.communicate(timeout=30)
    return int(out.split()[-1])


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(port, args):
    cmd = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s", "--latency",
           "-s", os.path.join(HERE, "post.lua"), f"http://127.0.0.1:{port}/events"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rate": rate, "p99": p99, "requests": total, "non_2xx": int(non_2xx.group(1)) if non_2xx else 0,
            "socket_errors": errors.group(1) if errors else "none"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()

    rounds = []
    for _ in range(args.rounds):
        results = {}
        for kind in ("kestrel", "aiohttp"):
            proc, port = start_server(kind)
            try:
                subprocess.run(["wrk", "-t1", "-c4", "-d1s", "-s", os.path.join(HERE, "post.lua"),
                                f"http://127.0.0.1:{port}/events"], capture_output=True, check=True)  # warm-up
                results[kind] = wrk(port, args)
            finally:
                results.setdefault(kind, {})["delivered"] = stop_server(proc)
        rounds.append(results)

    print(f"POST /events, keep-alive, {args.connections} connections, {args.threads} wrk threads, "
          f"{args.duration}s each, {os.cpu_count()} cores")
    print(f"{'server':<10}{'req/s':>12}{'p99 ms':>10}{'requests':>11}{'delivered':>11}{'non-2xx':>9}  socket errors")
    for results in rounds:
        for kind, r in results.items():
            print(f"{kind:<10}{r['rate']:>12.0f}{r['p99']:>10.2f}{r['requests']:>11}{r['delivered']:>11}"
                  f"{r['non_2xx']:>9}  {r['socket_errors']}")
        print(f"kestrel / aiohttp: {results['kestrel']['rate'] / results['aiohttp']['rate']:.2f}x "
              "(target: at least 3x)")
    if len(rounds) > 1:
        def span(values, form):
            return f"{form.format(min(values))}-{form.format(max(values))}"

        for kind in ("kestrel", "aiohttp"):
            print(f"{kind}: {span([r[kind]['rate'] for r in rounds], '{:.0f}')} req/s, "
                  f"p99 {span([r[kind]['p99'] for r in rounds], '{:.1f}')} ms")
        print(f"ratio: {span([r['kestrel']['rate'] / r['aiohttp']['rate'] for r in rounds], '{:.2f}')}x")


if __name__ == "__main__":
    main()
