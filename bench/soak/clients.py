"""Client processes of the soak. One process serves many connections of one
kind; "stop" on stdin ends the sending, and the process then prints one JSON
report line and exits.

    clients.py CONFIG_JSON

Kinds: local, ws, http (healthy clients, every envelope counted), cutter
(disconnects mid-line and mid-frame), staller (never reads), victim (killed
with SIGKILL by the coordinator), flapper (clients of drivers that are
stopped and started).
"""

import asyncio
import http.client
import json
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import PAD, Stream, masked, raise_fd_limit, upgrade_request  # noqa: E402


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class Stopper:
    """Set when the coordinator writes "stop" (or goes away)."""

    def __init__(self, loop=None):
        self.loop = loop
        self.event = asyncio.Event() if loop else None
        self.flag = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in sys.stdin:
            if line.strip() == "stop":
                break
        self.flag.set()
        if self.loop:
            self.loop.call_soon_threadsafe(self.event.set)

    @property
    def stopped(self):
        return self.flag.is_set()


class Record(Stream):
    """What one healthy client sent, and the broadcast numbers it received."""

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.error = None
        self.done = asyncio.Event()

    def receive(self, text):
        env = json.loads(text)
        kind = env.get("type") if isinstance(env, dict) else None
        if kind == "soak_b":
            self.take(env["payload"]["seq"])
        elif kind == "soak_end":
            self.end = env["payload"]["last"]
            self.done.set()

    def report(self):
        return dict(super().report(), sent=self.sent, error=self.error)


def envelope(name, k, pad=""):
    payload = {"c": name, "n": k}
    if pad:
        payload["pad"] = pad
    return compact({"type": "soak", "payload": payload})


def hello(name):
    return compact({"type": "soak_hello", "payload": {"c": name}})


