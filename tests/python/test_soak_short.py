"""A short soak: the harness of bench/soak scaled down (about a hundred local
clients, thirty WebSocket clients, HTTP load, cut connections, stalled
readers, killed peers and flapping drivers at once, for half a minute).
Fails on a lost or misordered envelope, a crash, a hang or memory growth
beyond the stalled readers' queues."""

import json
import os
import subprocess
import sys

from conftest import ROOT

SANITIZED = bool(os.environ.get("KESTREL_SANITIZED"))
SECONDS = 20 if SANITIZED else 30


def test_short_soak(tmp_path):
    out = tmp_path / "soak.json"
    cmd = [sys.executable, os.path.join(ROOT, "bench", "soak", "run.py"), "--scale", "short",
           "--seconds", str(SECONDS), "--grace", "150", "--json", str(out)]
    if SANITIZED:  # the sanitizer's quarantine keeps freed memory resident
        cmd.append("--no-memory-bound")
    # The harness has its own watchdog; this outer limit only catches the
    # harness itself wedging.
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SECONDS + 240)
    assert out.exists(), proc.stdout.decode(errors="replace")[-4000:]
    result = json.loads(out.read_text())
    assert result["ok"], json.dumps({k: result.get(k) for k in ("faults", "phase", "stderr_tail")}, indent=1)
    assert proc.returncode == 0

    # The load really ran: every kind of client got envelopes through, and
    # every disruption happened.
    assert result["healthy_clients"] >= 134
    assert result["sent_per_client"]["min"] > 0 and result["received_per_client"]["min"] > 0
    assert result["broadcasts"]["A"] > 100 and result["broadcasts"]["B"] > 100
    assert result["kills"]["victims"] > 0 and result["kills"]["peer_engine"] > 0
    assert result["flap_rounds"] > 0
    flapper = result["disruptors"]["flapper clients"]
    # Clients reconnect after every restart: more connections than rounds
    # means the restarted drivers served again.
    assert flapper["connects"] > result["flap_rounds"] and flapper["posts"] > 0, flapper
    cuts = result["disruptors"]["cutter clients"]["cuts"]
    assert all(n > 0 for n in cuts.values()), cuts
    assert result["disruptors"]["staller clients"]["held"] == 6
    assert result["exits"] == {"engine A": 0, "engine B": 0}
