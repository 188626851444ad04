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
  both send the same bytes);
- ceiling: the same frames, made before the clock starts and written in one
  go: the most the server takes in. A driver figure close to it is bound by
  the server, not by the driver; the driver's own cost shows in its CPU time
  per envelope (user and system, the whole process, start-up included).

The server runs in a process of its own and times each connection from its
first to its last frame, so every figure counts the same span. The rounds
take turns, so a change in the machine's load falls on every column alike;
the ratio reported is the median of the rounds' ratios.

    bench/websocket_api/run_bench.sh BUILD_DIR [--count N] [--rounds R]
"""

import argparse
import asyncio
import base64
import json
import os
import statistics
import struct
import subprocess
import sys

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
    """The elapsed time and the harness's CPU seconds."""
    proc = subprocess.Popen([harness, server.url(count), str(count)], stdout=subprocess.DEVNULL)
    try:
        elapsed = await server.elapsed()
    finally:
        proc.kill()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = -9
    return elapsed, usage.ru_utime + usage.ru_stime


def masked_frame(text):
    data = text.encode()
    key = os.urandom(4)
    n = len(data)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
                            if n < 65536 else bytes([0x80 | 127]) + struct.pack(">Q", n))
    mask = (key * (n // 4 + 1))[:n]
    return head + key + (int.from_bytes(data, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")


async def ceiling(server, envelopes):
    frames = b"".join(masked_frame(publish_frame(e, "bench")) for e in envelopes)
    reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
    key = base64.b64encode(os.urandom(16)).decode()
    path = server.url(len(envelopes)).split(str(server.port), 1)[1]
    writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    await reader.readuntil(b"\r\n\r\n")
    waiting = asyncio.ensure_future(server.elapsed())
    writer.write(frames)
    await writer.drain()
    elapsed = await waiting
    writer.close()
    return elapsed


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
    parser.add_argument("--rounds", type=int, default=5)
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
            elapsed, cpu = await native_driver(args.harness, server, args.count)
            native = args.count / elapsed
            gathered = args.count / await through_publish_to(kestrel, server, envelopes, 256)
            single = len(one_by_one) / await through_publish_to(kestrel, server, one_by_one, 1)
            python = args.count / await pure_python(websockets, server, envelopes)
            most = args.count / await ceiling(server, envelopes)
            rows.append([native, gathered, single, python, most, cpu / args.count * 1e6])
        print(f"{args.count} envelopes per round ({len(envelopes[0])}-byte envelopes, "
              f"{len(publish_frame(envelopes[0], 'bench'))}-byte frames; one at a time: {len(one_by_one)}); "
              "envelopes per second, and the driver's CPU time per envelope:")
        print(f"{'round':>6} {'driver':>10} {'publish_to x256':>16} {'publish_to x1':>14} {'python':>10} "
              f"{'ceiling':>10} {'driver us':>10} {'driver/python':>14}")

        def row(label, r):
            d, g, o, p, c, us = r
            print(f"{label:>6} {d:>10,.0f} {g:>16,.0f} {o:>14,.0f} {p:>10,.0f} {c:>10,.0f} {us:>10.2f} "
                  f"{d / p:>14.2f}")

        for n, r in enumerate(rows, 1):
            row(str(n), r)
        median = [statistics.median(r[i] for r in rows) for i in range(6)]
        row("median", median)
        ratios = [r[0] / r[3] for r in rows]
        print(f"driver/python: median of the rounds {statistics.median(ratios):.2f} "
              f"(from {min(ratios):.2f} to {max(ratios):.2f}); driver/ceiling: median "
              f"{statistics.median(r[0] / r[4] for r in rows):.2f}")
        singles = [r[2] / r[3] for r in rows]
        print(f"publish_to x1/python: median of the rounds {statistics.median(singles):.2f} "
              f"(from {min(singles):.2f} to {max(singles):.2f}; target >= 1.5); load average "
              + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    finally:
        server.proc.kill()


if __name__ == "__main__":
    asyncio.run(main())
