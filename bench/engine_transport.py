"""Engine transport benchmark: envelopes published to a peer engine's
`websockets` server, the Kestrel engine transport (`publish_to`, each call
awaited before the next) against a `websockets` client sending the same
frames (each `send` awaited), side by side in one run.

    PYTHONPATH=python /usr/bin/python3 bench/engine_transport.py [--count N] [--rounds R]

The peer runs in a process of its own and times each connection from its
first envelope to its last, after the identify frame both senders send
first. The rounds take turns, so a change in the machine's load falls on
both alike; the ratio reported is the median of the rounds' ratios.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys

PEER = r"""
import asyncio, sys, time
import websockets

COUNT = int(sys.argv[1])

async def handler(ws, path=None):
    received, first = 0, None
    try:
        async for message in ws:
            if received == 0 and first is None and '"identify"' in message:
                continue
            if first is None:
                first = time.perf_counter()
            received += 1
            if received == COUNT:
                print(time.perf_counter() - first, flush=True)
    except websockets.ConnectionClosed:
        pass

async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None, ping_interval=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()

asyncio.run(main())
"""

IDENTIFY = json.dumps({"type": "identify", "payload": {"engine_id": "bench-a"}})


def envelope(i):
    return json.dumps({"type": "event", "topic": "bench", "payload": {"seq": i, "engine": "bench-a",
                                                                      "values": [1.5, 2.5, 3.5]}})


class Peer:
    def __init__(self, count):
        self.proc = subprocess.Popen([sys.executable, "-c", PEER, str(count)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    async def elapsed(self):
        return float(await asyncio.to_thread(self.proc.stdout.readline))


async def through_publish_to(kestrel, peer, envelopes, round_no):
    manager = kestrel.KestrelIPCManager()
    name = f"peer{round_no}"
    await manager.connect_engine_transport(name, "127.0.0.1", peer.port, "bench-b", IDENTIFY)
    waiting = asyncio.ensure_future(peer.elapsed())
    for e in envelopes:
        await manager.publish_to(e, None, name)
    elapsed = await asyncio.wait_for(waiting, 120)
    await manager.stop_all()
    return elapsed


async def pure_python(websockets, peer, envelopes):
    async with websockets.connect(f"ws://127.0.0.1:{peer.port}/", max_size=None, compression=None,
                                  ping_interval=None) as ws:
        await ws.send(IDENTIFY)
        waiting = asyncio.ensure_future(peer.elapsed())
        for e in envelopes:
            await ws.send(e)
        return await asyncio.wait_for(waiting, 120)


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    from quillmar_app._kestrel import _kestrel_lib as kestrel
    import websockets

    kestrel.capture_event_loop()
    peer = Peer(args.count)
    try:
        envelopes = [envelope(i) for i in range(args.count)]
        rows = []
        print(f"{args.count} envelopes per round ({len(envelopes[0])} bytes), each awaited; envelopes per second")
        print(f"{'round':>6} {'publish_to':>12} {'websockets':>12} {'ratio':>7}  load average")
        for n in range(args.rounds):
            k = args.count / await through_publish_to(kestrel, peer, envelopes, n)
            p = args.count / await pure_python(websockets, peer, envelopes)
            rows.append((k, p))
            print(f"{n + 1:>6} {k:>12,.0f} {p:>12,.0f} {k / p:>7.2f}  {load()}")
        ratios = [k / p for k, p in rows]
        print(f"{'median':>6} {statistics.median(k for k, _ in rows):>12,.0f} "
              f"{statistics.median(p for _, p in rows):>12,.0f} {statistics.median(ratios):>7.2f}  "
              f"(target >= 1.5; from {min(ratios):.2f} to {max(ratios):.2f})")
    finally:
        peer.proc.kill()


if __name__ == "__main__":
    asyncio.run(main())
