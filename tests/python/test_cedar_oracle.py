"""Differential check of the module's Cedar functions against the reference
engine (cedar-wasm under Node): the same random requests and policy texts as
tests/cedar_oracle/run_oracle.py, but through cedar_authorize and
cedar_validate. Skips when node or the npm package is missing.

CEDAR_ORACLE_COUNT sets the number of random requests per seed."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

ORACLE_DIR = os.path.join(ROOT, "tests", "cedar_oracle")
MODULES = os.path.join(ORACLE_DIR, "node_modules")
NODE = shutil.which("node")

pytestmark = [
    pytest.mark.real_peer("the reference Cedar"),
    pytest.mark.skipif(not NODE or not os.path.isdir(os.path.join(MODULES, "@cedar-policy", "cedar-wasm")),
                       reason="node or @cedar-policy/cedar-wasm not available (npm ci in tests/cedar_oracle)"),
]

sys.path.insert(0, ORACLE_DIR)
import gen  # noqa: E402

COUNT = int(os.environ.get("CEDAR_ORACLE_COUNT", "500"))


def reference(lines):
    """One answer of oracle.js per input line."""
    out = subprocess.run([NODE, os.path.join(ORACLE_DIR, "oracle.js")],
                         input="".join(json.dumps(x) + "\n" for x in lines), capture_output=True, text=True,
                         check=True, timeout=300, env=dict(os.environ, NODE_PATH=MODULES)).stdout.splitlines()
    assert len(out) == len(lines)
    return [json.loads(x) for x in out]


def ours(lib, case):
    """Our answer in the reference's shape, or "failure" for a ValueError."""
    try:
        res = json.loads(lib.cedar_authorize(json.dumps(case)))
    except ValueError:
        return "failure"
    assert [d["id"] for d in res["determining"]] == res["determining_policies"]
    # Each evaluation error names its policy between the first pair of backquotes.
    return {"decision": res["decision"], "reason": sorted(res["determining_policies"]),
            "errors": sorted(e.split("`")[1] for e in res["errors"])}


def report(mismatches, total, what):
    lines = ["%d of %d %s disagree with the reference; first ones:" % (len(mismatches), total, what)]
    lines += mismatches[:10]
    return "\n".join(lines)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_authorize_agrees_with_reference(lib, seed):
    cases = gen.cases(COUNT, seed)
    theirs = reference([gen.to_wasm(c) for c in cases])
    mismatches = []
    decided = 0
    for c, t in zip(cases, theirs):
        o = ours(lib, c)
        expected = "failure" if "failure" in t else t
        decided += expected != "failure"
        if o != expected:
            mismatches.append("policies %s\n  ours:   %s\n  theirs: %s" % (
                json.dumps([p["cedar"] for p in c["policies"]]), o, t))
    assert not mismatches, report(mismatches, len(cases), "requests")
    assert decided > len(cases) // 2  # most requests must get a decision, not an input error


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_validate_accepts_what_reference_parses(lib, seed):
    texts = gen.syntax_cases(COUNT * 2, seed)
    theirs = reference([{"parse": t} for t in texts])
    mismatches = []
    for text, t in zip(texts, theirs):
        err = lib.cedar_validate(text)
        if (err == "") != t["ok"]:
            mismatches.append("%s\n  ours: %r\n  reference accepts: %s" % (text, err[:200], t["ok"]))
        # The schema function reports the same parse error before reading the schema.
        assert err == "" or lib.cedar_validate_with_schema(text, "not a schema") == err
    assert not mismatches, report(mismatches, len(texts), "policy texts")
