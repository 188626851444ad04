"""The direct WebSocket server end to end, with the `websockets` library and
raw sockets as peers."""

import asyncio
import base64
import json
import logging
import os
import re
import socket
import struct
import time

import pytest
import websockets

from conftest import Inbox, eventually, started_manager

WD = "quillmar_app_kestrel.drivers.websocket_direct"
CID = re.compile(r"ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
MISMATCH = "names engine {} as its sender, which is not the engine at the other end of its connection"


def free_port(host="127.0.0.1", family=socket.AF_INET):
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


# Drivers of the scenarios that run in the background across tests.
BACKGROUND = ("idle: ", "backoff: ", "flaky: ", "mute: ", "silent: ", "upgrade: ")


def messages(caplog, level=None):
    records = caplog.get_records("setup") + caplog.records
    return [r.getMessage() for r in records if r.name == WD and (level is None or r.levelno == level)
            and not r.getMessage().startswith(BACKGROUND)]


class Lines(logging.Handler):
    """Collects this library's websocket_direct lines of one driver, for
    scenarios that run in the background across tests."""

    def __init__(self, driver):
        super().__init__(logging.DEBUG)
        self.prefix = f"{driver}: "
        self.lines = []
        logging.getLogger(WD).addHandler(self)

    def emit(self, record):
        text = record.getMessage()
        if text.startswith(self.prefix):
            self.lines.append((record.levelno, text))

    def texts(self, level=None):
        return [t for lv, t in self.lines if level is None or lv == level]

    def close(self):
        logging.getLogger(WD).removeHandler(self)
        super().close()


async def connected_id(caplog, driver="direct", count=1):
    """The connection id of the count-th "Client connected" line."""
    prefix = f"{driver}: Client connected: "
    await eventually(lambda: len([m for m in messages(caplog) if m.startswith(prefix)]) >= count)
    return [m for m in messages(caplog) if m.startswith(prefix)][count - 1][len(prefix):]


def upgrade_request(port, path):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def client_frame(opcode, payload):
    """One masked client frame."""
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def raw_websocket(port, path="/"):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(upgrade_request(port, path))
    head = await r.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101")
    return r, w


def connect(port, path="/"):
    return websockets.connect(f"ws://127.0.0.1:{port}{path}", ping_interval=None)


@pytest.fixture
async def direct(inbox, caplog):
    caplog.set_level(logging.DEBUG)
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("direct", "127.0.0.1", port))
    yield manager, port
    await manager.stop_all()


# --- the idle limit waits for its real 30 seconds, in the background --------------

async def idle_limit_scenario():
    lines = Lines("idle")
    inbox = Inbox()
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("idle", "127.0.0.1", port))
    try:
        quiet = await connect(port)
        await quiet.send('{"type":"identify","payload":{"engine_id":"Q"}}')
        started = time.monotonic()
        pinged_first = await connect(port)
        await pinged_first.send('{"type":"ping"}')
        await pinged_first.recv()
        await pinged_first.send('{"type":"identify","payload":{"engine_id":"P"}}')
        kept_alive = await connect(port)
        await kept_alive.send('{"type":"identify","payload":{"engine_id":"K"}}')

        async def keep_alive():  # WebSocket pings restart the limit
            for _ in range(5):
                await asyncio.sleep(9)
                await kept_alive.ping()

        pinger = asyncio.ensure_future(keep_alive())
        await asyncio.wait_for(quiet.wait_closed(), 45)
        elapsed = time.monotonic() - started
        await asyncio.sleep(max(0.0, 37 - elapsed))
        open_after = (pinged_first.open, kept_alive.open)
        pinger.cancel()
        await pinged_first.close()
        await kept_alive.close()
        return lines.texts(), inbox.items, elapsed, open_after
    finally:
        await manager.stop_all()
        lines.close()


