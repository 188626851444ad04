"""Direct WebSocket benchmark: the Kestrel server against a `websockets`
library server doing the same work from Python, side by side in one run,
with every client in a process of its own.

    PYTHONPATH=python python3 bench/websocket_direct.py [--quick] [--rounds 3]

With several rounds the two servers take turns at the fan-out and the
summary gives the range of each figure: on a shared machine one round says
little.
"""

import argparse
import asyncio
import json
import logging
import os
import socket
import statistics
import subprocess
import sys
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "websocket_direct_client.py")
ENVELOPE_1K = json.dumps({"type": "event", "topic": None, "payload": {"blob": "x" * 960}})

from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawn(*args):
    return subprocess.Popen([sys.executable, CLIENT, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


class Counter:
    def __init__(self, target):
        self.target, self.n, self.first, self.last = target, 0, None, None
        self.done = asyncio.Event()

    async def callback(self, envelope, source):
        now = time.perf_counter()
        if self.first is None:
            self.first = now
        self.n += 1
        if self.n == self.target:
            self.last = now
            self.done.set()

    def rate(self):
        return self.n / (self.last - self.first) if self.last and self.last > self.first else float("nan")


class KestrelServer:
    async def start(self, callback):
        self.port = free_port()
        self.manager = kestrel.KestrelIPCManager()
        self.manager.set_on_message_callback(callback)
        self.manager.add_websocket_direct("bench", "127.0.0.1", self.port)
        assert await self.manager.start_all() == []
        return self.port

    async def broadcast(self, text):
        await self.manager.broadcast(text, None)

    async def publish(self, text):
        await self.manager.publish_to(text, None, "bench")

    async def stop(self):
        await self.manager.stop_all()
        await asyncio.sleep(0.2)


class PythonServer:
    """The same fan-out and hand-over with the websockets library."""

    async def start(self, callback):
        self.port = free_port()
        self.clients = set()

        async def handler(ws, path=None):
            self.clients.add(ws)
            try:
                async for message in ws:
                    await callback(json.loads(message), "bench")
            finally:
                self.clients.discard(ws)

        self.server = await websockets.serve(handler, "127.0.0.1", self.port, ping_interval=None, compression=None,
                                             max_queue=None)
        return self.port

    async def broadcast(self, text):
        websockets.broadcast(self.clients, text)
        await asyncio.sleep(0)

    async def publish(self, text):
        for ws in self.clients:
            await ws.send(text)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


async def fan_out(server, clients, count, in_flight=1, publish=False):
    port = await server.start(Counter(1).callback)
    procs = [spawn("recv", port, count) for _ in range(clients)]
    loop = asyncio.get_running_loop()
    for p in procs:
        assert (await loop.run_in_executor(None, p.stdout.readline)).strip() == "ready"
    await asyncio.sleep(0.5)
    send = server.publish if publish else server.broadcast
    start = time.perf_counter()
    if publish:
        # Each call awaited as it is, not through a task of gather's.
        for _ in range(count):
            await send(ENVELOPE_1K)
    else:
        for _ in range(count // in_flight):
            await asyncio.gather(*(send(ENVELOPE_1K) for _ in range(in_flight)))
    for p in procs:
        line = await loop.run_in_executor(None, p.stdout.readline)
        assert line.strip() == "done", line
    elapsed = time.perf_counter() - start
    for p in procs:
        p.stdin.close()
        p.wait()
    await server.stop()
    return count / elapsed


async def inbound(server, clients, per_client):
    counter = Counter(clients * per_client)
    port = await server.start(counter.callback)
    procs = [spawn("send", port, per_client) for _ in range(clients)]
    await asyncio.wait_for(counter.done.wait(), 600)
    for p in procs:
        p.stdin.close()
        p.wait()
    await server.stop()
    return counter.rate()


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


async def main(quick, rounds):
    kestrel.capture_event_loop()
    # Clients that leave at the end are no news.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    count = 512 if quick else 2048
    per = 10000 if quick else 50000
    ratios = []
    for _ in range(rounds):
        k = await fan_out(KestrelServer(), 100, count)
        p = await fan_out(PythonServer(), 100, count)
        ratios.append(k / p)
        print(f"broadcast 1 KB to 100 WebSocket clients: kestrel {k:,.0f} broadcasts/s "
              f"({k * 100:,.0f} messages/s), websockets {p:,.0f}/s; kestrel/websockets {k / p:.2f} (target >= 5); "
              f"{load()}")
    if rounds > 1:
        print(f"kestrel/websockets over {rounds} rounds: {min(ratios):.2f}-{max(ratios):.2f}")
    ones = []
    for _ in range(rounds):
        k = await fan_out(KestrelServer(), 1, count * 8)
        p1 = await fan_out(PythonServer(), 1, count * 8)
        ones.append(k / p1)
        print(f"broadcast 1 KB to one WebSocket client, each awaited: kestrel {k:,.0f}/s, websockets {p1:,.0f}/s; "
              f"kestrel/websockets {k / p1:.2f} (target >= 1.5); {load()}")
    if rounds > 1:
        print(f"one client, kestrel/websockets over {rounds} rounds: {min(ones):.2f}-{max(ones):.2f}")
    pubs = []
    for _ in range(rounds):
        k = await fan_out(KestrelServer(), 1, count * 8, publish=True)
        p1 = await fan_out(PythonServer(), 1, count * 8, publish=True)
        pubs.append(k / p1)
        print(f"publish_to one WebSocket client, each awaited: kestrel {k:,.0f}/s, websockets (send) {p1:,.0f}/s; "
              f"kestrel/websockets {k / p1:.2f} (target >= 1.5); {load()}")
    if rounds > 1:
        print(f"publish_to, kestrel/websockets over {rounds} rounds: {min(pubs):.2f}-{max(pubs):.2f} "
              f"(median {statistics.median(pubs):.2f})")
    k = await fan_out(KestrelServer(), 100, count, in_flight=8)
    print(f"the same with 8 broadcasts in flight (asyncio.gather): kestrel {k:,.0f} broadcasts/s; "
          f"kestrel/websockets {k / p:.2f}")
    k = await inbound(KestrelServer(), 8, per)
    p = await inbound(PythonServer(), 8, per)
    print(f"inbound from 8 clients into the callback: kestrel {k:,.0f} envelopes/s, websockets {p:,.0f}/s; "
          f"kestrel/websockets {k / p:.2f} (target >= 1)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    asyncio.run(main(args.quick, args.rounds))
