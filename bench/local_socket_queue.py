"""What a queued line costs the local socket: one client that never reads,
broadcasts of lines of several sizes, and the growth of the process's
resident memory per queued line, above the line's own size.

    PYTHONPATH=python python3 bench/local_socket_queue.py [--quick]
"""

import argparse
import asyncio
import gc
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_socket import KestrelServer, rss_kib, Counter, kestrel  # noqa: E402

# (line size in bytes, lines queued); the lines sum to 5 to 50 MB.
SIZES = [(100, 50000), (1024, 50000), (10240, 5000)]


def line_of(size):
    """A JSON line of exactly size bytes, its newline excluded."""
    head = json.dumps({"type": "event", "payload": {"blob": ""}})
    return head.replace('""', '"' + "x" * (size - len(head)) + '"')


async def queued_cost(engine_id, size, count):
    server = KestrelServer(engine_id)
    path = await server.start(Counter(1).callback)
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    client.connect(path)
    await asyncio.sleep(0.3)
    text = line_of(size)
    gc.collect()
    before = rss_kib()
    for _ in range(count):
        await server.broadcast(text)
    await asyncio.sleep(0.5)
    grown = (rss_kib() - before) * 1024
    client.close()
    await server.stop()
    return grown / count


async def one(size, count):
    kestrel.capture_event_loop()
    os.environ["TMPDIR"] = tempfile.mkdtemp(prefix="kq-", dir="/tmp")
    print(await queued_cost(f"q{size}", size, count))


def main(quick):
    # Each size in a process of its own, so no run reuses memory an earlier
    # one freed.
    print("line bytes   lines  resident bytes per queued line  above the line and its newline")
    for size, count in SIZES:
        count = count // 5 if quick else count
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", str(size), str(count)],
                             check=True, capture_output=True, text=True, timeout=300).stdout
        per_line = float(out.split()[-1])
        print(f"{size:>10}  {count:>6}  {per_line:>30,.0f}  {per_line - size - 1:>30,.0f}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--one", nargs=2, type=int, metavar=("SIZE", "COUNT"))
    args = ap.parse_args()
    if args.one:
        asyncio.run(one(*args.one))
    else:
        main(args.quick)
