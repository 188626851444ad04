"""Hostile input at the edges of the local socket and the WebSocket drivers:
engine ids that are no file name, user information in URLs, absolute-form
request targets, and responses that name no software."""

import asyncio
import http.client
import logging
import os
import socket

import pytest
import websockets

from conftest import eventually, started_manager
from test_faults import IDENTIFY
from test_websocket_direct import client_frame, direct, free_port, upgrade_request  # noqa: F401 (fixture)

SECRET = "hm-secret-31337"


def library_texts(caplog):
    return [r.getMessage() for r in caplog.records if r.name.startswith("quillmar_app_kestrel")]


# --- engine ids -------------------------------------------------------------------------

BAD_IDS = {
    "nul": ("a.sock\0zzz", 'the engine id "a.sock\\0zzz" holds a NUL byte'),
    "slash": ("sub/x", 'the engine id "sub/x" holds "/"'),
    "parent": ("../x", 'the engine id "../x" holds "/"'),
    "dot": (".", 'the engine id "." is "." or ".."'),
    "dotdot": ("..", 'the engine id ".." is "." or ".."'),
}


def bad_id_text(why):
    return f"Failed to bind Unix socket: {why}, so it cannot name a socket file"


@pytest.mark.parametrize("case", BAD_IDS.values(), ids=BAD_IDS.keys())
async def test_engine_id_that_is_no_file_name_binds_nothing(lib, inbox, tmp_socket_dir, case):
    """The start fails with the bind text and touches no file, and
    local_socket_path refuses with the same text; the engine whose address
    the cut-short NUL path would take keeps serving it."""
    engine_id, why = case
    text = bad_id_text(why)
    with pytest.raises(ValueError) as e:
        lib.local_socket_path(engine_id)
    assert str(e.value) == text

    neighbour = await started_manager(inbox, lambda m: m.add_local_socket("a", "a"))
    served = lib.local_socket_path("a")
    sock_dir = os.path.dirname(served)
    before = sorted(os.listdir(tmp_socket_dir)), sorted(os.listdir(sock_dir))
    manager = lib.KestrelIPCManager()
    manager.add_local_socket("bad", engine_id)
    try:
        assert await manager.start_all() == [("bad", text)]
        assert manager.get_driver_status("bad") == "STOPPED"
        await manager.stop_all()
        await asyncio.sleep(0.1)
        assert (sorted(os.listdir(tmp_socket_dir)), sorted(os.listdir(sock_dir))) == before
        r, w = await asyncio.open_unix_connection(served)
        w.write(b'{"n":1}\n')
        await inbox.wait_for(1)
        w.close()
    finally:
        await manager.stop_all()
        await neighbour.stop_all()


@pytest.mark.parametrize("engine_id", ["...", ".x", "a..b", "a\\b"])
async def test_engine_ids_with_dots_and_backslashes_still_serve(lib, inbox, tmp_socket_dir, engine_id):
    path = lib.local_socket_path(engine_id)
    assert os.path.basename(path) == engine_id + ".sock"
    manager = await started_manager(inbox, lambda m: m.add_local_socket("ok", engine_id))
    try:
        r, w = await asyncio.open_unix_connection(path)
        w.write(b"[1]\n")
        assert (await inbox.wait_for(1))[0] == ([1], "ok")
        w.close()
    finally:
        await manager.stop_all()


# --- user information in URLs -------------------------------------------------------

async def accepting_server():
    async def hold(ws, path=None):
        await ws.wait_closed()

    return await websockets.serve(hold, "127.0.0.1", 0)


async def test_user_information_is_redacted_in_every_text(lib, inbox, caplog, monkeypatch):
    """Cloud client URLs given, taken from the environment, and not parsing;
    an engine transport host holding user information: the start lines, the
    connect lines and the error texts write the user information as ***."""
    caplog.set_level(logging.DEBUG)
    server = await accepting_server()
    port = server.sockets[0].getsockname()[1]
    refused = free_port()
    monkeypatch.setenv("QUILLMAR_API_BASE_URL", f"http://env:{SECRET}@127.0.0.1:{port}/")
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    manager.add_websocket_api("given", [], url=f"ws://user:{SECRET}@127.0.0.1:{port}/ws?k=1")
    manager.add_websocket_api("env", [])
    manager.add_websocket_api("unparsed", [], url=f"ws://{SECRET}@[::1/x")
    try:
        assert await manager.start_all() == []
        await eventually(lambda: manager.get_driver_error("unparsed") is not None)
        with pytest.raises(RuntimeError) as e:
            await manager.connect_engine_transport("link", f"{SECRET}@127.0.0.1", refused, "P", IDENTIFY)
        assert str(e.value).startswith(f"could not connect to ws://***@127.0.0.1:{refused}/: ")
        texts = library_texts(caplog) + [str(e.value)]
        texts += [str(manager.get_driver_error(n)) for n in manager.get_driver_names()]
        assert [t for t in texts if SECRET in t] == []
        for line in [f"given: Connecting to ws://***@127.0.0.1:{port}/ws?k=1",
                     f"given: WebSocket API driver starting, connecting to ws://***@127.0.0.1:{port}/ws?k=1",
                     f"env: Connecting to ws://***@127.0.0.1:{port}/ws/engines/events?version=v2",
                     "unparsed: WebSocket API driver starting, connecting to ws://***@[::1/x",
                     f"link: WebSocket Direct client connecting to ws://***@127.0.0.1:{refused}/"]:
            assert line in texts
        # The driver's own URL is what it dials, unchanged.
        assert manager.get_driver_url("given") == f"ws://user:{SECRET}@127.0.0.1:{port}/ws?k=1"
    finally:
        await manager.stop_all()
        server.close()