async def retry_connect(opener, seconds=20.0):
    """The first connect of a thousand clients may meet a full backlog."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return await opener()
        except OSError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1 + random.random() * 0.2)


async def sending(stopper, hz, send, record):
    await asyncio.sleep(random.random() / hz)
    while not stopper.stopped:
        k = record.sent + 1
        await send(k)
        record.sent = k
        await asyncio.sleep((0.5 + random.random()) / hz)


# --- healthy clients ---------------------------------------------------------

async def local_client(cfg, name, record, stopper):
    r, w = await retry_connect(lambda: asyncio.open_unix_connection(cfg["path"], limit=1 << 24))

    async def read():
        while line := await r.readline():
            record.receive(line)

    reader = asyncio.ensure_future(read())
    w.write((hello(name) + "\n").encode())

    async def send(k):
        w.write((envelope(name, k) + "\n").encode())
        await w.drain()

    await sending(stopper, cfg["hz"], send, record)
    await asyncio.wait_for(record.done.wait(), cfg["end_timeout"])
    reader.cancel()
    w.close()


async def ws_client(cfg, name, record, stopper):
    import websockets

    ws = await retry_connect(lambda: websockets.connect(f"ws://127.0.0.1:{cfg['port']}/", ping_interval=None,
                                                        max_size=None, open_timeout=60, close_timeout=2))

    async def read():
        async for message in ws:
            record.receive(message)

    reader = asyncio.ensure_future(read())
    await ws.send(hello(name))

    async def send(k):
        await ws.send(envelope(name, k))

    await sending(stopper, cfg["hz"], send, record)
    await asyncio.wait_for(record.done.wait(), cfg["end_timeout"])
    reader.cancel()
    await ws.close()


def http_client(cfg, name, record, stopper):
    """Sequential POSTs on one kept-alive connection; sent counts the 202s."""
    conn = http.client.HTTPConnection("127.0.0.1", cfg["http_port"], timeout=60)
    period = 1 / cfg["hz"]
    try:
        while not stopper.stopped:
            k = record.sent + 1
            conn.request("POST", "/events", body=envelope(name, k), headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            if response.status != 202:
                record.error = f"status {response.status} for envelope {k}"
                return
            record.sent = k
            time.sleep(period * (0.5 + random.random()))
    finally:
        conn.close()


async def healthy(cfg):
    loop = asyncio.get_running_loop()
    stopper = Stopper(loop)
    records = {name: Record() for name in cfg["names"]}

    async def guarded(name):
        try:
            if cfg["kind"] == "local":
                await local_client(cfg, name, records[name], stopper)
            elif cfg["kind"] == "ws":
                await ws_client(cfg, name, records[name], stopper)
            else:
                await asyncio.to_thread(http_client, cfg, name, records[name], stopper)
        except Exception as e:
            records[name].error = records[name].error or f"{type(e).__name__}: {e}"

    await asyncio.gather(*(guarded(n) for n in cfg["names"]))
    return {name: r.report() for name, r in records.items()}


# --- disruptive clients ----------------------------------------------------

def abrupt_close(s):
    """Close with a reset where the transport has one."""
    if s.family == socket.AF_INET:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    s.close()


def ws_open(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(upgrade_request(port))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096 if rcvbuf is None else 1)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head[:40])
    return s


def cut_once(cfg, mode, i):
    line = envelope("cut", i, PAD[: random.randint(0, 20000)]).encode()
    if mode == "local_half_line":
        s = socket.socket(socket.AF_UNIX)
        s.connect(cfg["path"])
        s.sendall(line + b"\n" + line[: random.randint(1, len(line) - 1)])
        abrupt_close(s)
    elif mode == "ws_half_frame":
        s = ws_open(cfg["port"])
        frame = masked(line)
        s.sendall(masked(line) + frame[: random.randint(1, len(frame) - 1)])
        abrupt_close(s)
    elif mode == "ws_half_handshake":
        s = socket.create_connection(("127.0.0.1", cfg["port"]))
        request = upgrade_request(cfg["port"])
        s.sendall(request[: random.randint(1, len(request) - 1)])
        abrupt_close(s)
    elif mode == "http_half_body":
        s = socket.create_connection(("127.0.0.1", cfg["http_port"]))
        s.sendall(f"POST /events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(line)}\r\n\r\n".encode() + line[: len(line) // 2])
        abrupt_close(s)


def cutter(cfg):
    stopper = Stopper()
    modes = ["local_half_line", "ws_half_frame", "ws_half_handshake", "http_half_body"]
    counts = {m: 0 for m in modes}
    errors = 0
    i = 0
    while not stopper.stopped:
        i += 1
        mode = modes[i % len(modes)]
        try:
            cut_once(cfg, mode, i)
            counts[mode] += 1
        except OSError:
            errors += 1
        time.sleep(1 / cfg["hz"])
    return {"cuts": counts, "connect_errors": errors}


def staller(cfg):
    """Connections that say hello and then never read a byte."""
    stopper = Stopper()
    held = []
    for i in range(cfg["local"]):
        s = socket.socket(socket.AF_UNIX)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(cfg["path"])
        s.sendall((hello(f"stall-local-{i}") + "\n").encode())
        held.append(s)
    for i in range(cfg["ws"]):
        s = ws_open(cfg["port"], rcvbuf=4096)
        s.sendall(masked(hello(f"stall-ws-{i}").encode()))
        held.append(s)
    print(json.dumps({"ready": len(held)}), flush=True)
    stopper.flag.wait()
    for s in held:
        abrupt_close(s)
    return {"held": len(held)}


async def victim(cfg):
    """Busy clients, killed with SIGKILL mid-stream by the coordinator."""
    import websockets

    blob = PAD[:4000]

    async def local(i):
        r, w = await asyncio.open_unix_connection(cfg["path"], limit=1 << 24)
        drain = asyncio.ensure_future(r.read(-1))
        k = 0
        while True:
            k += 1
            w.write((envelope(f"victim-local-{i}", k, blob) + "\n").encode())
            await w.drain()
            await asyncio.sleep(cfg["period"])
        drain.cancel()

    async def ws(i):
        async with websockets.connect(f"ws://127.0.0.1:{cfg['port']}/", ping_interval=None, max_size=None) as c:
            k = 0
            while True:
                k += 1
                await c.send(envelope(f"victim-ws-{i}", k, blob))
                await asyncio.sleep(cfg["period"])

    tasks = [local(i) for i in range(cfg["local"])] + [ws(i) for i in range(cfg["ws"])]
    await asyncio.gather(*tasks, return_exceptions=True)
    return {}


async def flapper(cfg):
    """Clients of the drivers that are stopped and started: they reconnect
    whenever they lose their connection and count what they get through."""
    import websockets

    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, context: None)  # readers of dropped connections
    stopper = Stopper(loop)
    counts = {"connects": 0, "sent": 0, "received": 0, "failures": 0, "posts": 0}

    async def local(i):
        while not stopper.stopped:
            try:
                r, w = await asyncio.open_unix_connection(cfg["path"], limit=1 << 24)
                counts["connects"] += 1
                reader = asyncio.ensure_future(r.read(-1))
                for k in range(50):
                    w.write((envelope(f"flap-local-{i}", k + 1) + "\n").encode())
                    await w.drain()
                    counts["sent"] += 1
                    await asyncio.sleep(0.05)
                w.close()
                counts["received"] += (await asyncio.wait_for(reader, 5)).count(b"\n")
            except (OSError, asyncio.TimeoutError):
                counts["failures"] += 1
                await asyncio.sleep(0.1)

    async def ws(i):
        while not stopper.stopped:
            try:
                async with websockets.connect(f"ws://127.0.0.1:{cfg['port']}/", ping_interval=None,
                                              open_timeout=5, close_timeout=1) as c:
                    counts["connects"] += 1
                    for k in range(50):
                        await c.send(envelope(f"flap-ws-{i}", k + 1))
                        counts["sent"] += 1
                        try:
                            while True:
                                await asyncio.wait_for(c.recv(), 0.05)
                                counts["received"] += 1
                        except asyncio.TimeoutError:
                            pass
            except (OSError, websockets.WebSocketException, asyncio.TimeoutError):
                counts["failures"] += 1
                await asyncio.sleep(0.1)

    def poster():
        while not stopper.stopped:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", cfg["http_port"], timeout=5)
                conn.request("POST", "/", body=envelope("flap-http", 1), headers={"Content-Type": "application/json"})
                conn.getresponse().read()
                conn.close()
                counts["posts"] += 1
            except (OSError, http.client.HTTPException):
                counts["failures"] += 1
            time.sleep(0.05)

    await asyncio.gather(*(local(i) for i in range(cfg["n"])), *(ws(i) for i in range(cfg["n"])),
                         asyncio.to_thread(poster))
    return counts


def main():
    raise_fd_limit()
    cfg = json.loads(sys.argv[1])
    kind = cfg["kind"]
    if kind in ("local", "ws", "http"):
        report = asyncio.run(healthy(cfg))
    elif kind == "cutter":
        report = cutter(cfg)
    elif kind == "staller":
        report = staller(cfg)
    elif kind == "victim":
        report = asyncio.run(victim(cfg))
    elif kind == "flapper":
        report = asyncio.run(flapper(cfg))
    else:
        raise SystemExit(f"unknown kind {kind}")
    print(json.dumps({"report": report}), flush=True)


if __name__ == "__main__":
    main()
