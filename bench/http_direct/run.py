"""HTTP direct benchmark: POST requests per second over keep-alive, the
Kestrel driver against an aiohttp server with the same checks, side by side
in one run (wrk with post.lua). Prints rate, p99 latency and the ratio.

    PYTHONPATH=python /usr/bin/python3 bench/http_direct/run.py [--duration 10] [--rounds 3]

With several rounds the servers take turns, and the summary gives the
median and range of each figure: on a shared machine one round says little.
`--kestrel LABEL=PACKAGE_DIR` (repeatable) runs the Kestrel server of each
package given (a folder holding quillmar_app) in the same rounds, so builds
of different revisions are compared side by side. The server's CPU time
per request (user and system, all its threads, during the timed run) says
more than the rate when the machine is loaded.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(kind, package=None):
    port = free_port()
    env = dict(os.environ)
    if package:
        env["PYTHONPATH"] = package
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), kind, str(port)],
                            stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready", f"{kind} server did not start"
    return proc, port


def stop_server(proc):
    proc.terminate()
    out, _ = proc.communicate(timeout=30)
    return int(out.split()[-1])


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    parser.add_argument("--kestrel", action="append", default=[], metavar="LABEL=PACKAGE_DIR")
    args = parser.parse_args()
    variants = [tuple(v.split("=", 1)) for v in args.kestrel] or [("kestrel", None)]
    labels = [label for label, _ in variants] + ["aiohttp"]

    rounds = []
    for _ in range(args.rounds):
        results = {}
        for label, package in variants + [("aiohttp", None)]:
            proc, port = start_server("aiohttp" if label == "aiohttp" else "kestrel", package)
            try:
                subprocess.run(["wrk", "-t1", "-c4", "-d1s", "-s", os.path.join(HERE, "post.lua"),
                                f"http://127.0.0.1:{port}/events"], capture_output=True, check=True)  # warm-up
                before = cpu_seconds(proc.pid)
                results[label] = wrk(port, args)
                results[label]["cpu_us"] = (cpu_seconds(proc.pid) - before) / results[label]["requests"] * 1e6
            finally:
                results.setdefault(label, {})["delivered"] = stop_server(proc)
            results[label]["load"] = os.getloadavg()[0]
        rounds.append(results)

    print(f"POST /events, keep-alive, {args.connections} connections, {args.threads} wrk threads, "
          f"{args.duration}s each, {os.cpu_count()} cores")
    width = max(10, max(len(label) for label in labels) + 2)
    print(f"{'server':<{width}}{'req/s':>12}{'p99 ms':>10}{'requests':>11}{'delivered':>11}{'non-2xx':>9}"
          f"{'cpu us':>8}{'load':>7}  socket errors")
    for results in rounds:
        for label, r in results.items():
            print(f"{label:<{width}}{r['rate']:>12.0f}{r['p99']:>10.2f}{r['requests']:>11}{r['delivered']:>11}"
                  f"{r['non_2xx']:>9}{r['cpu_us']:>8.1f}{r['load']:>7.1f}  {r['socket_errors']}")
        for label, _ in variants:
            print(f"{label} / aiohttp: {results[label]['rate'] / results['aiohttp']['rate']:.2f}x "
                  "(target: at least 5x, p99 below aiohttp's)")
    if len(rounds) > 1:
        def span(values, form):
            return f"median {form.format(statistics.median(values))} ({form.format(min(values))}-" \
                   f"{form.format(max(values))})"

        for label in labels:
            print(f"{label}: {span([r[label]['rate'] for r in rounds], '{:.0f}')} req/s, "
                  f"p99 {span([r[label]['p99'] for r in rounds], '{:.1f}')} ms, "
                  f"server CPU {span([r[label]['cpu_us'] for r in rounds], '{:.1f}')} us per request")
        for label, _ in variants:
            print(f"{label} / aiohttp: {span([r[label]['rate'] / r['aiohttp']['rate'] for r in rounds], '{:.2f}')}x")
        if len(variants) > 1:
            base = variants[0][0]
            for label, _ in variants[1:]:
                print(f"{label} / {base}: "
                      f"{span([r[label]['rate'] / r[base]['rate'] for r in rounds], '{:.2f}')}x")


if __name__ == "__main__":
    main()
