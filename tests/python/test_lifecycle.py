"""The life of every driver kind, one table of cases run against all five
over real sockets and real peers: restarts back to back, starting and
stopping twice, replacement, a dropped manager, a drop with a full queue and
a dead peer, a stop under traffic and a start after a failed one. Each case
checks the status, that the driver serves a real client (or does not), and
that no descriptor, port or socket file is left behind."""

import asyncio
import gc
import json
import logging
import os
import socket

import pytest
import websockets

from conftest import Inbox, eventually, kestrel

IDENTIFY = '{"type":"identify","payload":{"engine_id":"ME"}}'
SUFFIX = "/ws/engines/events?version=v2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(address, family=socket.AF_INET):
    """Nothing listens there (checked without the event loop)."""
    with socket.socket(family) as s:
        s.settimeout(2)
        try:
            s.connect(address)
        except OSError:
            return True
        return False


def descriptors():
    return len(os.listdir("/proc/self/fd"))


async def envelope_from(inbox, name, n, timeout=5.0):
    def seen():
        return any(source == name and isinstance(e, dict) and e.get("n") == n for e, source in inbox.items)

    await eventually(seen, timeout)


async def post(port, body, timeout=5.0):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(f"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        return head.split(b" ")[1]
    finally:
        writer.close()


class Peer:
    """A websockets server standing in for the cloud service or another
    engine, on a port that stays the same while it is closed and reopened."""

    def __init__(self):
        self.port = free_port()
        self.connections = []  # dicts: ws, frames
        self.server = None

    async def handler(self, ws, path=None):
        conn = {"ws": ws, "frames": []}
        self.connections.append(conn)
        try:
            async for frame in ws:
                conn["frames"].append(frame)
        except websockets.ConnectionClosed:
            pass

    async def open(self):
        self.server = await websockets.serve(self.handler, "127.0.0.1", self.port, ping_interval=None)

    async def close(self):
        if self.server:
            self.server.close()
            await self.server.wait_closed()
            self.server = None

    def live(self):
        return [c for c in self.connections if c["ws"].open]


class Kind:
    """What the cases need of one driver kind."""

    server = True  # binds a listener: a second start of a serving driver fails

    def __init__(self, name):
        self.name = name

    async def open(self):
        pass

    async def close(self):
        pass

    async def add(self, manager):
        raise NotImplementedError

    async def replace(self, manager):
        """Registers a new driver under the name, discarding the old one."""
        await self.add(manager)

    async def serves(self, manager, inbox, n):
        """A real client exchanges an envelope each way with the driver."""
        raise NotImplementedError

    async def not_served(self):
        raise NotImplementedError

    def block(self):
        """Makes the next start fail; returns what undoes it."""
        raise NotImplementedError

    async def stall(self, manager):
        """A peer that stops taking anything while the driver has more for
        it; returns what closes that peer."""
        raise NotImplementedError

    async def traffic(self, manager, stop):
        """Envelopes both ways until stop is set."""
        raise NotImplementedError


class WebSocketDirect(Kind):
    def __init__(self, name):
        super().__init__(name)
        self.port = free_port()

    async def add(self, manager):
        manager.add_websocket_direct(self.name, "127.0.0.1", self.port)

    async def serves(self, manager, inbox, n):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/", open_timeout=5, ping_interval=None) as ws:
            await ws.send(json.dumps({"type": "note", "n": n}))
            await envelope_from(inbox, self.name, n)
            await manager.publish_to(json.dumps({"type": "back", "n": n}), None, self.name)
            assert json.loads(await asyncio.wait_for(ws.recv(), 5))["n"] == n

    async def not_served(self):
        await eventually(lambda: refused(("127.0.0.1", self.port)))

    def block(self):
        s = socket.socket()
        s.bind(("127.0.0.1", self.port))
        s.listen()
        return s.close

    async def stall(self, manager):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        assert (await reader.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 101 ")
        big = json.dumps({"type": "fill", "pad": "x" * 65536})
        for _ in range(200):  # far more than the socket buffers take
            await manager.publish_to(big, None, self.name)
        return writer.close

    async def traffic(self, manager, stop):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/", ping_interval=None) as ws:
            n = 0
            while not stop.is_set():
                n += 1
                await ws.send(json.dumps({"type": "flow", "k": n}))
                try:
                    await manager.publish_to(json.dumps({"type": "flow", "k": n}), None, self.name)
                except RuntimeError:
                    pass  # stopped meanwhile
                await asyncio.sleep(0)


class HttpDirect(WebSocketDirect):
    async def add(self, manager):
        manager.add_http_direct(self.name, "127.0.0.1", self.port, [])

    async def serves(self, manager, inbox, n):
        assert await post(self.port, json.dumps({"type": "note", "n": n}).encode()) == b"202"
        await envelope_from(inbox, self.name, n)

    async def stall(self, manager):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{")  # and nothing more
        await asyncio.sleep(0.1)
        return writer.close

    async def traffic(self, manager, stop):
        n = 0
        while not stop.is_set():
            n += 1
            try:
                await post(self.port, json.dumps({"type": "flow", "k": n}).encode(), timeout=2)
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                await asyncio.sleep(0.01)


class LocalSocket(Kind):
    def __init__(self, name):
        super().__init__(name)
        self.engine_id = f"lc{os.getpid()}x{id(self) % 100000}"

    @property
    def path(self):
        return kestrel.local_socket_path(self.engine_id)

    async def add(self, manager):
        manager.add_local_socket(self.name, self.engine_id)

    async def serves(self, manager, inbox, n):
        reader, writer = await asyncio.open_unix_connection(self.path)
        try:
            writer.write(json.dumps({"type": "note", "n": n}).encode() + b"\n")
            await envelope_from(inbox, self.name, n)
            await manager.publish_to(json.dumps({"type": "back", "n": n}), None, self.name)
            assert json.loads(await asyncio.wait_for(reader.readline(), 5))["n"] == n
        finally:
            writer.close()

    async def not_served(self):
        await eventually(lambda: not os.path.exists(self.path))
        assert refused(self.path, socket.AF_UNIX)

    def block(self):
        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        with open(self.path, "w"):
            pass
        return lambda: os.unlink(self.path)

    async def stall(self, manager):
        reader, writer = await asyncio.open_unix_connection(self.path)
        big = json.dumps({"type": "fill", "pad": "x" * 65536})
        for _ in range(200):
            await manager.publish_to(big, None, self.name)
        return writer.close

    async def traffic(self, manager, stop):
        reader, writer = await asyncio.open_unix_connection(self.path)
        try:
            n = 0
            while not stop.is_set():
                n += 1
                writer.write(json.dumps({"type": "flow", "k": n}).encode() + b"\n")
                try:
                    await manager.publish_to(json.dumps({"type": "flow", "k": n}), None, self.name)
                except RuntimeError:
                    pass
                await asyncio.sleep(0)
        finally:
            writer.close()


class Client(Kind):
    """The two WebSocket clients; the peer is a websockets server."""

    server = False

    def __init__(self, name):
        super().__init__(name)
        self.peer = Peer()

    async def open(self):
        await self.peer.open()

    async def close(self):
        await self.peer.close()

    def link(self):
        """The one live connection the driver keeps."""
        live = self.peer.live()
        return live[0]["ws"] if len(live) == 1 else None

    async def serves(self, manager, inbox, n):
        await eventually(lambda: self.link() is not None, 10)
        conn = self.peer.live()[-1]
        await conn["ws"].send(json.dumps({"type": "note", "n": n}))
        await envelope_from(inbox, self.name, n)
        await manager.publish_to(json.dumps({"type": "back", "payload": {"n": n}}), None, self.name)
        await eventually(lambda: any(json.loads(f).get("payload") == {"n": n} for f in conn["frames"]))
        # One loop only: the one link stays, nothing else does.
        await asyncio.sleep(0.2)
        await eventually(lambda: self.peer.live() == [conn])
        return conn

    async def not_served(self):
        await eventually(lambda: not self.peer.live(), 10)
        count = len(self.peer.connections)
        await asyncio.sleep(4.5)  # past the reconnection delay
        # A loop that was sleeping makes its one last attempt, and leaves
        # at once without a frame.
        assert all(c["frames"] == [] for c in self.peer.connections[count:])
        await eventually(lambda: not self.peer.live())

    async def stall(self, manager):
        await self.peer.close()
        for n in range(300):  # more than the 256 the command queue holds
            stale = json.dumps({"type": "stale", "payload": {"n": n}})
            asyncio.ensure_future(manager.publish_to(stale, None, self.name))
        await asyncio.sleep(0.2)
        return None

    async def traffic(self, manager, stop):
        await eventually(lambda: self.link() is not None, 10)
        ws = self.link()
        n = 0
        while not stop.is_set():
            n += 1
            try:
                await ws.send(json.dumps({"type": "flow", "k": n}))
                await manager.publish_to(json.dumps({"type": "flow", "k": n}), None, self.name)
            except (websockets.ConnectionClosed, RuntimeError):
                break
            await asyncio.sleep(0)


class WebSocketApi(Client):
    async def add(self, manager):
        manager.add_websocket_api(self.name, [], url=f"ws://127.0.0.1:{self.peer.port}{SUFFIX}")


class EngineTransport(Client):
    async def add(self, manager):
        # Registered and started at once; the cases start it again.
        try:
            await manager.connect_engine_transport(self.name, "127.0.0.1", self.peer.port, "PEER", IDENTIFY)
        except RuntimeError:
            pass  # the peer is down: it goes on trying

    async def replace(self, manager):
        # connect_engine_transport keeps a driver of that name; another kind
        # takes the name instead.
        manager.add_http_direct(self.name, "127.0.0.1", free_port(), [])

    async def serves(self, manager, inbox, n):
        conn = await super().serves(manager, inbox, n)
        assert conn["frames"][0] == IDENTIFY


KINDS = [WebSocketDirect, LocalSocket, HttpDirect, WebSocketApi, EngineTransport]


@pytest.fixture(scope="module", autouse=True)
async def warmed_up(tmp_path_factory):
    """The runtime, the bridge and the resolver hold descriptors of their own
    from first use on: made before any case counts."""
    inbox = Inbox()
    m = new_manager(inbox)
    kind = HttpDirect("warm-up")
    await kind.add(m)
    assert await m.start_all() == []
    await kind.serves(m, inbox, 0)
    await m.stop_all()


@pytest.fixture(params=KINDS, ids=lambda k: k.__name__)
async def kind(request, tmp_socket_dir):
    k = request.param(f"life-{request.param.__name__.lower()}")
    await k.open()
    yield k
    await k.close()


def new_manager(inbox):
    kestrel.capture_event_loop()
    m = kestrel.KestrelIPCManager()
    m.set_on_message_callback(inbox.callback)
    return m


@pytest.fixture
async def manager(inbox):
    m = new_manager(inbox)
    yield m
    await m.stop_all()


async def settled(baseline):
    """Every descriptor the case opened is closed again."""
    gc.collect()
    await eventually(lambda: descriptors() <= baseline, 10)


async def started(kind, manager):
    """Registers the driver and starts it; the descriptor count before."""
    baseline = descriptors()
    await kind.add(manager)
    assert await manager.start_all() == []
    return baseline


async def stopped(kind, manager, baseline):
    """Stops it: not served any more, nothing of it left open."""
    await manager.stop_all()
    assert manager.get_driver_status(kind.name) == "STOPPED"
    await kind.not_served()
    await settled(baseline)


async def test_stop_then_start_back_to_back(kind, manager, inbox):
    baseline = await started(kind, manager)
    for _ in range(20):
        await manager.stop_all()
        assert await manager.start_all() == []
        assert manager.get_driver_status(kind.name) == "RUNNING"
    await kind.serves(manager, inbox, 1)
    if not kind.server:
        # A link the peer drops is made again by the loop in force.
        await kind.link().close()
        await eventually(lambda: kind.link() is not None, 10)
        await kind.serves(manager, inbox, 2)
    await stopped(kind, manager, baseline)


async def test_start_twice_and_stop_twice(kind, manager, inbox):
    baseline = await started(kind, manager)
    second = await manager.start_all()
    if kind.server:
        # The listener in force keeps its address; the second bind fails.
        assert [name for name, _ in second] == [kind.name]
    else:
        assert second == []
    assert manager.get_driver_status(kind.name) == "RUNNING"
    await kind.serves(manager, inbox, 1)

    await manager.stop_all()
    await manager.stop_all()
    assert manager.get_driver_status(kind.name) == "STOPPED"
    await kind.not_served()
    assert await manager.start_all() == []
    await kind.serves(manager, inbox, 2)
    await manager.stop_all()
    await settled(baseline)


async def test_replaced_under_its_name(kind, manager, inbox):
    baseline = await started(kind, manager)
    await kind.serves(manager, inbox, 1)
    await kind.replace(manager)
    if isinstance(kind, EngineTransport):
        await kind.not_served()
    else:
        # The new driver binds what the discarded one lets go of.
        assert await manager.start_all() == []
        await kind.serves(manager, inbox, 2)
        await manager.stop_all()
        await kind.not_served()
    await settled(baseline)


async def test_manager_dropped_without_stop(kind, inbox):
    baseline = descriptors()
    manager = new_manager(inbox)
    await kind.add(manager)
    assert await manager.start_all() == []
    await kind.serves(manager, inbox, 1)
    del manager
    gc.collect()
    await kind.not_served()
    await settled(baseline)


async def test_drop_with_a_full_queue_and_a_dead_peer(kind, manager, inbox, caplog):
    caplog.set_level(logging.DEBUG)
    baseline = await started(kind, manager)
    await kind.serves(manager, inbox, 1)
    close_peer = await kind.stall(manager)
    seen = len(inbox.items)
    dropped_at = len(caplog.records)
    manager.drop_engine_transport(kind.name)
    assert kind.name not in manager.get_driver_names()
    if kind.server:
        await kind.not_served()
        close_peer()
    else:
        count = len(kind.peer.connections)
        await kind.peer.open()  # the peer comes back: nothing reaches it
        await asyncio.sleep(6)  # past two reconnection delays
        assert all(c["frames"] == [] for c in kind.peer.connections[count:])
        assert not kind.peer.live()
        late = [r.getMessage() for r in caplog.records[dropped_at:] if r.getMessage().startswith(kind.name + ":")]
        assert not [m for m in late if "econnecting in" in m], late
        events = [e for e, _ in inbox.items[seen:] if isinstance(e, dict) and e.get("type") == "engine_transport_up"]
        assert events == []
    await settled(baseline)


async def test_stop_under_traffic(kind, manager, inbox):
    baseline = await started(kind, manager)
    await kind.serves(manager, inbox, 1)
    stop = asyncio.Event()
    flow = asyncio.ensure_future(kind.traffic(manager, stop))
    await asyncio.sleep(0.3)
    await manager.stop_all()
    assert manager.get_driver_status(kind.name) == "STOPPED"
    stop.set()
    await asyncio.wait_for(flow, 10)
    await kind.not_served()
    await settled(baseline)
    assert await manager.start_all() == []
    assert manager.get_driver_status(kind.name) == "RUNNING"
    await kind.serves(manager, inbox, 2)


async def test_start_after_a_failed_start(kind, manager, inbox):
    baseline = descriptors()
    if kind.server:
        unblock = kind.block()
        await kind.add(manager)
        report = await manager.start_all()
        assert [name for name, _ in report] == [kind.name]
        assert manager.get_driver_status(kind.name) == "STOPPED"
        unblock()
    else:
        await kind.peer.close()
        await kind.add(manager)
        await manager.start_all()
        assert manager.get_driver_status(kind.name) == "ERROR"
        await kind.peer.open()
    assert await manager.start_all() == []
    assert manager.get_driver_status(kind.name) == "RUNNING"
    await kind.serves(manager, inbox, 1)
    await manager.stop_all()
    await kind.not_served()
    await settled(baseline)
