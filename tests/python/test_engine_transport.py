"""The engine transport end to end: against our own direct server, against a
`websockets` library server, and against peers that misbehave."""

import asyncio
import http
import logging
import socket
import time

import pytest
import websockets

from conftest import Inbox, eventually, kestrel, started_manager
from test_websocket_direct import CID, EXACT, MISMATCH, Lines, free_port, messages, same_json

IDENTIFY = '{"type":"identify","payload":{"engine_id":"ME"}}'
PING = '{"type":"ping"}'


class Peer:
    """A `websockets` server standing in for another engine: records every
    connection's frames and lets the test answer."""

    def __init__(self):
        self.connections = []
        self._changed = asyncio.Event()
        self.close_first = 0  # close this many connections right after their identify frame
        self.keep_for = None  # then close the next one after this many seconds

    async def handler(self, ws, path=None):
        conn = {"ws": ws, "frames": [], "opened": time.monotonic()}
        self.connections.append(conn)
        self._changed.set()
        try:
            if len(self.connections) <= self.close_first:
                conn["frames"].append(await ws.recv())
                await ws.close()
                return
            if self.keep_for is not None and len(self.connections) == self.close_first + 1:
                asyncio.get_running_loop().call_later(self.keep_for, lambda: asyncio.ensure_future(ws.close()))
            async for frame in ws:
                conn["frames"].append(frame)
                self._changed.set()
        except websockets.ConnectionClosed:
            pass

    async def wait(self, predicate, timeout=5.0):
        async def until():
            while not predicate():
                self._changed.clear()
                await self._changed.wait()

        await asyncio.wait_for(until(), timeout)

    async def frames(self, index, count, timeout=5.0):
        await self.wait(lambda: len(self.connections) > index and len(self.connections[index]["frames"]) >= count,
                        timeout)
        return self.connections[index]["frames"]


async def serve_peer(peer, port, **kw):
    return await websockets.serve(peer.handler, "127.0.0.1", port, ping_interval=None, **kw)


@pytest.fixture
async def client_manager(lib, inbox, caplog):
    caplog.set_level(logging.DEBUG)
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    yield manager
    await manager.stop_all()


# --- scenarios that wait for the real timers, run in the background --------------

async def refused_backoff_scenario(lib):
    """A peer that refuses: 2, 4, 8, 16 s between attempts."""
    lines = Lines("backoff")
    manager = lib.KestrelIPCManager()
    port = free_port()
    try:
        with pytest.raises(RuntimeError):
            await manager.connect_engine_transport("backoff", "127.0.0.1", port, "P", IDENTIFY)
        started = time.monotonic()
        await eventually(lambda: "backoff: Reconnecting in 16s..." in lines.texts(), timeout=30)
        return lines.texts(logging.WARNING), time.monotonic() - started
    finally:
        manager.drop_engine_transport("backoff")
        lines.close()


async def short_connections_scenario(lib):
    """Connections shorter than 5 s keep the delay growing; one of 5 s resets it."""
    lines = Lines("flaky")
    inbox = Inbox()
    peer = Peer()
    peer.close_first, peer.keep_for = 3, 6
    port = free_port()
    server = await serve_peer(peer, port)
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    try:
        await manager.connect_engine_transport("flaky", "127.0.0.1", port, "P", IDENTIFY)
        await peer.wait(lambda: len(peer.connections) >= 5, timeout=40)
        return lines.texts(logging.WARNING), [c["opened"] for c in peer.connections], inbox.items
    finally:
        await manager.stop_all()
        server.close()
        await server.wait_closed()
        lines.close()


async def handshake_never_completes_scenario(lib):
    accepted = []

    async def silent(reader, writer):
        accepted.append(writer)

    server = await asyncio.start_server(silent, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    manager = lib.KestrelIPCManager()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError) as failure:
            await manager.connect_engine_transport("mute", "127.0.0.1", port, "P", IDENTIFY)
        return str(failure.value), time.monotonic() - started, port, manager.get_driver_status("mute")
    finally:
        manager.drop_engine_transport("mute")
        for w in accepted:
            w.close()
        server.close()
        await server.wait_closed()