async def handshake_limit_scenario():
    """Peers that connect and never complete their upgrade: silent ones and
    one that stops halfway through its request head."""
    lines = Lines("upgrade")
    inbox = Inbox()
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("upgrade", "127.0.0.1", port))
    try:
        peers = [await asyncio.open_connection("127.0.0.1", port) for _ in range(20)]
        peers[0][1].write(b"GET / HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()

        async def closed(reader):
            return await reader.read() == b""

        ended = await asyncio.wait_for(asyncio.gather(*(closed(r) for r, _ in peers)), 45)
        elapsed = time.monotonic() - started
        for _, w in peers:
            w.close()
        async with connect(port) as c:  # still serving
            await c.send('{"type":"ping"}')
            pong = await c.recv()
        return lines.texts(logging.WARNING), elapsed, ended, pong
    finally:
        await manager.stop_all()
        lines.close()


@pytest.fixture(scope="module")
async def background():
    tasks = {"idle": asyncio.ensure_future(idle_limit_scenario()),
             "upgrade": asyncio.ensure_future(handshake_limit_scenario())}
    yield tasks
    for t in tasks.values():
        t.cancel()
    await asyncio.gather(*tasks.values(), return_exceptions=True)


@pytest.fixture(autouse=True)
def _start_background(background):
    """Starts the slow scenarios with the module's first test."""


# --- tests -----------------------------------------------------------------------

async def test_start_and_bind_rules(direct, lib, inbox, caplog):
    manager, port = direct
    assert f"direct: WebSocket Direct server started on ws://127.0.0.1:{port}" in messages(caplog)
    assert manager.get_driver_status("direct") == "RUNNING"
    assert manager.get_driver_error("direct") is None
    assert manager.get_driver_url("direct") is None

    other = lib.KestrelIPCManager()
    other.add_websocket_direct("again", "127.0.0.1", port)
    other.add_websocket_direct("nohost", "no-such-host.invalid", 1)
    other.add_websocket_direct("zero", "127.0.0.1", 0)
    report = dict(await other.start_all())
    assert report.pop("again") == f"Failed to bind to 127.0.0.1:{port}: Address already in use (os error 98)"
    assert report.pop("nohost").startswith("Failed to bind to no-such-host.invalid:1: failed to lookup address information: ")
    assert report == {}
    assert "zero: WebSocket Direct server started on ws://127.0.0.1:0" in messages(caplog)
    assert other.get_driver_status("again") == "STOPPED"
    assert manager.get_driver_status("direct") == "RUNNING"
    with pytest.raises(OverflowError):
        other.add_websocket_direct("x", "127.0.0.1", 65536)
    with pytest.raises(TypeError, match="^argument 'host'"):
        other.add_websocket_direct("x", None, 1)
    await other.stop_all()


async def test_request_paths(direct, caplog):
    manager, port = direct
    for path, cut in [("/ws/engines/events/", "/ws/engines/events/"), ("/WS?x=1", "/WS")]:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(upgrade_request(port, path))
        answer = await r.read()
        w.close()
        assert answer.startswith(b"HTTP/1.1 404 Not Found\r\n")
        assert answer.endswith(f"\r\n\r\nNot Found: {cut}".encode())
        assert f"direct: Rejected connection to unknown path: {cut}" in messages(caplog, logging.WARNING)
    await eventually(lambda: [m for m in messages(caplog, logging.WARNING) if "handshake failed" in m] ==
                     ["direct: WebSocket handshake failed: HTTP error: 404 Not Found"] * 2)
    for path in ["/ws/engines/events?version=2", "/?x=1", "/", ""]:
        async with connect(port, path) as c:
            await c.send('{"type":"ping"}')
            assert await c.recv() == '{"type":"pong"}'
    # Not a WebSocket request at all: refused by the handshake, nothing registered.
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert (await r.read()).startswith(b"HTTP/1.1 400")
    assert len([m for m in messages(caplog) if "Client connected" in m]) == 4


async def test_frames_of_one_connection(direct, inbox, caplog):
    manager, port = direct
    async with connect(port) as c:
        cid = await connected_id(caplog)
        assert CID.fullmatch(cid)
        for ping, pong in [('{"type":"ping","id":7}', '{"type":"pong","id":7}'),
                           ('{"id":null,"type":"ping"}', '{"type":"pong","id":null}'),
                           ('{"type":"ping","x":1}', '{"type":"pong"}')]:
            await c.send(ping)
            assert await c.recv() == pong
        for frame in ['{"type":"PING"}', '[1, 2,  3]', ' {"b": 1, "a": {"c" : null}} ', "not json",
                      b'{"bin": true}', b"\xff\xfe", '{"type":"identify"}', '{"type":"identify","payload":{"engine_id":5}}',
                      '{"type":"subscribe","topic":5}', '{"type":5}', "7", '{"last":1}']:
            await c.send(frame)
        items = await inbox.wait_for(7)
    assert [env for env, _ in items] == [{"type": "PING"}, [1, 2, 3], {"b": 1, "a": {"c": None}}, {"bin": True},
                                         {"type": 5}, 7, {"last": 1}]
    assert list(items[2][0]) == ["b", "a"]
    assert {src for _, src in items} == {"direct"}
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith(f"direct: Invalid JSON from {cid}: ")
    assert messages(caplog, logging.WARNING) == [f"direct: Connection {cid} identified as no engine"] * 2
    await eventually(lambda: f"direct: Client disconnected: {cid}" in messages(caplog))
    assert not any("engine_transport" in str(env) for env, _ in inbox.items)


# Numbers the JSON library would re-write (an out-of-range exponent, integers
# past 64 bits, decimals it rounds differently) and nesting past its default
# depth: they must reach the engine exactly as the engine reads the sent text.
NUMBERS = ["1e400", "-1e400", "12345678901234567890", "123456789012345678901234567890",
           "0.1000000000000000055511151231257827", "2.2250738585072011e-308", "-0", "1.5e-400"]
EXACT = ('{"n": [' + ", ".join(NUMBERS) + '], "payload": {"sender": {"engine_id": "E"}, "deep": '
         + "[" * 200 + "1" + "]" * 200 + "}}")


def same_json(got, text):
    """Equal to the engine's own reading of text, number types included."""
    want = json.loads(text)
    return got == want and json.dumps(got) == json.dumps(want)


async def test_numbers_and_nesting_pass_as_written(direct, inbox, caplog):
    manager, port = direct
    async with connect(port) as c:
        await c.send('{"type":"ping","id":[1e400, 123456789012345678901234567890, 2.2250738585072011e-308]}')
        assert await c.recv() == '{"type":"pong","id":[1e400,123456789012345678901234567890,2.2250738585072011e-308]}'
        await c.send(EXACT.replace('"sender": {"engine_id": "E"}, ', ""))
        await c.send('{"type":"identify","payload":{"engine_id":"E"}}')
        await c.send(EXACT)
        items = await inbox.wait_for(3)
    assert same_json(items[0][0], EXACT.replace('"sender": {"engine_id": "E"}, ', ""))
    assert items[1][0]["type"] == "engine_transport_up"
    assert same_json(items[2][0], EXACT)
    assert not messages(caplog, logging.ERROR)


async def test_invalid_utf8_text_ends_only_that_connection(direct, inbox, caplog):
    manager, port = direct
    async with connect(port) as good:
        good_id = await connected_id(caplog)
        r, w = await raw_websocket(port)
        bad_id = await connected_id(caplog, count=2)
        w.write(client_frame(0x1, b'{"x":"\xff"}'))
        closing = await r.readexactly(4)
        assert closing[0] == 0x88 and struct.unpack("!H", closing[2:4])[0] == 1007  # invalid frame payload data
        w.close()
        await eventually(lambda: f"direct: Client disconnected: {bad_id}" in messages(caplog))
        assert any(m.startswith(f"direct: Connection {bad_id} error: ") for m in messages(caplog, logging.DEBUG))
        await good.send('{"still":"here"}')
        items = await inbox.wait_for(1)
        assert items[0][0] == {"still": "here"}
        await manager.broadcast('{"n":1}', None)
        assert await good.recv() == '{"n":1}'
    assert good_id != bad_id


async def test_identify_status_events_and_sender_rule(direct, inbox, caplog):
    manager, port = direct
    async with connect(port) as c:
        cid = await connected_id(caplog)
        await c.send('{"type":"identify","payload":{"engine_id":"A","extra":1},"more":2}')
        for frame in ['{"payload":{"sender":{"engine_id":"B"}}}',
                      '{"type":"EventRequestBatch","payload":{"sender":{"engine_id":"A"}}}',
                      '{"type":"EventRequest","payload":{}}',
                      '{"type":"EventRequest","payload":{"sender":{"engine_id":"A"}}}',
                      '{"type":"identify","payload":{"engine_id":"A2"}}']:
            await c.send(frame)
        items = await inbox.wait_for(3)
    down = await inbox.wait_for(4)
    assert [env for env, _ in down] == [
        {"type": "engine_transport_up", "payload": {"engine_id": "A", "connection_id": cid}},
        {"type": "EventRequest", "payload": {"sender": {"engine_id": "A"}}},
        {"type": "engine_transport_up", "payload": {"engine_id": "A2", "connection_id": cid}},
        {"type": "engine_transport_down", "payload": {"engine_id": "A2", "connection_id": cid}},
    ]
    assert list(down[0][0]["payload"]) == ["engine_id", "connection_id"]
    assert messages(caplog, logging.WARNING) == [
        f"direct: Dropped a frame from connection {cid} that " + MISMATCH.format("B"),
        f"direct: Dropped a frame from connection {cid} that is a batch of requests on the engine transport from "
        "engine A, which an engine transport never sends",
        f"direct: Dropped a frame from connection {cid} that is a request on the engine transport from engine A "
        "that names no sender",
    ]
    assert f"direct: Connection {cid} is an engine transport from engine A" in messages(caplog, logging.DEBUG)

    # A connection that never identifies: a named sender is refused, a batch
    # passes, and its end sends no status event.
    async with connect(port) as c:
        cid2 = await connected_id(caplog, count=2)
        await c.send('{"payload":{"sender":{"engine_id":"B"}}}')
        await c.send('{"type":"EventRequestBatch"}')
        await inbox.wait_for(5)
    await eventually(lambda: f"direct: Client disconnected: {cid2}" in messages(caplog))
    await asyncio.sleep(0.1)
    assert [env for env, _ in inbox.items[4:]] == [{"type": "EventRequestBatch"}]
    assert messages(caplog, logging.WARNING)[-1] == f"direct: Dropped a frame from connection {cid2} that " + \
        MISMATCH.format("B")


async def test_topics_and_fan_out(direct, inbox, caplog):
    manager, port = direct
    plain = await connect(port)
    plain_id = await connected_id(caplog)
    engine = await connect(port)
    engine_id = await connected_id(caplog, count=2)
    try:
        await plain.send('{"type":"subscribe","topic":"t"}')
        await engine.send('{"type":"subscribe","topic":"t"}')
        await eventually(lambda: f"direct: Connection {engine_id} subscribed to: t" in messages(caplog))
        await engine.send('{"type":"identify","payload":{"engine_id":"E"}}')  # empties its topics
        await inbox.wait_for(1)
        assert await manager.subscribe("u", "direct") is True  # skips the engine transport
        await manager.broadcast('{"n":1}', "t")
        await manager.broadcast('{"n":2}', "u")
        await manager.broadcast('{"n":3}', None)
        await engine.send('{"type":"subscribe","topic":"t"}')
        await eventually(lambda: messages(caplog).count(f"direct: Connection {engine_id} subscribed to: t") == 2)
        await manager.broadcast('{"n":4}', "t")
        assert await manager.unsubscribe("t", None) is True
        await manager.broadcast('{"n":5}', "t")
        await plain.send('{"type":"unsubscribe","topic":"u"}')
        await plain.send('{"type":"unsubscribe","topic":"never"}')
        await eventually(lambda: f"direct: Connection {plain_id} unsubscribed from: never" in messages(caplog))
        await manager.publish_to('{"n":6}', "u", "direct")
        await manager.publish_to('{"n":7}', None, "direct")
        assert [await plain.recv() for _ in range(5)] == ['{"n":1}', '{"n":2}', '{"n":3}', '{"n":4}', '{"n":7}']
        assert [await engine.recv() for _ in range(4)] == ['{"n":3}', '{"n":4}', '{"n":5}', '{"n":7}']
    finally:
        await plain.close()
        await engine.close()


async def test_publish_and_subscribe_on_a_stopped_server(lib, inbox):
    manager = lib.KestrelIPCManager()
    manager.add_websocket_direct("direct", "127.0.0.1", free_port())
    assert manager.get_driver_status("direct") == "STOPPED"
    with pytest.raises(RuntimeError, match="^Driver 'direct' is not running$"):
        manager.publish_to("{}", None, "direct")
    assert await manager.subscribe("t", "direct") is True
    await manager.stop_all()  # nothing to stop


async def test_stop_with_connections_open(direct, inbox, caplog):
    manager, port = direct
    async with connect(port) as c:
        cid = await connected_id(caplog)
        await manager.stop_all()
        assert manager.get_driver_status("direct") == "STOPPED"
        await eventually(lambda: "direct: WebSocket Direct server stopped" in messages(caplog))
        assert "direct: Shutdown signal received" in messages(caplog)
        await asyncio.sleep(0.1)  # the listener closes right after the line
        with pytest.raises(OSError):
            await connect(port)
        with pytest.raises(RuntimeError, match="^Driver 'direct' is not running$"):
            manager.publish_to("{}", None, "direct")
        await c.send('{"type":"ping"}')  # no longer in the table: no reply
        await c.send('{"after":"stop"}')
        await c.send('{"type":"identify","payload":{"engine_id":"Z"}}')
        items = await inbox.wait_for(2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.recv(), 0.3)
    assert [env for env, _ in items] == [
        {"after": "stop"}, {"type": "engine_transport_up", "payload": {"engine_id": "Z", "connection_id": cid}}]
    await eventually(lambda: f"direct: Client disconnected: {cid}" in messages(caplog))
    await asyncio.sleep(0.1)
    assert len(inbox.items) == 2  # nothing left to remove: no engine_transport_down
    # A stopped server starts again.
    assert await manager.start_all() == []
    async with connect(port) as c:
        await c.send('{"type":"ping"}')
        assert await c.recv() == '{"type":"pong"}'


async def test_discarded_server_ends_serving(lib, inbox, caplog):
    """A server replaced under its name without stop closes its listener,
    and its port can be served again at once."""
    caplog.set_level(logging.DEBUG)
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("direct", "127.0.0.1", port))
    manager.add_websocket_direct("direct", "127.0.0.1", port)  # replaced without stop
    def refused():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        except OSError:
            return True
        return False

    await eventually(refused)
    assert await manager.start_all() == []
    async with connect(port) as c:
        await c.send('{"kept":1}')
        items = await inbox.wait_for(1)
        assert items[0] == ({"kept": 1}, "direct")
    await manager.stop_all()


