"""Hostile input and secrets: header values with control characters, the
origin rule over every path and method, malformed and oversized frames on
every transport, and the API key kept out of every text the library makes."""

import asyncio
import http.client
import json
import logging
import os
import socket
import time

import pytest
import websockets

from conftest import eventually, started_manager
from test_faults import IDENTIFY, Recorder, Scripted, lines, server_frame
from test_websocket_direct import client_frame, free_port, upgrade_request

ORIGIN = "http://app.example"
EVIL = "http://evil.example"
SECRET = "sec-key-90210"


def library_texts(caplog):
    return [r.getMessage() for r in caplog.records if r.name.startswith("quillmar_app_kestrel")]


def raw_exchange(port, payload, timeout=5.0):
    """Sends bytes on a fresh connection; what arrives until the server closes."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(timeout)
        s.sendall(payload)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return out


# --- header values with control characters --------------------------------------------

CONTROLS = [b"\x00", b"\x01", b"\x1b", b"\x7f", b"\r"]


@pytest.mark.parametrize("control", CONTROLS, ids=repr)
@pytest.mark.parametrize("name", [b"Origin", b"Content-Type", b"X-Other"])
async def test_http_header_value_with_a_control_character_is_refused(inbox, caplog, name, control):
    """The request is refused whole (no answer, or a 4xx) and nothing reaches
    the engine, even where the value would otherwise pass."""
    caplog.set_level(logging.DEBUG)
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", port, [ORIGIN]))
    try:
        values = {b"Origin": ORIGIN.encode(), b"Content-Type": b"application/json", b"X-Other": b"v"}
        headers = b"".join(k + b": " + (v + control + b"z" if k == name else v) + b"\r\n" for k, v in values.items())
        request = b"POST / HTTP/1.1\r\nHost: x\r\n" + headers + b"Content-Length: 2\r\nConnection: close\r\n\r\n{}"
        answer = await asyncio.to_thread(raw_exchange, port, request)
        assert answer == b"" or answer.startswith(b"HTTP/1.1 4"), answer[:200]
        await asyncio.sleep(0.1)
        assert inbox.items == []
        # The server goes on serving well-formed requests.
        good = request.replace(control + b"z", b"")
        assert (await asyncio.to_thread(raw_exchange, port, good)).startswith(b"HTTP/1.1 202 ")
    finally:
        await manager.stop_all()


async def test_folded_origin_does_not_pass(inbox):
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", port, [ORIGIN]))
    try:
        request = (f"POST / HTTP/1.1\r\nHost: x\r\nOrigin: {EVIL}\r\n {ORIGIN}\r\nContent-Type: application/json\r\n"
                   "Content-Length: 2\r\nConnection: close\r\n\r\n{}").encode()
        answer = await asyncio.to_thread(raw_exchange, port, request)
        assert answer == b"" or answer.startswith((b"HTTP/1.1 400", b"HTTP/1.1 403")), answer[:200]
        assert b"access-control-allow-origin" not in answer.lower()
        await asyncio.sleep(0.1)
        assert inbox.items == []
    finally:
        await manager.stop_all()


@pytest.mark.parametrize("control", CONTROLS, ids=repr)
async def test_websocket_handshake_header_with_a_control_character_fails(inbox, caplog, control):
    caplog.set_level(logging.DEBUG)
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("ws", "127.0.0.1", port))
    try:
        request = upgrade_request(port, "/").replace(b"\r\n\r\n", b"\r\nX-Other: a" + control + b"b\r\n\r\n")
        answer = await asyncio.to_thread(raw_exchange, port, request)
        assert not answer.startswith(b"HTTP/1.1 101"), answer[:200]
        await eventually(lambda: any(m.startswith("ws: WebSocket handshake failed: ")
                                     for m in lines(caplog, "ws", logging.WARNING)))
        assert not any("Client connected" in m for m in lines(caplog, "ws"))
    finally:
        await manager.stop_all()


@pytest.mark.parametrize("bad", ["\r", "\n", "\r\n", "\x00", "\x01", "\x1b", "\x7f"], ids=repr)
async def test_cloud_client_never_sends_an_api_key_with_a_control_character(lib, inbox, caplog, bad):
    caplog.set_level(logging.DEBUG)
    service = await Scripted(lambda n: b"").start()
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.add_websocket_api("cloud", [], api_key=SECRET + bad + "X-Injected: 1", url=f"ws://127.0.0.1:{service.port}/")
    try:
        assert await manager.start_all() == []
        await eventually(lambda: manager.get_driver_status("cloud") == "ERROR")
        error = manager.get_driver_error("cloud")
        assert error == "Failed to build WebSocket request: invalid value for header Authorization"
        assert lines(caplog, "cloud", logging.ERROR) == [f"cloud: {error}"]
        await asyncio.sleep(0.3)
        assert service.received == []  # nothing was dialled
        assert not [t for t in library_texts(caplog) + [repr(manager)] if SECRET in t]
    finally:
        await manager.stop_all()
        await service.close()


async def test_no_header_is_injected_through_a_url_or_host(lib, inbox, caplog):
    """A line break in the cloud client's URL or the engine transport's host
    never reaches the wire as a header of its own."""
    caplog.set_level(logging.DEBUG)
    service = await Scripted(lambda n: b"").start()
    port = service.port
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.add_websocket_api("path", [], url=f"ws://127.0.0.1:{port}/ws\r\nX-Injected: 1")
    manager.add_websocket_api("authority", [], url=f"ws://127.0.0.1:{port}\r\nX-Injected: 1/ws")
    try:
        assert await manager.start_all() == []
        for name in ("path", "authority"):
            await eventually(lambda: manager.get_driver_status(name) == "ERROR")
            assert manager.get_driver_error(name).startswith("Invalid WebSocket URL: ")
        with pytest.raises(RuntimeError, match="^could not connect to "):
            await manager.connect_engine_transport("et", f"127.0.0.1:{port}/\r\nX-Injected: 1\r\n", port, "P",
                                                   IDENTIFY)
        await asyncio.sleep(0.3)
        assert not any(b"X-Injected" in bytes(data) for data in service.received)
    finally:
        await manager.stop_all()
        await service.close()


# --- the origin rule on every path and method --------------------------------------------

METHODS = ["POST", "OPTIONS", "GET", "HEAD", "PUT", "DELETE", "PATCH", "post"]
PATHS = ["/", "/events", "/events?x=1", "/other", "/events/", "//events"]


def expected_status(method, path):
    if path.split("?")[0] not in ("/", "/events"):
        return 404
    return {"POST": 202, "OPTIONS": 204}.get(method, 405)


def origin_grid(port):
    """Every method on every path without an origin, with the allowed one and
    with another: (method, path, origin, status, headers, body) per request."""
    rows = []
    for origin in (None, ORIGIN, EVIL):
        for method in METHODS:
            for path in PATHS:
                headers = {"content-type": "application/json"}
                if origin:
                    headers["origin"] = origin
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request(method, path, body=b'{"k":1}' if method in ("POST", "post") else None, headers=headers)
                r = c.getresponse()
                body = r.read()
                rows.append((method, path, origin, r.status, {k.lower(): v for k, v in r.getheaders()}, body))
                c.close()
    return rows


async def test_origin_rule_on_every_path_and_method(inbox, caplog):
    caplog.set_level(logging.DEBUG)
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", port, [ORIGIN]))
    try:
        rows = await asyncio.to_thread(origin_grid, port)
        wrong = []
        for method, path, origin, status, headers, body in rows:
            if origin == EVIL:
                good = (status == 403 and "access-control-allow-origin" not in headers and "vary" not in headers
                        and (method == "HEAD" or json.loads(body) == {
                            "error": f"Origin not allowed: {EVIL}. Add it to transports.http_direct.allowed_origins "
                                     "to allow it."}))
            else:
                good = (status == expected_status(method, path) and headers.get("vary") == "Origin"
                        and headers.get("access-control-allow-origin") == origin)
            if not good:
                wrong.append((method, path, origin, status, headers))
        assert wrong == []
        delivered = 2 * len([p for p in PATHS if expected_status("POST", p) == 202])
        await inbox.wait_for(delivered)
        await asyncio.sleep(0.2)
        assert len(inbox.items) == delivered
        refusals = [m for m in lines(caplog, "http", logging.DEBUG) if m.startswith(
            f"http: Rejected request (403 Forbidden): Origin not allowed: {EVIL}.")]
        assert len(refusals) == len(METHODS) * len(PATHS)
    finally:
        await manager.stop_all()


# --- malformed and oversized frames ------------------------------------------------------

MALFORMED_CLIENT_FRAMES = {
    "unmasked": server_frame(0x1, b'{"a":1}'),
    "reserved bits": bytes([client_frame(0x1, b'{"a":1}')[0] | 0x40]) + client_frame(0x1, b'{"a":1}')[1:],
    "reserved opcode": client_frame(0x3, b"x"),
    "control frame over 125 bytes": client_frame(0x9, b"x" * 200),
    "fragmented control frame": bytes([0x09]) + client_frame(0x9, b"x")[1:],
    "continuation without a start": client_frame(0x0, b"x"),
    "close reason not UTF-8": client_frame(0x8, b"\x03\xe8\xff\xfe"),
    "length of 2**62": bytes([0x81, 0xFF]) + (1 << 62).to_bytes(8, "big") + os.urandom(4),
    "length past the message limit": bytes([0x81, 0xFF]) + (80 << 20).to_bytes(8, "big") + os.urandom(4),
}


async def malformed_exchange(port, frame):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(upgrade_request(port, "/"))
    assert (await r.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 101 ")
    w.write(frame)
    answer = await asyncio.wait_for(r.read(), 10)
    w.close()
    return answer


async def test_malformed_frames_end_only_their_connection_on_the_websocket_server(inbox, caplog):
    """Each protocol violation is answered with a close frame and the
    connection is dropped; nothing is forwarded, and a healthy connection
    beside them is served throughout."""
    caplog.set_level(logging.DEBUG)
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("ws", "127.0.0.1", port))
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None) as healthy:
            answers = await asyncio.gather(*(malformed_exchange(port, f) for f in MALFORMED_CLIENT_FRAMES.values()))
            for case, answer in zip(MALFORMED_CLIENT_FRAMES, answers):
                assert answer[:2] == b"\x88\x02", (case, answer[:20])  # a close frame with a code, then the end
                assert int.from_bytes(answer[2:4], "big") in (1002, 1007, 1009), (case, answer[:20])
            await eventually(lambda: len([m for m in lines(caplog, "ws") if "Client disconnected" in m])
                             == len(MALFORMED_CLIENT_FRAMES))
            errors = [m for m in lines(caplog, "ws", logging.DEBUG) if " error: " in m and m.startswith("ws: Connection ")]
            assert len(errors) == len(MALFORMED_CLIENT_FRAMES)
            await healthy.send('{"type":"ping","id":1}')
            assert await healthy.recv() == '{"type":"pong","id":1}'
            await healthy.send('{"healthy":true}')
            assert await inbox.wait_for(1) == [({"healthy": True}, "ws")]
        assert lines(caplog, "ws", logging.ERROR) == []
    finally:
        await manager.stop_all()


SERVER_FRAMES_THAT_END_THE_LINK = {
    "close frame, stream kept open": server_frame(0x8, b"\x03\xe8"),
    "masked": server_frame(0x1, b'{"a":1}', masked=True),
    "reserved bits": server_frame(0x1, b'{"a":1}', rsv=0x40),
    "length of 2**62": bytes([0x81, 0x7F]) + (1 << 62).to_bytes(8, "big"),
}


async def client_meets_frames_that_end_the_link(lib, caplog, kind):
    """One client per frame, each against a server that sends that frame on
    its first connection (and keeps the stream open), then behaves."""
    services = {case: await Scripted(lambda n, f=frame: f if n == 0 else b"").start()
                for case, frame in SERVER_FRAMES_THAT_END_THE_LINK.items()}
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    names = {case: f"{kind}-{i}" for i, case in enumerate(services)}
    try:
        if kind == "cloud":
            for case, service in services.items():
                manager.add_websocket_api(names[case], [], url=f"ws://127.0.0.1:{service.port}/")
            assert await manager.start_all() == []
        else:
            for case, service in services.items():
                await manager.connect_engine_transport(names[case], "127.0.0.1", service.port, "P", IDENTIFY)
        await eventually(lambda: all(len(s.received) >= 2 for s in services.values()), 10)
        for case in services:
            if case.startswith("close frame"):
                continue  # a close ends the link without an error line
            assert any(m.startswith(f"{names[case]}: WebSocket error: ")
                       for m in lines(caplog, names[case], logging.ERROR)), case
    finally:
        await manager.stop_all()
        for service in services.values():
            await service.close()


@pytest.mark.parametrize("kind", ["cloud", "engine"])
async def test_frames_from_the_server_that_end_the_link(lib, caplog, kind):
    """A close frame, or a protocol error (logged as a stream error), drops
    the link at once, whether or not the server closes its stream; the client
    reconnects."""
    caplog.set_level(logging.DEBUG)
    await client_meets_frames_that_end_the_link(lib, caplog, kind)


BIG = 4 << 20


async def serving_frames(texts):
    """A server that sends these texts as frames on its first connection."""
    frames = b"".join(server_frame(0x1, t.encode()) for t in texts)
    return await Scripted(lambda n: frames if n == 0 else b"").start()


async def big_to_server(lib, inbox, caplog):
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("ws", "127.0.0.1", port))
    async with websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None, max_size=None) as c:
        await c.send(json.dumps({"blob": "b" * BIG}))
        return manager, await inbox.wait_for(1, timeout=30)


async def big_from_peer(lib, inbox, caplog):
    peer = await serving_frames([json.dumps({"blob": "b" * BIG})])
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    await manager.connect_engine_transport("et", "127.0.0.1", peer.port, "P", IDENTIFY)
    items = await inbox.wait_for(2, timeout=30)
    await peer.close()
    return manager, items[1:]


async def big_from_service(lib, inbox, caplog):
    service = await serving_frames([json.dumps({"blob": "b" * BIG})])
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    manager.add_websocket_api("cloud", [], url=f"ws://127.0.0.1:{service.port}/")
    assert await manager.start_all() == []
    items = await inbox.wait_for(1, timeout=30)
    await service.close()
    return manager, items


@pytest.mark.parametrize("scenario", [big_to_server, big_from_peer, big_from_service],
                         ids=["websocket_server", "engine_transport", "cloud"])
async def test_large_frames_arrive_whole(lib, inbox, caplog, scenario):
    lib.capture_event_loop()
    manager, items = await scenario(lib, inbox, caplog)
    try:
        assert len(items) == 1 and items[0][0] == {"blob": "b" * BIG}
    finally:
        await manager.stop_all()


def nested(depth):
    return '{"a":' * depth + "1" + "}" * depth


async def nesting_over_local(lib, inbox, texts):
    engine_id = f"n{os.getpid()}"
    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    r, w = await asyncio.open_unix_connection(lib.local_socket_path(engine_id), limit=1 << 24)
    for text in texts:
        w.write(text.encode() + b"\n")
    await w.drain()
    return manager, lambda: w.close()


async def nesting_over_http(lib, inbox, texts, statuses=None):
    """Posts each text; (status, body) of each answer goes to statuses."""
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", port, []))

    def post_all():
        for text in texts:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("POST", "/", body=text, headers={"content-type": "application/json"})
            r = c.getresponse()
            body = r.read()
            if statuses is not None:
                statuses.append((r.status, body.decode()))
            c.close()

    await asyncio.to_thread(post_all)
    return manager, lambda: None


async def nesting_over_server(lib, inbox, texts):
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("ws", "127.0.0.1", port))
    c = await websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None)
    for text in texts:
        await c.send(text)
    return manager, lambda: asyncio.ensure_future(c.close())


async def nesting_from_peer(lib, inbox, texts):
    peer = await serving_frames(texts)
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    await manager.connect_engine_transport("et", "127.0.0.1", peer.port, "P", IDENTIFY)
    return manager, lambda: asyncio.ensure_future(peer.close())


async def nesting_from_service(lib, inbox, texts):
    service = await serving_frames(texts)
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    manager.add_websocket_api("cloud", [], url=f"ws://127.0.0.1:{service.port}/")
    assert await manager.start_all() == []
    return manager, lambda: asyncio.ensure_future(service.close())


@pytest.mark.parametrize("scenario", [
    nesting_over_local, nesting_over_http, nesting_from_service, nesting_over_server, nesting_from_peer,
], ids=["local_socket", "http", "cloud", "websocket_server", "engine_transport"])
async def test_deeply_nested_envelopes(lib, inbox, caplog, tmp_socket_dir, scenario):
    """A nesting a real envelope may have (64 levels) is forwarded; one of a
    hundred thousand levels is refused without harm, and the next envelope
    on the same link still arrives."""
    caplog.set_level(logging.DEBUG)
    lib.capture_event_loop()
    texts = [nested(64), nested(100000), '{"after":1}']
    manager, close = await scenario(lib, inbox, texts)
    try:
        await eventually(lambda: any(env.get("after") == 1 for env, _ in inbox.items), 10)
        envelopes = [env for env, _ in inbox.items if "type" not in env]
        assert [list(env)[0] for env in envelopes] == ["a", "after"]
        depth, value = 0, envelopes[0]
        while isinstance(value, dict):
            depth, value = depth + 1, value["a"]
        assert depth == 64
    finally:
        close()
        await manager.stop_all()


# --- the API key in texts ---------------------------------------------------------------

async def echo_unauthorized(reader, writer):
    """Answers the opening handshake with 401, echoing the Authorization header
    in a header and in the body."""
    request = await reader.readuntil(b"\r\n\r\n")
    auth = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
            if line.lower().startswith(b"authorization:")]
    echo = auth[0] if auth else b"none"
    writer.write(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm="' + echo + b'"\r\nContent-Length: '
                 + str(len(echo)).encode() + b"\r\n\r\n" + echo)
    await writer.drain()
    writer.close()


async def test_api_key_stays_out_of_every_text(lib, inbox, caplog):
    """Refused, rejected with the key echoed back, dropped after the
    handshake, refused as a header value, stopped: no log line, error text,
    exception text or repr carries the key."""
    caplog.set_level(logging.DEBUG)
    echo = await asyncio.start_server(echo_unauthorized, "127.0.0.1", 0)
    dropping = await websockets.serve(lambda ws, path=None: ws.close(), "127.0.0.1", 0)
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    urls = {
        "refused": f"ws://127.0.0.1:{free_port()}/",
        "echo": f"ws://127.0.0.1:{echo.sockets[0].getsockname()[1]}/",
        "dropping": f"ws://127.0.0.1:{dropping.sockets[0].getsockname()[1]}/",
    }
    for name, url in urls.items():
        manager.add_websocket_api(name, ["t"], api_key=SECRET, url=url)
    manager.add_websocket_api("badkey", [], api_key=SECRET + "\n", url=urls["echo"])
    manager.add_websocket_api("unstarted", [], api_key=SECRET, url=urls["echo"])
    exceptions = []
    try:
        with pytest.raises(RuntimeError) as e:
            await manager.publish_to("{}", None, "unstarted")
        exceptions.append(str(e.value))
        manager.drop_engine_transport("unstarted")
        assert await manager.start_all() == []
        await eventually(lambda: "dropping: WebSocket connection re-established" in lines(caplog, "dropping"), 10)
        await eventually(lambda: all(manager.get_driver_error(n) for n in ("refused", "echo", "badkey")))
        assert manager.get_driver_error("echo").startswith("WebSocket connection failed: ")
        await manager.broadcast(json.dumps({"type": "t", "payload": {"k": 1}}), "t")
        texts = library_texts(caplog) + exceptions + [repr(manager), str(manager.get_driver_names())]
        for name in manager.get_driver_names():
            texts += [str(manager.get_driver_status(name)), str(manager.get_driver_error(name)),
                      str(manager.get_driver_url(name))]
        await manager.stop_all()
        texts += library_texts(caplog)
        assert [t for t in texts if SECRET in t] == []
    finally:
        await manager.stop_all()
        echo.close()
        dropping.close()