async def silent_peer_scenario(lib):
    """A peer that stops answering: dropped at the first tick 30 s after its
    last message, then a new connection with its own identify frame."""
    lines = Lines("silent")
    inbox = Inbox()
    peer = Peer()
    port = free_port()
    server = await serve_peer(peer, port)
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    try:
        await manager.connect_engine_transport("silent", "127.0.0.1", port, "P", IDENTIFY)
        await peer.frames(0, 1)
        await peer.connections[0]["ws"].send('{"type":"pong"}')  # the last message it ever sends
        last = time.monotonic()
        await eventually(lambda: any("Nothing received" in t for t in lines.texts()), timeout=45)
        silence = time.monotonic() - last
        second = await peer.frames(1, 1, timeout=10)
        await inbox.wait_for(3)
        return lines.texts(), silence, second[0], [env for env, _ in inbox.items]
    finally:
        await manager.stop_all()
        server.close()
        await server.wait_closed()
        lines.close()


@pytest.fixture(scope="module")
async def background():
    lib = kestrel
    scenarios = {
        "backoff": refused_backoff_scenario,
        "flaky": short_connections_scenario,
        "mute": handshake_never_completes_scenario,
        "silent": silent_peer_scenario,
    }
    lib.capture_event_loop()
    tasks = {name: asyncio.ensure_future(fn(lib)) for name, fn in scenarios.items()}
    yield tasks
    for t in tasks.values():
        t.cancel()
    await asyncio.gather(*tasks.values(), return_exceptions=True)


@pytest.fixture(autouse=True)
def _start_background(background):
    """Starts the slow scenarios with the module's first test."""


# --- our client against our server -----------------------------------------------

async def test_two_engines_linked(lib, inbox, caplog, client_manager):
    port = free_port()
    server_inbox = Inbox()
    server = await started_manager(server_inbox, lambda m: m.add_websocket_direct("direct", "127.0.0.1", port))
    try:
        client = client_manager
        assert await client.connect_engine_transport("peer", "127.0.0.1", port, "SRV", IDENTIFY) is None
        assert client.get_driver_status("peer") == "RUNNING"
        assert client.get_driver_error("peer") is None and client.get_driver_url("peer") is None
        up = await inbox.wait_for(1)
        assert up[0] == ({"type": "engine_transport_up", "payload": {"engine_id": "SRV"}}, "peer")
        (event, source), = await server_inbox.wait_for(1)
        cid = event["payload"]["connection_id"]
        assert CID.fullmatch(cid) and source == "direct"
        assert event == {"type": "engine_transport_up", "payload": {"engine_id": "ME", "connection_id": cid}}
        assert "peer: WebSocket Direct client connecting to ws://127.0.0.1:%d/" % port in messages(caplog)
        assert "peer: WebSocket connection established" in messages(caplog)

        # Client to server: publish_to only, under the server's sender rule.
        await client.broadcast('{"never":1}', None)
        await client.publish_to('{"type":"x","payload":{"sender":{"engine_id":"ME"}}}', "ignored", "peer")
        await client.publish_to('{"payload":{"sender":{"engine_id":"OTHER"}}}', None, "peer")
        await client.publish_to('{"n":2}', None, "peer")
        got = await server_inbox.wait_for(3)
        assert [env for env, _ in got[1:]] == [{"type": "x", "payload": {"sender": {"engine_id": "ME"}}}, {"n": 2}]
        assert f"direct: Dropped a frame from connection {cid} that " + MISMATCH.format("OTHER") in messages(caplog)

        # Server to client, with a topic the client subscribed to.
        assert await client.subscribe("t", "peer") is True
        await eventually(lambda: f"direct: Connection {cid} subscribed to: t" in messages(caplog))
        await server.broadcast('{"payload":{"sender":{"engine_id":"SRV"}},"n":3}', "t")
        await server.broadcast('{"n":4}', "other")
        await server.broadcast('{"payload":{"sender":{"engine_id":"X"}}}', None)
        await server.broadcast('{"type":"EventRequest"}', None)
        await server.broadcast('{"n":5}', None)
        items = await inbox.wait_for(3)
        assert [env for env, _ in items[1:]] == [{"payload": {"sender": {"engine_id": "SRV"}}, "n": 3}, {"n": 5}]
        warnings = [m for m in messages(caplog, logging.WARNING) if m.startswith("peer: ")]
        assert warnings == ["peer: Dropped a frame that " + MISMATCH.format("X"),
                            "peer: Dropped a frame that is a request on the engine transport from engine SRV that "
                            "names no sender"]

        # A name in use is kept as it is.
        assert await client.connect_engine_transport("peer", "127.0.0.1", 1, "Z", "{}") is None
        assert client.get_driver_status("peer") == "RUNNING"

        # Stop: a close frame, the server reports the link down, the client does not.
        await client.stop_all()
        assert client.get_driver_status("peer") == "STOPPED"
        with pytest.raises(RuntimeError, match="^Driver 'peer' is not running$"):
            client.publish_to("{}", None, "peer")
        down = await server_inbox.wait_for(4)
        assert down[3][0] == {"type": "engine_transport_down", "payload": {"engine_id": "ME", "connection_id": cid}}
        await asyncio.sleep(0.2)
        assert [env.get("type") for env, _ in inbox.items].count("engine_transport_down") == 0
    finally:
        await server.stop_all()