@pytest.mark.real_peer("IPv6 loopback")
async def test_ipv6_literal_host(lib, inbox, caplog):
    caplog.set_level(logging.DEBUG)
    try:
        port = free_port("::1", socket.AF_INET6)
    except OSError:
        pytest.skip("no IPv6 loopback")
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("six", "::1", port))
    assert f"six: WebSocket Direct server started on ws://::1:{port}" in messages(caplog)
    async with websockets.connect(f"ws://[::1]:{port}/", ping_interval=None) as c:
        await c.send('{"v":6}')
        assert (await inbox.wait_for(1))[0][0] == {"v": 6}
    await manager.stop_all()


async def test_idle_limit_of_engine_transport_connections(background):
    lines, items, elapsed, open_after = await asyncio.wait_for(background["idle"], 90)
    assert 29.5 <= elapsed <= 33
    assert open_after == (True, True)
    timed_out = [t for t in lines if "sent nothing" in t]
    assert len(timed_out) == 1
    cid = CID.search(timed_out[0]).group(0)
    assert timed_out[0] == f"idle: Engine transport connection {cid} sent nothing for 30s; closing it"
    downs = [env for env, _ in items if env["type"] == "engine_transport_down"]
    assert downs[0] == {"type": "engine_transport_down", "payload": {"engine_id": "Q", "connection_id": cid}}


async def test_opening_handshake_time_limit(background):
    lines, elapsed, ended, pong = await asyncio.wait_for(background["upgrade"], 90)
    assert 29.5 <= elapsed <= 33
    assert all(ended)
    assert lines == ["upgrade: WebSocket handshake failed: The socket was closed due to a timeout"] * 20
    assert pong == '{"type":"pong"}'
