"""Local-socket benchmark: the Kestrel driver against a pure-asyncio server
speaking the same protocol, and against the floor of Python's own work per
inbound envelope. Prints rates and ratios.

    PYTHONPATH=python python3 bench/local_socket.py [--quick] [--calls-only]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "local_socket_client.py")
LINE_1K = json.dumps({"type": "event", "topic": None, "payload": {"blob": "x" * 960}})

from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def spawn(*args):
    return subprocess.Popen([sys.executable, CLIENT, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


class Counter:
    def __init__(self, target):
        self.target, self.n, self.first, self.last = target, 0, None, None
        self.done = asyncio.Event()

    async def callback(self, envelope, source):
        self.hit()

    def hit(self):
        now = time.perf_counter()
        if self.first is None:
            self.first = now
        self.n += 1
        if self.n == self.target:
            self.last = now
            self.done.set()

    def rate(self):
        return self.n / (self.last - self.first) if self.last and self.last > self.first else float("nan")


# --- servers ---------------------------------------------------------------------

class KestrelServer:
    def __init__(self, engine_id):
        self.engine_id = engine_id

    async def start(self, callback):
        self.manager = kestrel.KestrelIPCManager()
        self.manager.set_on_message_callback(callback)
        self.manager.add_local_socket("bench", self.engine_id)
        assert await self.manager.start_all() == []
        return kestrel.local_socket_path(self.engine_id)

    async def broadcast(self, text):
        await self.manager.broadcast(text, None)

    async def stop(self):
        await self.manager.stop_all()
        await asyncio.sleep(0.1)


class AsyncioServer:
    """The same line protocol in pure asyncio."""

    def __init__(self, path):
        self.path, self.clients = path, {}

    async def start(self, callback):
        async def handle(reader, writer):
            cid = f"unix-{id(writer)}"
            self.clients[cid] = writer
            try:
                while line := await reader.readline():
                    line = line.strip()
                    if not line:
                        continue
                    value = json.loads(line)
                    if isinstance(value, dict):
                        if value.get("type") in ("subscribe", "unsubscribe") and isinstance(value.get("topic"), str):
                            continue
                        value["_client_id"] = cid
                    await callback(value, "bench")
            finally:
                self.clients.pop(cid, None)

        self.server = await asyncio.start_unix_server(handle, self.path, limit=1 << 24)
        return self.path

    async def broadcast(self, text):
        data = (text + "\n").encode()
        for w in list(self.clients.values()):
            w.write(data)
        await asyncio.gather(*(w.drain() for w in list(self.clients.values())))

    async def stop(self):
        self.server.close()
        for w in self.clients.values():
            w.close()
        await asyncio.sleep(0.1)


# --- measurements ----------------------------------------------------------------

async def inbound(server, clients, per_client):
    counter = Counter(clients * per_client)
    path = await server.start(counter.callback)
    procs = [spawn("send", path, per_client) for _ in range(clients)]
    await asyncio.wait_for(counter.done.wait(), 300)
    for p in procs:
        p.stdin.close()
        p.wait()
    await server.stop()
    return counter.rate()


async def floor(total):
    """Python's own work per envelope, from a thread, measured alone."""
    counter = Counter(total)
    text = '{"type":"event","topic":"bench","payload":{"n":1,"text":"hello world"},"_client_id":"unix-x"}'

    async def run():
        loop = asyncio.get_running_loop()

        def feed():
            loads, run_threadsafe, cb = json.loads, asyncio.run_coroutine_threadsafe, counter.callback
            for _ in range(total):
                run_threadsafe(cb(loads(text), "bench"), loop)

        t = threading.Thread(target=feed)
        t.start()
        await counter.done.wait()
        t.join()

    await run()
    return counter.rate()


