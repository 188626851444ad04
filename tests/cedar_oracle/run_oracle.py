#!/usr/bin/env python3
"""Differential test: our engine against the reference Cedar engine (cedar-wasm
under Node) on random policies and requests. Decisions, determining policies
and erroring policies must agree. Skips (exit 77) when node or the npm package
is missing, and fails then instead when KESTREL_REQUIRE_PEERS is set."""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen  # noqa: E402

SKIP = 77  # the test's SKIP_RETURN_CODE


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True, help="path of cedar-eval-json")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--modules", default=os.path.join(HERE, "node_modules"))
    args = ap.parse_args()

    node = shutil.which("node")
    if not node or not os.path.isdir(os.path.join(args.modules, "@cedar-policy", "cedar-wasm")):
        missing = "node or @cedar-policy/cedar-wasm not available (npm ci in tests/cedar_oracle)"
        if os.environ.get("KESTREL_REQUIRE_PEERS"):
            print(f"FAIL: {missing}, and KESTREL_REQUIRE_PEERS is set")
            return 1
        print(f"SKIP: {missing}")
        return SKIP

    cs = gen.cases(args.count, args.seed)
    ours = subprocess.run([args.engine, "--lines"], input="".join(json.dumps(c) + "\n" for c in cs),
                          capture_output=True, text=True, check=True).stdout.splitlines()
    env = dict(os.environ, NODE_PATH=args.modules)
    theirs = subprocess.run([node, os.path.join(HERE, "oracle.js")],
                            input="".join(json.dumps(gen.to_wasm(c)) + "\n" for c in cs),
                            capture_output=True, text=True, check=True, env=env).stdout.splitlines()
    assert len(ours) == len(cs) and len(theirs) == len(cs), (len(ours), len(theirs), len(cs))

    failed = 0
    for i, (c, o, t) in enumerate(zip(cs, ours, theirs)):
        t = json.loads(t)
        if o.startswith("error: "):
            ok = "failure" in t
            got = o
        else:
            o = json.loads(o)
            got = {"decision": o["decision"], "reason": sorted(o["determining_policies"]),
                   "errors": sorted(e.split("`")[1] for e in o["errors"])}
            ok = got == t
        if not ok:
            failed += 1
            if failed <= 20:
                print("MISMATCH case %d\n  policies: %s\n  ours:   %s\n  theirs: %s" % (
                    i, json.dumps([p["cedar"] for p in c["policies"]]), got, t))
    print("requests: %d passed, %d failed" % (len(cs) - failed, failed))

    # Syntax: mutated policy texts must be accepted or rejected alike.
    texts = gen.syntax_cases(args.count * 3, args.seed)
    ours = subprocess.run([args.engine, "--lines"],
                          input="".join(json.dumps({"policies": [{"id": "p", "cedar": t}]}) + "\n" for t in texts),
                          capture_output=True, text=True, check=True).stdout.splitlines()
    theirs = subprocess.run([node, os.path.join(HERE, "oracle.js")],
                            input="".join(json.dumps({"parse": t}) + "\n" for t in texts),
                            capture_output=True, text=True, check=True, env=env).stdout.splitlines()
    assert len(ours) == len(texts) and len(theirs) == len(texts)
    sfailed = 0
    for t, o, r in zip(texts, ours, theirs):
        ok_ours = not o.startswith("error: failed to parse")
        ok_theirs = json.loads(r)["ok"]
        if ok_ours != ok_theirs:
            sfailed += 1
            if sfailed <= 20:
                print("SYNTAX MISMATCH: %s\n  ours: %s\n  theirs accept: %s" % (t, o[:200], ok_theirs))
    print("syntax: %d passed, %d failed" % (len(texts) - sfailed, sfailed))
    return 1 if failed or sfailed else 0


if __name__ == "__main__":
    sys.exit(main())
