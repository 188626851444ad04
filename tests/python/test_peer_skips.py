"""With KESTREL_REQUIRE_PEERS set (scripts/test.sh sets it), a test marked as
needing a real peer fails when it skips; other skips stay skips."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import ROOT

CASES = '''
import pytest

@pytest.mark.real_peer("curl")
def test_skip_at_run_time():
    pytest.skip("curl is not installed")

@pytest.mark.real_peer("headless Chromium")
@pytest.mark.skipif(True, reason="chromium is not installed")
def test_skipif():
    pass

@pytest.mark.real_peer("curl")
def test_peer_present():
    pass

@pytest.mark.skipif(True, reason="not about a peer")
def test_unmarked_skip():
    pass
'''


def outcomes(tmp_path, require):
    """{test name: passed|skipped|failed|error} of CASES run under the suite's conftest."""
    (tmp_path / "test_cases.py").write_text(CASES)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "tests", "python"),
                                                       os.environ.get("PYTHONPATH", "")]))
    env.pop("KESTREL_REQUIRE_PEERS", None)
    env.update(require)
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider",
                    "--rootdir", str(tmp_path), "--junitxml", str(tmp_path / "out.xml"), "test_cases.py"],
                   cwd=tmp_path, env=env, capture_output=True, timeout=120)
    found = {}
    for case in ET.parse(tmp_path / "out.xml").iter("testcase"):
        kinds = [c.tag for c in case if c.tag in ("skipped", "failure", "error")]
        found[case.get("name")] = {"skipped": "skipped", "failure": "failed", "error": "error"}[kinds[0]] \
            if kinds else "passed"
    return found


@pytest.mark.parametrize("require, expected", [
    ({}, {"test_skip_at_run_time": "skipped", "test_skipif": "skipped"}),
    ({"KESTREL_REQUIRE_PEERS": "1"}, {"test_skip_at_run_time": "failed", "test_skipif": "error"}),
])
def test_skips_of_real_peer_tests(tmp_path, require, expected):
    assert outcomes(tmp_path, require) == {**expected, "test_peer_present": "passed", "test_unmarked_skip": "skipped"}
