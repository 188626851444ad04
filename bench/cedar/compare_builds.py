#!/usr/bin/env python3
"""Two builds of the tree side by side (not a test): python_bench.py on each,
taking turns, on the same machine in one run.

    compare_builds.py BEFORE_ROOT AFTER_ROOT [RUNS]

Each ROOT is a source tree whose build/ holds cedar-bench and whose python/
holds the built module. Every run is python_bench.py with 3 rounds (so the
reference engine's warm-up is outvoted); the table shows the medians of RUNS
runs (default 4) for each build, and the ratio of the two builds' times.
"""
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ["small", "large", "small new", "large new"]
ROW = re.compile(r"^(small new|large new|small|large)\s+([\d.]+) \[.*?\]\s+([\d.]+) \[.*?\]\s+([\d.]+)x")
ENGINE = re.compile(r"engine alone, 1000 policies: ([\d.]+) us")


def run(root):
    out = subprocess.run([sys.executable, os.path.join(HERE, "python_bench.py"), os.path.join(root, "build"), "3"],
                         capture_output=True, text=True, env=dict(os.environ, KESTREL_PACKAGE_DIR=os.path.join(root, "python")))
    if out.returncode != 0:
        raise RuntimeError("python_bench.py failed for %s:\n%s%s" % (root, out.stdout, out.stderr))
    got = {}
    for line in out.stdout.splitlines():
        m = ROW.match(line)
        if m:
            got[m.group(1)] = (float(m.group(2)), float(m.group(3)), float(m.group(4)))
        m = ENGINE.search(line)
        if m:
            got["engine"] = float(m.group(1))
    return got


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    roots = {"before": sys.argv[1], "after": sys.argv[2]}
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 4
    results = {side: [] for side in roots}
    for r in range(runs):
        for side in (["before", "after"] if r % 2 == 0 else ["after", "before"]):
            results[side].append(run(roots[side]))
        print("run %d/%d done" % (r + 1, runs), file=sys.stderr)

    def med(side, case, i):
        return statistics.median(x[case][i] for x in results[side])

    print("%d runs of 3 rounds each, taking turns; medians, microseconds per call; ratio = cedar-wasm / ours" % runs)
    print("%-10s | %9s %10s %7s | %9s %10s %7s | %s" % ("case", "before", "wasm", "ratio", "after", "wasm", "ratio",
                                                        "after vs before"))
    for case in CASES:
        b = [med("before", case, i) for i in range(3)]
        a = [med("after", case, i) for i in range(3)]
        print("%-10s | %9.1f %10.1f %6.1fx | %9.1f %10.1f %6.1fx | %.2fx" % (case, *b, *a, b[0] / a[0]))
    eb = [x["engine"] for x in results["before"]]
    ea = [x["engine"] for x in results["after"]]
    print("engine alone, 1000 policies, us/request: before %.2f [%.2f..%.2f], after %.2f [%.2f..%.2f]" % (
        statistics.median(eb), min(eb), max(eb), statistics.median(ea), min(ea), max(ea)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
