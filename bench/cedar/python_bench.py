#!/usr/bin/env python3
"""cedar_authorize from Python against the reference engine's isAuthorized
(cedar-wasm under Node) on the same inputs, side by side (not a test).

    python_bench.py BUILD_DIR [ROUNDS]

The inputs come from cedar-bench (built in BUILD_DIR): a small policy set, and
1000 policies with 1000 entities. Each call gets the request as JSON text:
  small, large          the same request again and again;
  small new, large new  every call with a policy text never seen before (an
                        annotation with a fresh number in front of the first
                        policy), so nothing parsed before can be reused;
and the engine alone (cedar-bench --engine: 1000 policies parsed once).
The decisions and determining policies of both are checked to agree first.
Over ROUNDS rounds (default 5) the two sides take turns on every case; the
table shows the median of the rounds and their spread. Needs `npm ci` in
tests/cedar_oracle.
"""
import json
import os
import re
import shutil
import statistics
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

# (case, input, mode, seconds per measurement, most calls per measurement, target ratio)
CASES = [
    ("small", "small", "same", 0.3, 200000, 100),
    ("large", "large", "same", 0.6, 2000, 50),
    ("small new", "small", "new", 0.3, 200000, None),
    ("large new", "large", "new", 0.6, 2000, None),
]
ENGINE_TARGET_US = 2.0


class Fresh:
    """Request texts whose first policy carries a number never used before."""

    def __init__(self, text):
        at = text.index('"cedar":"') + len('"cedar":"')
        self.head, self.tail, self.n = text[:at], text[at:], 0

    def __call__(self):
        self.n += 1
        return self.head + '@nonce(\\"%d\\") ' % self.n + self.tail


def time_python(call, seconds, max_calls):
    """Mean microseconds per cedar_authorize call; call() gives each request text."""
    fn = kestrel.cedar_authorize
    fn(call())
    calls, t0 = 0, time.perf_counter()
    while True:
        fn(call())
        calls += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds or calls >= max_calls:
            return elapsed * 1e6 / calls


class Wasm:
    """One Node process running wasm_bench.js, a measurement per request."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "wasm_bench.js")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=MODULES))

    def measure(self, path, mode, seconds, max_calls):
        self.proc.stdin.write(json.dumps({"file": path, "mode": mode, "seconds": seconds,
                                          "max_calls": max_calls}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("wasm_bench.js ended")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def reference_answer(path):
    """The reference's decision and determining policies, via the oracle driver."""
    call = json.load(open(path))
    line = dict(call, policies=call["policies"]["staticPolicies"])
    out = subprocess.run(["node", os.path.join(ORACLE_DIR, "oracle.js")], input=json.dumps(line) + "\n",
                         capture_output=True, text=True, check=True, env=dict(os.environ, NODE_PATH=MODULES)).stdout
    return json.loads(out)


def engine_alone(exe):
    out = subprocess.run([exe, "--engine"], capture_output=True, text=True, check=True).stdout
    m = re.search(r"([0-9.]+) us/request", out)
    if not m:
        raise RuntimeError("unexpected cedar-bench output: " + out)
    return float(m.group(1))


def spread(values):
    return "%.1f..%.1f" % (min(values), max(values))


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: python_bench.py BUILD_DIR [ROUNDS]", file=sys.stderr)
        return 2
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    exe = os.path.join(sys.argv[1], "cedar-bench")
    if not os.access(exe, os.X_OK):
        print("no %s: build the cedar-bench target first" % exe, file=sys.stderr)
        return 2
    if not shutil.which("node") or not os.path.isdir(os.path.join(MODULES, "@cedar-policy", "cedar-wasm")):
        print("node or @cedar-policy/cedar-wasm not available (npm ci in tests/cedar_oracle)", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as data:
        subprocess.run([exe, "--inputs", data], check=True)
        texts, agree = {}, True
        for name in ("small", "large"):
            texts[name] = open(os.path.join(data, name + ".json")).read()
            ref = reference_answer(os.path.join(data, name + ".wasm.json"))
            ours = json.loads(kestrel.cedar_authorize(texts[name]))
            got = {"decision": ours["decision"], "reason": sorted(ours["determining_policies"])}
            want = {"decision": ref.get("decision"), "reason": ref.get("reason")}
            if got != want:
                agree = False
                print("%s: results differ\n  ours:       %s\n  cedar-wasm: %s" % (name, got, ref))
            print("%-6s %7d bytes: %s %s" % (name, len(texts[name]), got["decision"], ",".join(got["reason"])))

        wasm = Wasm()
        ours = {c[0]: [] for c in CASES}
        theirs = {c[0]: [] for c in CASES}
        engine = []
        fresh = {name: Fresh(text) for name, text in texts.items()}
        try:
            for r in range(rounds):
                for case, name, mode, seconds, max_calls, _ in CASES:
                    text = texts[name]
                    call = fresh[name] if mode == "new" else (lambda text=text: text)
                    ours[case].append(time_python(call, seconds, max_calls))
                    theirs[case].append(wasm.measure(os.path.join(data, name + ".wasm.json"), mode, seconds,
                                                     max_calls)["us"])
                engine.append(engine_alone(exe))
                print("round %d/%d done" % (r + 1, rounds), file=sys.stderr)
        finally:
            wasm.close()

    print("\n%d rounds, medians (spread over the rounds in brackets), microseconds per call" % rounds)
    print("%-10s %30s %34s %9s  %s" % ("case", "cedar_authorize", "cedar-wasm isAuthorized", "ratio", "target"))
    ok = agree
    for case, _, _, _, _, target in CASES:
        a, b = statistics.median(ours[case]), statistics.median(theirs[case])
        ratio = b / a
        verdict = ""
        if target:
            verdict = ">=%dx %s" % (target, "ok" if ratio >= target else "MISSED")
        print("%-10s %10.1f [%17s] %12.1f [%19s] %8.1fx  %s" % (case, a, spread(ours[case]), b, spread(theirs[case]),
                                                            ratio, verdict))
    e = statistics.median(engine)
    print("engine alone, 1000 policies: %.2f us/request [%s] (target <%.1f us: %s)" % (
        e, spread(engine), ENGINE_TARGET_US, "ok" if e < ENGINE_TARGET_US else "MISSED"))
    if not agree:
        print("RESULTS DIFFER")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