@pytest.mark.real_peer("IPv6 loopback")
async def test_ipv6_literal_host(lib, inbox, client_manager):
    try:
        port = free_port("::1", socket.AF_INET6)
    except OSError:
        pytest.skip("no IPv6 loopback")
    server_inbox = Inbox()
    server = await started_manager(server_inbox, lambda m: m.add_websocket_direct("six", "::1", port))
    try:
        assert await client_manager.connect_engine_transport("peer6", "::1", port, "SIX", IDENTIFY) is None
        (event, _), = await server_inbox.wait_for(1)
        assert event["payload"]["engine_id"] == "ME"
        await client_manager.publish_to('{"over":"ipv6"}', None, "peer6")
        assert (await server_inbox.wait_for(2))[1][0] == {"over": "ipv6"}
    finally:
        await server.stop_all()


# --- against a websockets peer ----------------------------------------------------

async def test_frames_with_a_websockets_peer(client_manager, inbox, caplog):
    peer = Peer()
    port = free_port()
    server = await serve_peer(peer, port)
    try:
        await client_manager.connect_engine_transport("et", "127.0.0.1", port, "P", IDENTIFY)
        frames = await peer.frames(0, 2)
        assert frames[:2] == [IDENTIFY, PING]  # identify first, then the immediate keepalive tick
        assert await client_manager.subscribe("t", "et") is True
        assert await client_manager.unsubscribe("gone", "et") is True
        await client_manager.publish_to('{"a": 1,\n "b": [ ]}', "ignored", "et")
        frames = await peer.frames(0, 5)
        assert frames[2:5] == ['{"type":"subscribe","topic":"t","payload":{}}',
                               '{"type":"unsubscribe","topic":"gone","payload":{}}', '{"a": 1,\n "b": [ ]}']

        ws = peer.connections[0]["ws"]
        for frame in ['{"type":"pong"}', '{"type":"pong","id":1}', '{ "k" : 1, "payload":{"sender":{"engine_id":"P"}}}',
                      '{"payload":{"sender":{"engine_id":"Q"}}}', '{"type":"EventRequest"}',
                      '{"type":"EventRequestBatch","payload":{"sender":{"engine_id":"P"}}}', "nope", b'{"bin":1}',
                      b"\xff\xfe", '["last"]']:
            await ws.send(frame)
        items = await inbox.wait_for(4)
        assert items[0] == ({"type": "engine_transport_up", "payload": {"engine_id": "P"}}, "et")
        assert [env for env, _ in items[1:]] == [{"k": 1, "payload": {"sender": {"engine_id": "P"}}}, {"bin": 1},
                                                 ["last"]]
        assert list(items[1][0]) == ["k", "payload"]
        assert {src for _, src in items} == {"et"}
        errors = [m for m in messages(caplog, logging.ERROR) if m.startswith("et: ")]
        assert len(errors) == 1 and errors[0].startswith("et: Invalid incoming JSON: ")
        warnings = [m for m in messages(caplog, logging.WARNING) if m.startswith("et: ")]
        assert warnings == [
            "et: Dropped a frame that " + MISMATCH.format("Q"),
            "et: Dropped a frame that is a request on the engine transport from engine P that names no sender",
            "et: Dropped a frame that is a batch of requests on the engine transport from engine P, which an engine "
            "transport never sends"]

        # The peer goes away: down, a 2 s delay, then identify and the
        # remembered subscription on the new connection.
        await ws.close()
        downs = await inbox.wait_for(5)
        assert downs[4] == ({"type": "engine_transport_down", "payload": {"engine_id": "P"}}, "et")
        again = await peer.frames(1, 3, timeout=6)
        assert again[:3] == [IDENTIFY, '{"type":"subscribe","topic":"t","payload":{}}', PING]
        assert "et: Reconnecting in 2s..." in messages(caplog, logging.WARNING)
        assert (await inbox.wait_for(6))[5][0]["type"] == "engine_transport_up"

        # Stop: the link closes with a close frame.
        await client_manager.stop_all()
        await asyncio.wait_for(peer.connections[1]["ws"].wait_closed(), 5)
        assert peer.connections[1]["ws"].close_code == 1000
    finally:
        server.close()
        await server.wait_closed()


