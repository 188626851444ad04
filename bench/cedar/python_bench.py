#!/usr/bin/env python3
"""cedar_authorize from Python against the reference engine's isAuthorized
(cedar-wasm under Node) on the same inputs (not a test).

    python_bench.py BUILD_DIR

The inputs come from cedar-bench (built in BUILD_DIR): a small policy set, and
1000 policies with 1000 entities. Each side gets the request as JSON text and
is timed over at least a second; the decisions and determining policies of
both are checked to agree first. Needs `npm install` in tests/cedar_oracle.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ORACLE_DIR = os.path.join(ROOT, "tests", "cedar_oracle")
MODULES = os.path.join(ORACLE_DIR, "node_modules")

sys.path.insert(0, os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python")))
from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402


def time_python(text, min_seconds=1.0):
    """Mean microseconds per cedar_authorize call, and its result."""
    fn = kestrel.cedar_authorize
    result = fn(text)
    rounds, t0 = 0, time.perf_counter()
    while True:
        fn(text)
        rounds += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= min_seconds:
            return elapsed * 1e6 / rounds, json.loads(result)


def run_node(script, *args, stdin=None):
    return subprocess.run(["node", script, *args], input=stdin, capture_output=True, text=True, check=True,
                          env=dict(os.environ, NODE_PATH=MODULES)).stdout


def time_wasm(path):
    """Mean microseconds per isAuthorized call, as wasm_bench.js measures it."""
    out = run_node(os.path.join(HERE, "wasm_bench.js"), path)
    m = re.search(r"([0-9.]+) us/call", out)
    if not m:
        raise RuntimeError("unexpected wasm_bench.js output: " + out)
    return float(m.group(1))


def reference_answer(path):
    """The reference's decision and determining policies, via the oracle driver."""
    call = json.load(open(path))
    line = dict(call, policies=call["policies"]["staticPolicies"])
    return json.loads(run_node(os.path.join(ORACLE_DIR, "oracle.js"), stdin=json.dumps(line) + "\n"))


def main():
    if len(sys.argv) != 2:
        print("usage: python_bench.py BUILD_DIR", file=sys.stderr)
        return 2
    exe = os.path.join(sys.argv[1], "cedar-bench")
    if not os.access(exe, os.X_OK):
        print("no %s: build the cedar-bench target first" % exe, file=sys.stderr)
        return 2
    if not shutil.which("node") or not os.path.isdir(os.path.join(MODULES, "@cedar-policy", "cedar-wasm")):
        print("node or @cedar-policy/cedar-wasm not available (npm install in tests/cedar_oracle)", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as data:
        # cedar-bench writes the inputs (and times the C++ request function on them).
        cpp = subprocess.run([exe, data], capture_output=True, text=True, check=True,
                             env=dict(os.environ, CEDAR_BENCH_NO_ENGINE="1")).stdout
        rows, agree = [], True
        for name in ("small", "large"):
            text = open(os.path.join(data, name + ".json")).read()
            wasm_path = os.path.join(data, name + ".wasm.json")
            ref = reference_answer(wasm_path)
            py_us, ours = time_python(text)
            got = {"decision": ours["decision"], "reason": sorted(ours["determining_policies"])}
            want = {"decision": ref.get("decision"), "reason": ref.get("reason")}
            if got != want:
                agree = False
                print("%s: results differ\n  ours:      %s\n  cedar-wasm: %s" % (name, got, ref))
            wasm_us = time_wasm(wasm_path)
            m = re.search(r"request function, %s .*?: ([0-9.]+) us/call" % name, cpp)
            rows.append((name, len(text), float(m.group(1)) if m else float("nan"), py_us, wasm_us, got))

    print("%-6s %9s %16s %16s %16s %9s" % ("input", "bytes", "C++ fn us/call", "Python us/call", "wasm us/call",
                                            "ratio"))
    for name, size, cpp_us, py_us, wasm_us, got in rows:
        print("%-6s %9d %16.1f %16.1f %16.1f %8.1fx   %s %s" % (name, size, cpp_us, py_us, wasm_us, wasm_us / py_us,
                                                               got["decision"], ",".join(got["reason"])))
    worst = min(r[4] / r[3] for r in rows)
    print("cedar_authorize is %.1fx faster per call than cedar-wasm at worst (target: 10x)%s" % (
        worst, "" if agree else "; RESULTS DIFFER"))
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