async def broadcast(server, clients, count):
    path = await server.start(Counter(1).callback)
    procs = [spawn("recv", path, count) for _ in range(clients)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    await asyncio.sleep(0.3)
    start = time.perf_counter()
    for _ in range(count):
        await server.broadcast(LINE_1K)
    loop = asyncio.get_running_loop()
    for p in procs:
        line = await loop.run_in_executor(None, p.stdout.readline)
        assert line.strip() == "done", line
    elapsed = time.perf_counter() - start
    for p in procs:
        p.stdin.close()
        p.wait()
    await server.stop()
    return count / elapsed


async def awaited_calls(engine_id, count, rounds):
    """Per awaited call, in microseconds: broadcast and publish_to on a local
    socket with no client, against await asyncio.sleep(0), taking turns."""
    manager = kestrel.KestrelIPCManager()
    manager.add_local_socket("noop", engine_id)
    assert await manager.start_all() == []
    calls = {
        "broadcast": lambda: manager.broadcast('{"a":1}', None),
        "publish_to": lambda: manager.publish_to('{"a":1}', None, "noop"),
        "sleep(0)": lambda: asyncio.sleep(0),
    }
    best = {name: float("inf") for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            start = time.perf_counter()
            for _ in range(count):
                await call()
            best[name] = min(best[name], (time.perf_counter() - start) / count * 1e6)
    await manager.stop_all()
    return best


async def idle_memory(engine_id, clients):
    base = rss_kib()
    server = KestrelServer(engine_id)
    path = await server.start(Counter(1).callback)
    procs = [spawn("idle", path) for _ in range(clients)]
    for p in procs:
        p.stdout.readline()
    await asyncio.sleep(0.5)
    grown = rss_kib() - base
    for p in procs:
        p.stdin.close()
        p.wait()
    await server.stop()
    return grown / 1024


async def main(quick, calls_only):
    kestrel.capture_event_loop()
    tmp = tempfile.mkdtemp(prefix="kb-", dir="/tmp")
    os.environ["TMPDIR"] = tmp
    per = 20000 if quick else 100000
    bcount = 500 if quick else 3000
    calls = await awaited_calls("noop", 2000 if quick else 20000, 5)
    print("awaited call, no client (best of 5 rounds): " + ", ".join(f"{n} {us:.1f} us" for n, us in calls.items())
          + f"; broadcast/sleep(0) {calls['broadcast'] / calls['sleep(0)']:.2f} (target <= 2)")
    if calls_only:
        return
    mem = await idle_memory("mem", 100)
    print(f"memory with 100 idle clients: {mem:.1f} MB above the interpreter (target < 20)")
    floor_rate = await floor(per * 2)
    print(f"floor (json.loads + callback + run_coroutine_threadsafe): {floor_rate:,.0f} envelopes/s")
    for clients in (1, 8):
        k = await inbound(KestrelServer(f"in{clients}"), clients, per // clients * (1 if clients == 1 else 2))
        a = await inbound(AsyncioServer(os.path.join(tmp, f"a{clients}.sock")), clients,
                          per // clients * (1 if clients == 1 else 2))
        print(f"inbound, {clients} client(s): kestrel {k:,.0f}/s, asyncio {a:,.0f}/s; "
              f"kestrel/floor {k / floor_rate:.2f} (target >= 0.8), kestrel/asyncio {k / a:.2f}")
    for clients in (1, 100):
        n = bcount if clients == 100 else bcount * 10
        k = await broadcast(KestrelServer(f"b{clients}"), clients, n)
        a = await broadcast(AsyncioServer(os.path.join(tmp, f"b{clients}.sock")), clients, n)
        print(f"broadcast 1 KB to {clients} client(s): kestrel {k:,.0f} broadcasts/s, asyncio {a:,.0f}/s; "
              f"kestrel/asyncio {k / a:.2f}" + (" (target >= 5)" if clients == 100 else ""))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--calls-only", action="store_true", help="only the awaited-call figures")
    args = ap.parse_args()
    asyncio.run(main(args.quick, args.calls_only))
