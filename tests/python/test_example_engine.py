"""examples/engine.py as a user runs it: a driver that fails to start ends it
with status 1 and leaves no socket file; a malformed --peer is a usage error."""

import os
import socket
import subprocess
import sys

import pytest

from conftest import ROOT

ENGINE = os.path.join(ROOT, "examples", "engine.py")


def run_engine(*args, tmpdir):
    env = dict(os.environ, TMPDIR=tmpdir,
               PYTHONPATH=os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python")))
    return subprocess.run([sys.executable, ENGINE, *args], env=env, capture_output=True, text=True, timeout=60)


def test_failed_start_exits_1_and_removes_the_socket(lib, tmp_socket_dir, engine_id):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = run_engine(engine_id, "--http-port", str(port), "--ws-port", str(port), tmpdir=tmp_socket_dir)
    assert r.returncode == 1, r.stdout + r.stderr
    failed = [line for line in r.stderr.splitlines() if "failed to start" in line]
    assert len(failed) == 2 and "driver http" in failed[0] + failed[1] and "driver ws" in failed[0] + failed[1], r.stderr
    assert not os.path.exists(lib.local_socket_path(engine_id))
    assert "local socket:" not in r.stdout


@pytest.mark.parametrize("peer", ["127.0.0.1", "127.0.0.1:", ":8766", "127.0.0.1:http", "127.0.0.1:70000", "[::1]"])
def test_malformed_peer_is_a_usage_error(tmp_socket_dir, engine_id, peer):
    r = run_engine(engine_id, "--peer", peer, tmpdir=tmp_socket_dir)
    assert r.returncode == 2, r.stdout + r.stderr
    assert "usage:" in r.stderr and f"expected HOST:PORT, got {peer!r}" in r.stderr
    assert "Traceback" not in r.stderr