async def test_numbers_and_nesting_pass_as_written(client_manager, inbox, caplog):
    peer = Peer()
    port = free_port()
    server = await serve_peer(peer, port)
    try:
        await client_manager.connect_engine_transport("et", "127.0.0.1", port, "E", IDENTIFY)
        await peer.frames(0, 1)
        await peer.connections[0]["ws"].send(EXACT)
        items = await inbox.wait_for(2)
        assert items[0][0]["type"] == "engine_transport_up"
        assert same_json(items[1][0], EXACT)
        assert not [m for m in messages(caplog, logging.ERROR) if m.startswith("et: ")]
    finally:
        server.close()
        await server.wait_closed()


async def test_commands_queued_while_the_peer_is_down(client_manager, inbox, caplog):
    peer = Peer()
    port = free_port()
    server = await serve_peer(peer, port)
    await client_manager.connect_engine_transport("et", "127.0.0.1", port, "P", IDENTIFY)
    await peer.frames(0, 2)
    server.close()
    await server.wait_closed()
    await inbox.wait_for(2)  # up, down
    await client_manager.publish_to('{"queued":1}', None, "et")
    assert await client_manager.subscribe("later", "et") is True
    await client_manager.publish_to('{"queued":2}', None, "et")
    server = await serve_peer(peer, port)
    try:
        frames = await peer.frames(1, 6, timeout=8)
        sub = '{"type":"subscribe","topic":"later","payload":{}}'
        # identify, the remembered topic, then the queue in order (a ping may come between)
        assert frames[0] == IDENTIFY and frames[1] == sub
        assert [f for f in frames[2:] if f != PING][:3] == ['{"queued":1}', sub, '{"queued":2}']
    finally:
        server.close()
        await server.wait_closed()


async def test_nothing_lost_when_commands_and_frames_race(client_manager, inbox):
    peer = Peer()
    port = free_port()
    server = await serve_peer(peer, port)
    try:
        await client_manager.connect_engine_transport("et", "127.0.0.1", port, "P", IDENTIFY)
        await peer.frames(0, 1)
        ws = peer.connections[0]["ws"]
        count = 600  # more than the command queue holds

        async def peer_sends():
            for i in range(count):
                await ws.send('{"in":%d}' % i)

        async def engine_publishes():
            for i in range(count):
                await client_manager.publish_to('{"out":%d}' % i, None, "et")

        await asyncio.gather(peer_sends(), engine_publishes())
        await peer.wait(lambda: len([f for f in peer.connections[0]["frames"] if f.startswith('{"out"')]) >= count)
        outs = [f for f in peer.connections[0]["frames"] if f.startswith('{"out"')]
        assert outs == ['{"out":%d}' % i for i in range(count)]
        items = await inbox.wait_for(count + 1)
        assert [env for env, _ in items[1:]] == [{"in": i} for i in range(count)]
    finally:
        server.close()
        await server.wait_closed()


async def test_refused_and_declined_first_attempts(lib, client_manager, inbox, caplog):
    port = free_port()
    with pytest.raises(RuntimeError) as failure:
        await client_manager.connect_engine_transport("et", "127.0.0.1", port, "P", IDENTIFY)
    refused = "Connection refused (os error 111)"
    assert str(failure.value) == f"could not connect to ws://127.0.0.1:{port}/: {refused}"
    assert client_manager.get_driver_names() == ["et"]
    # The error is kept before the first attempt is answered.
    assert client_manager.get_driver_status("et") == "ERROR"
    assert client_manager.get_driver_error("et") == f"WebSocket connection failed: {refused}"
    assert f"et: WebSocket connection failed: {refused}" in messages(caplog, logging.ERROR)
    await eventually(lambda: "et: Reconnecting in 2s..." in messages(caplog, logging.WARNING))
    assert await client_manager.connect_engine_transport("et", "127.0.0.1", port, "P", IDENTIFY) is None
    await client_manager.stop_all()
    assert client_manager.get_driver_status("et") == "ERROR"  # the last failure stays
    client_manager.drop_engine_transport("et")
    client_manager.drop_engine_transport("et")  # gone: nothing happens
    assert client_manager.get_driver_names() == []

    # A server that declines the upgrade.
    async def decline(path, headers):
        return http.HTTPStatus.NOT_FOUND, [], b"no"

    port = free_port()
    server = await websockets.serve(lambda ws, path: None, "127.0.0.1", port, process_request=decline)
    try:
        with pytest.raises(RuntimeError, match=rf"^could not connect to ws://127.0.0.1:{port}/: HTTP error: 404 Not Found$"):
            await client_manager.connect_engine_transport("declined", "127.0.0.1", port, "P", IDENTIFY)
    finally:
        client_manager.drop_engine_transport("declined")
        server.close()
        await server.wait_closed()

    # A name held by a server is kept, and nothing is started.
    client_manager.add_websocket_direct("srv", "127.0.0.1", free_port())
    assert await client_manager.connect_engine_transport("srv", "127.0.0.1", 1, "P", IDENTIFY) is None
    assert client_manager.get_driver_status("srv") == "STOPPED"

    with pytest.raises(OverflowError):
        client_manager.connect_engine_transport("x", "127.0.0.1", -1, "P", IDENTIFY)
    with pytest.raises(TypeError, match="^argument 'identify_frame'"):
        client_manager.connect_engine_transport("x", "127.0.0.1", 1, "P", None)
    assert "x" not in client_manager.get_driver_names()