# --- absolute-form targets and the Server field -----------------------------------------

def header_blocks(data):
    """The header blocks of the responses in data, each as a list of lines."""
    blocks = []
    while b"\r\n\r\n" in data:
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        blocks.append(lines)
        length = [int(v) for n, _, v in (x.partition(b":") for x in lines[1:]) if n.lower() == b"content-length"]
        data = data[length[0]:] if length else data
    return blocks


def server_fields(blocks):
    return [line for block in blocks for line in block[1:] if line.lower().startswith(b"server:")]


async def exchange(port, request, until_close):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(request)
    if until_close:
        data = await asyncio.wait_for(r.read(), 5)
    else:
        data = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 5)
        if data.startswith(b"HTTP/1.1 100"):
            data += await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 5)
    return r, w, data


@pytest.mark.parametrize("target", ["http://127.0.0.1/ws/engines/events", "ws://h:1/?version=2", "HTTP://h"])
async def test_absolute_form_target_is_admitted(direct, target):
    manager, port = direct
    r, w, head = await exchange(port, upgrade_request(port, target), until_close=False)
    try:
        assert head.startswith(b"HTTP/1.1 101 ")
        w.write(client_frame(1, b'{"type":"ping","id":1}'))
        reply = b'{"type":"pong","id":1}'
        assert await asyncio.wait_for(r.readexactly(2 + len(reply)), 5) == bytes([0x81, len(reply)]) + reply
    finally:
        w.close()


async def test_absolute_form_target_with_another_path_is_refused(direct, caplog):
    manager, port = direct
    _, w, data = await exchange(port, upgrade_request(port, "http://h/ws/engines/events/x?y=1"), until_close=True)
    w.close()
    assert data.startswith(b"HTTP/1.1 404 Not Found\r\n")
    assert data.endswith(b"\r\n\r\nNot Found: /ws/engines/events/x")
    assert "direct: Rejected connection to unknown path: /ws/engines/events/x" in library_texts(caplog)


def altered_upgrade(port, old, new):
    return upgrade_request(port, "/").replace(old, new)


WS_RESPONSES = {
    "upgrade": (lambda p: upgrade_request(p, "/"), False, [b"HTTP/1.1 101 "]),
    "continue": (lambda p: altered_upgrade(p, b"\r\n\r\n", b"\r\nExpect: 100-continue\r\n\r\n"), False,
                 [b"HTTP/1.1 100 ", b"HTTP/1.1 101 "]),
    "no upgrade": (lambda p: b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", True, [b"HTTP/1.1 400 "]),
    "old version": (lambda p: altered_upgrade(p, b"Version: 13", b"Version: 12"), True, [b"HTTP/1.1 426 "]),
    "unknown path": (lambda p: upgrade_request(p, "/nope"), True, [b"HTTP/1.1 404 "]),
}


@pytest.mark.parametrize("case", WS_RESPONSES.values(), ids=WS_RESPONSES.keys())
async def test_websocket_server_responses_name_no_software(direct, case):
    manager, port = direct
    request, until_close, statuses = case
    _, w, data = await exchange(port, request(port), until_close)
    w.close()
    blocks = header_blocks(data)
    assert [b[0][:len(s)] for b, s in zip(blocks, statuses)] == statuses and len(blocks) == len(statuses)
    assert server_fields(blocks) == []


def status_and_server(port, method, path, body, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader("Server")
    finally:
        conn.close()


async def test_http_server_responses_name_no_software(inbox):
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", port, ["http://a.example"]))
    try:
        seen = []
        for method, path, body, headers in [("POST", "/", b"{}", {"Content-Type": "application/json"}),
                                            ("OPTIONS", "/", None, {"Origin": "http://a.example"}),
                                            ("GET", "/nope", None, {}),
                                            ("POST", "/", b"[", {"Content-Type": "application/json"})]:
            seen.append(await asyncio.to_thread(status_and_server, port, method, path, body, headers))
        assert [server for _, server in seen] == [None] * 4
        assert len({status for status, _ in seen}) >= 3
    finally:
        await manager.stop_all()
