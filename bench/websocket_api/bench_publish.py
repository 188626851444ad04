"""Envelopes per second published to a local websockets server, side by side
in one run:

- driver: the cloud events client driver publishing from native code (the
  harness built by run_bench.sh), envelopes handed to `Driver::publish` and
  each future awaited in turn, as the manager does;
- publish_to: the same driver reached from Python through
  `KestrelIPCManager.publish_to` on the engine's loop, 256 in flight
  (asyncio.gather) and one at a time (each awaited before the next);
- python: a pure-Python websockets client that turns the same envelopes into
  the same publish frames and sends them (no compression on either side, so
  both send the same bytes).

The server runs in a process of its own and times each connection from its
first to its last frame, so every figure counts the same span.

    bench/websocket_api/run_bench.sh BUILD_DIR [--count N] [--rounds R]
"""

import argparse
import asyncio
import json
import subprocess
import sys
import time

SERVER = r"""
import asyncio, sys, time, urllib.parse
import websockets

async def handler(ws, path):
    # The frame count comes with the URL, so runs of different sizes share
    # one server.
    count = int(urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["count"][0])
    received, first = 0, None
    try:
        async for _ in ws:
            if first is None:
                first = time.perf_counter()
            received += 1
            if received == count:
                print(time.perf_counter() - first, flush=True)
    except websockets.ConnectionClosed:
        pass

async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()

asyncio.run(main())
"""


def envelope(i):
    return json.dumps({"type": "telemetry", "payload": {"seq": i, "engine": "bench", "values": [1.5, 2.5, 3.5],
                                                         "label": "sample reading"}})


def publish_frame(message_json, topic):
    """The driver's publish frame for an envelope, written in Python."""
    value = json.loads(message_json)
    event_type = value.get("type") if isinstance(value, dict) else None
    if not isinstance(event_type, str):
        event_type = "event"
    payload = value["payload"] if isinstance(value, dict) and "payload" in value else value
    return json.dumps({"type": event_type, "payload": payload, "topic": topic}, separators=(",", ":"))


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, count):
        return f"ws://127.0.0.1:{self.port}/ws/engines/events?version=v2&count={count}"

    async def elapsed(self):
        return float(await asyncio.to_thread(self.proc.stdout.readline))


async def native_driver(harness, server, count):
    proc = subprocess.Popen([harness, server.url(count), str(count)], stdout=subprocess.DEVNULL)
    try:
        return await server.elapsed()
    finally:
        proc.kill()
        proc.wait()


async def through_publish_to(kestrel, server, envelopes, in_flight):
    kestrel.capture_event_loop()
    manager = kestrel.KestrelIPCManager()
    manager.add_websocket_api("bench", [], url=server.url(len(envelopes)))
    assert await manager.start_all() == []
    waiting = asyncio.ensure_future(server.elapsed())
    if in_flight == 1:
        for e in envelopes:
            await manager.publish_to(e, "bench", "bench")
    else:
        for i in range(0, len(envelopes), in_flight):
            await asyncio.gather(*[manager.publish_to(e, "bench", "bench") for e in envelopes[i:i + in_flight]])
    elapsed = await waiting
    await manager.stop_all()
    return elapsed


async def pure_python(websockets, server, envelopes):
    async with websockets.connect(server.url(len(envelopes)), max_size=None, compression=None) as ws:
        waiting = asyncio.ensure_future(server.elapsed())
        for e in envelopes:
            await ws.send(publish_frame(e, "bench"))
        return await waiting


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    from quillmar_app._kestrel import _kestrel_lib as kestrel
    import websockets

    server = Server()
    try:
        envelopes = [envelope(i) for i in range(args.count)]
        # One at a time is slow: a fifth of the envelopes is enough to time it.
        one_by_one = envelopes[:max(1, args.count // 5)]
        rows = []
        for _ in range(args.rounds):
            native = args.count / await native_driver(args.harness, server, args.count)
            gathered = args.count / await through_publish_to(kestrel, server, envelopes, 256)
            single = len(one_by_one) / await through_publish_to(kestrel, server, one_by_one, 1)
            python = args.count / await pure_python(websockets, server, envelopes)
            rows.append([native, gathered, single, python])
        print(f"{args.count} envelopes per round ({len(envelopes[0])}-byte envelopes, "
              f"{len(publish_frame(envelopes[0], 'bench'))}-byte frames; one at a time: {len(one_by_one)}); "
              "envelopes per second:")
        print(f"{'round':>5} {'driver':>10} {'publish_to x256':>16} {'publish_to x1':>14} {'python':>10} "
              f"{'driver/python':>14}")
        for n, (d, g, o, p) in enumerate(rows, 1):
            print(f"{n:>5} {d:>10,.0f} {g:>16,.0f} {o:>14,.0f} {p:>10,.0f} {d / p:>14.2f}")
        best = [max(r[i] for r in rows) for i in range(4)]
        print(f"{'best':>5} {best[0]:>10,.0f} {best[1]:>16,.0f} {best[2]:>14,.0f} {best[3]:>10,.0f} "
              f"{best[0] / best[3]:>14.2f}")
    finally:
        server.proc.kill()


if __name__ == "__main__":
    asyncio.run(main())