async def test_ending_the_link_with_a_peer_that_never_answers_the_close(client_manager, caplog):
    """Dropping or stopping a link whose peer never answers the close frame
    cuts it after the grace, with no error line: nothing the peer sent was
    wrong."""
    from test_faults import Scripted

    peers = {how: await Scripted(lambda n: b"").start() for how in ("drop", "stop")}
    try:
        for how, peer in peers.items():
            await client_manager.connect_engine_transport(how, "127.0.0.1", peer.port, "P", IDENTIFY)
            await eventually(lambda: len(peer.received[0]) > 0)  # the identify frame
        client_manager.drop_engine_transport("drop")
        await client_manager.stop_all()
        await asyncio.sleep(3)  # past the 2 s grace
        for how in peers:
            assert [m for m in messages(caplog, logging.ERROR) if m.startswith(f"{how}: ")] == [], how
    finally:
        for peer in peers.values():
            await peer.close()


async def test_no_callback_drops_silently(lib, caplog):
    caplog.set_level(logging.DEBUG)
    peer = Peer()
    port = free_port()
    server = await serve_peer(peer, port)
    manager = lib.KestrelIPCManager()
    try:
        await manager.connect_engine_transport("bare", "127.0.0.1", port, "P", IDENTIFY)
        await peer.frames(0, 1)
        await peer.connections[0]["ws"].send('{"dropped":true}')
        await peer.connections[0]["ws"].send("not json")
        await eventually(lambda: any(m.startswith("bare: Invalid incoming JSON") for m in messages(caplog)))
        assert [m for m in messages(caplog, logging.ERROR) if m.startswith("bare: ")] == \
            [m for m in messages(caplog) if m.startswith("bare: Invalid incoming JSON")]
    finally:
        await manager.stop_all()
        server.close()
        await server.wait_closed()


# --- the slow scenarios' results -------------------------------------------------

async def test_backoff_of_a_refusing_peer(background):
    warnings, elapsed = await asyncio.wait_for(background["backoff"], 60)
    assert warnings == [f"backoff: Reconnecting in {d}s..." for d in (2, 4, 8, 16)]
    assert 13.5 <= elapsed <= 17


async def test_short_connections_do_not_reset_the_delay(background):
    warnings, opened, items = await asyncio.wait_for(background["flaky"], 60)
    assert warnings == [f"flaky: Reconnecting in {d}s..." for d in (2, 4, 8, 2)]
    gaps = [b - a for a, b in zip(opened, opened[1:])]
    for gap, expected in zip(gaps, (2, 4, 8, 8)):  # the last: 6 s up, then 2 s
        assert expected - 0.5 <= gap <= expected + 1.5
    assert [env["type"] for env, _ in items].count("engine_transport_up") >= 4


async def test_handshake_that_never_completes(background):
    text, elapsed, port, status = await asyncio.wait_for(background["mute"], 60)
    assert text == f"timed out connecting to ws://127.0.0.1:{port}/"
    assert 14.5 <= elapsed <= 17
    assert status == "RUNNING"


async def test_silent_peer_is_dropped(background):
    lines, silence, second_first, events = await asyncio.wait_for(background["silent"], 90)
    assert "silent: Nothing received for 30s; reconnecting" in lines
    assert 30 <= silence <= 42
    assert second_first == IDENTIFY
    assert [e["type"] for e in events[:3]] == ["engine_transport_up", "engine_transport_down", "engine_transport_up"]
