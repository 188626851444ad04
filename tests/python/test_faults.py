"""Faults from outside the engine: servers that accept and never answer,
listeners taken by another process, a socket directory replaced under a
running driver, a process out of descriptors, peers that half-close, and the
interpreter exiting while every transport carries traffic."""

import asyncio
import base64
import hashlib
import json
import logging
import os
import re
import socket
import stat
import subprocess
import sys
import textwrap
import time

import pytest
import websockets

from conftest import ROOT, Inbox, eventually, started_manager
from test_websocket_direct import client_frame, free_port, upgrade_request

HERE = os.path.dirname(os.path.abspath(__file__))
PKG = os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python"))
API = "quillmar_app_kestrel.drivers.websocket_api"
WD = "quillmar_app_kestrel.drivers.websocket_direct"
HTTP = "quillmar_app_kestrel.drivers.http_direct"
UNIX = "quillmar_app_kestrel.drivers.local_socket.unix"
SECRET = "fault-key-0815"
IDENTIFY = '{"type":"identify","payload":{"engine_id":"ME"}}'
IN_USE = "Address already in use (os error 98)"
SANITIZED = bool(os.environ.get("KESTREL_SANITIZED"))


def lines(caplog, driver, level=None, at_least=logging.NOTSET):
    """Messages of one driver's lines (any library logger): at one level, or
    at least at another."""
    return [r.getMessage() for r in caplog.records if r.name.startswith("quillmar_app_kestrel")
            and r.getMessage().startswith(driver + ": ") and (level is None or r.levelno == level)
            and r.levelno >= at_least]


def sub(topic):
    return json.dumps({"type": "subscribe", "topic": topic, "payload": {}}, separators=(",", ":"))


def accept_key(request):
    key = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
           if line.lower().startswith(b"sec-websocket-key")][0]
    return base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())


def server_frame(opcode, payload, *, masked=False, rsv=0):
    """One frame as a server would send it (unmasked unless asked)."""
    head = bytes([0x80 | rsv | opcode])
    mask_bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Mute:
    """Accepts TCP connections and never reads or answers."""

    def __init__(self):
        self.writers = []

    async def start(self):
        self.server = await asyncio.start_server(self._client, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _client(self, reader, writer):
        self.writers.append(writer)

    async def stop_listening(self):
        self.server.close()
        await self.server.wait_closed()

    def drop_connections(self):
        for w in self.writers:
            w.close()


class Scripted:
    """A WebSocket server written by hand: completes each opening handshake,
    then sends the bytes that `script(n)` gives for the n-th connection (0
    first) and, when `half_close` is set, ends its side of the stream while
    still reading. Records what each connection sent, raw."""

    def __init__(self, script, half_close=False):
        self.script = script
        self.half_close = half_close
        self.received = []
        self.writers = []

    async def start(self, port=0):
        self.server = await asyncio.start_server(self._client, "127.0.0.1", port)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _client(self, reader, writer):
        index = len(self.received)
        data = bytearray()
        self.received.append(data)
        self.writers.append(writer)
        request = await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept_key(request) + b"\r\n\r\n" + self.script(index))
        if self.half_close and index == 0:
            writer.write_eof()
        await writer.drain()
        try:
            while chunk := await reader.read(65536):
                data.extend(chunk)
        except ConnectionError:
            pass

    async def close(self):
        for w in self.writers:
            w.close()
        self.server.close()
        await self.server.wait_closed()


class Recorder:
    """A `websockets` server that keeps the frames of each connection."""

    def __init__(self):
        self.connections = []

    async def start(self, port):
        self.server = await websockets.serve(self._handler, "127.0.0.1", port, ping_interval=None)
        return self

    async def _handler(self, ws, path=None):
        frames = []
        self.connections.append(frames)
        try:
            async for frame in ws:
                frames.append(frame)
        except websockets.ConnectionClosed:
            pass

    async def close(self):
        self.server.close()
        await self.server.wait_closed()


# --- a server that accepts and never answers ----------------------------------------

async def test_server_that_accepts_and_never_answers(lib, inbox, caplog):
    """Both clients wait on the silent attempt without a time limit of their
    own; the start answers after 15 seconds. Once the server gives up, the
    failure shows in the log and the error cell, and the next attempt reaches
    the real server that took the port over."""
    caplog.set_level(logging.DEBUG)
    cloud_mute, peer_mute = await Mute().start(), await Mute().start()
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    cloud_url = f"ws://127.0.0.1:{cloud_mute.port}/ws"
    peer_url = f"ws://127.0.0.1:{peer_mute.port}/"
    manager.add_websocket_api("cloud", ["t"], api_key=SECRET, url=cloud_url)
    began = time.monotonic()

    async def start_cloud():
        report = await manager.start_all()
        return report, time.monotonic() - began

    async def connect_transport():
        with pytest.raises(RuntimeError) as failure:
            await manager.connect_engine_transport("et", "127.0.0.1", peer_mute.port, "PEER", IDENTIFY)
        return str(failure.value), time.monotonic() - began

    cloud_service, peer = None, None
    try:
        (report, cloud_wait), (et_error, et_wait) = await asyncio.gather(start_cloud(), connect_transport())
        assert report == [] and 14.8 <= cloud_wait <= 17, cloud_wait
        assert et_error == f"timed out connecting to {peer_url}" and 14.8 <= et_wait <= 17, et_wait
        for name in ("cloud", "et"):
            assert manager.get_driver_status(name) == "RUNNING"
            assert manager.get_driver_error(name) is None
            assert lines(caplog, name, at_least=logging.WARNING) == []
        assert lines(caplog, "cloud").count(f"cloud: Connecting to {cloud_url}") == 1
        assert len(cloud_mute.writers) == len(peer_mute.writers) == 1  # one attempt each, still waiting

        # The silent servers give up and go away: the waiting attempts fail.
        await cloud_mute.stop_listening()
        await peer_mute.stop_listening()
        cloud_mute.drop_connections()
        peer_mute.drop_connections()
        await eventually(lambda: manager.get_driver_status("cloud") == "ERROR"
                         and manager.get_driver_status("et") == "ERROR", timeout=5)
        for name in ("cloud", "et"):
            error = manager.get_driver_error(name)
            assert error.startswith("WebSocket connection failed: ")
            assert f"{name}: {error}" in lines(caplog, name, logging.ERROR)
        assert "et: Reconnecting in 2s..." in lines(caplog, "et", logging.WARNING)

        # Real servers take the ports over; the next attempts reach them.
        cloud_service = await Recorder().start(cloud_mute.port)
        peer = await Recorder().start(peer_mute.port)
        await eventually(lambda: cloud_service.connections and cloud_service.connections[0] == [sub("t")], 15)
        await eventually(lambda: peer.connections and peer.connections[0][:1] == [IDENTIFY], 15)
        await eventually(lambda: manager.get_driver_status("cloud") == manager.get_driver_status("et") == "RUNNING")
        assert manager.get_driver_error("cloud") is None and manager.get_driver_error("et") is None
        assert "cloud: WebSocket connection re-established" in lines(caplog, "cloud", logging.INFO)
        items = await inbox.wait_for(1)
        assert items == [({"type": "engine_transport_up", "payload": {"engine_id": "PEER"}}, "et")]

        await manager.publish_to('{"type":"after","payload":1}', None, "cloud")
        await manager.publish_to('{"after":"recovery"}', None, "et")
        await eventually(lambda: '{"type":"after","payload":1,"topic":null}' in cloud_service.connections[0])
        await eventually(lambda: '{"after":"recovery"}' in peer.connections[0])
        assert not [r for r in caplog.records if r.name.startswith("quillmar_app_kestrel") and SECRET in r.getMessage()]
    finally:
        await manager.stop_all()
        for server in (cloud_service, peer):
            if server:
                await server.close()


# --- a listener taken by another process ---------------------------------------------

HOLDER = textwrap.dedent("""
    import socket, sys
    held = []
    for entry in sys.argv[1:]:
        kind, _, where = entry.partition(":")
        if kind == "unix":
            s = socket.socket(socket.AF_UNIX)
            s.bind(where)
        else:
            host, _, port = where.rpartition(":")
            s = socket.socket()
            s.bind((host, int(port)))
        s.listen()
        held.append(s)
    print("ready", flush=True)
    sys.stdin.read()
""")


async def test_listeners_taken_by_another_process(lib, inbox, caplog, tmp_socket_dir, engine_id):
    """Each start answers with its bind text and leaves the driver stopped and
    silent; once the other process is gone, the same drivers start and serve."""
    caplog.set_level(logging.DEBUG)
    lib.capture_event_loop()
    ws_port, http_port, wildcard_port = free_port(), free_port(), free_port()
    path = lib.local_socket_path(engine_id)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, f"tcp:127.0.0.1:{ws_port}", f"tcp:127.0.0.1:{http_port}",
         f"tcp:0.0.0.0:{wildcard_port}", f"unix:{path}"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        manager = lib.KestrelIPCManager()
        manager.set_on_message_callback(inbox.callback)
        manager.add_websocket_direct("ws", "127.0.0.1", ws_port)
        manager.add_http_direct("http", "127.0.0.1", http_port, [])
        manager.add_websocket_direct("wildcard", "127.0.0.1", wildcard_port)  # held on 0.0.0.0
        manager.add_local_socket("local", engine_id)
        names = ("ws", "http", "wildcard", "local")
        assert dict(await manager.start_all()) == {
            "ws": f"Failed to bind to 127.0.0.1:{ws_port}: {IN_USE}",
            "http": f"Failed to bind to 127.0.0.1:{http_port}: {IN_USE}",
            "wildcard": f"Failed to bind to 127.0.0.1:{wildcard_port}: {IN_USE}",
            "local": f'Another engine is already serving the local socket at "{path}". Set QVL_ENGINE_ID to give '
                     "this engine its own identity, or stop the other engine first.",
        }
        for name in names:
            assert manager.get_driver_status(name) == "STOPPED"
            assert manager.get_driver_error(name) is None
            assert lines(caplog, name) == []
        assert stat.S_ISSOCK(os.lstat(path).st_mode)  # the other process's socket stays
    finally:
        holder.stdin.close()
        holder.wait(10)

    try:
        assert await manager.start_all() == []
        assert all(manager.get_driver_status(name) == "RUNNING" for name in names)
        for port in (ws_port, wildcard_port):
            async with websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None) as c:
                await c.send('{"type":"ping"}')
                assert await c.recv() == '{"type":"pong"}'
        r, w = await asyncio.open_connection("127.0.0.1", http_port)
        w.write(b"OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert (await r.read()).startswith(b"HTTP/1.1 204 ")
        w.close()
        r, w = await asyncio.open_unix_connection(path)
        w.write(b'{"served":true}\n')
        assert (await inbox.wait_for(1))[0][0]["served"] is True
        w.close()
    finally:
        await manager.stop_all()


# --- the socket directory replaced during a run ------------------------------------------

REPLACEMENTS = ["directory", "symlink", "file", "removed"] + (["foreign"] if os.getuid() == 0 else [])


@pytest.mark.parametrize("replacement", REPLACEMENTS)
async def test_socket_directory_replaced_during_a_run(lib, inbox, caplog, tmp_socket_dir, engine_id, tmp_path,
                                                      replacement):
    """The running driver keeps serving the clients it has; the path no longer
    leads to it; stop ignores what it finds at the path; the next start checks
    the new entry afresh."""
    caplog.set_level(logging.DEBUG)
    # A name of its own: the lines of an earlier test's driver that is still
    # stopping must not pass for this driver's (its late "Unix socket
    # stopped" once let the restart race this driver's own shutdown, which
    # then removed the new socket file).
    name = f"replaced-{replacement}"
    manager = await started_manager(inbox, lambda m: m.add_local_socket(name, engine_id))
    path = lib.local_socket_path(engine_id)
    directory = os.path.dirname(path)
    r, w = await asyncio.open_unix_connection(path)
    await eventually(lambda: any("Client connected" in m for m in lines(caplog, name)))

    os.rename(directory, directory + ".old")
    if replacement == "directory":
        os.mkdir(directory)
        os.chmod(directory, 0o755)
    elif replacement == "symlink":
        (tmp_path / "elsewhere").mkdir()
        os.symlink(tmp_path / "elsewhere", directory)
    elif replacement == "file":
        with open(directory, "w") as f:
            f.write("not a directory")
    elif replacement == "foreign":
        os.mkdir(directory, 0o700)
        os.chown(directory, 12345, -1)

    w.write(b'{"still":"served"}\n')
    await w.drain()
    assert (await inbox.wait_for(1))[0][0]["still"] == "served"
    await manager.broadcast('{"to":"client"}', None)
    assert await r.readline() == b'{"to":"client"}\n'
    assert manager.get_driver_status(name) == "RUNNING"
    with pytest.raises(OSError):
        await asyncio.open_unix_connection(path)

    await manager.stop_all()
    await eventually(lambda: f"{name}: Unix socket stopped" in lines(caplog, name))
    assert lines(caplog, name, at_least=logging.WARNING) == []
    w.close()

    report = await manager.start_all()
    if replacement in ("directory", "removed"):
        assert report == []
        assert stat.S_IMODE(os.lstat(directory).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        r, w = await asyncio.open_unix_connection(path)
        w.write(b'{"new":"client"}\n')
        assert (await inbox.wait_for(2))[1][0]["new"] == "client"
        w.close()
    elif replacement == "symlink":
        assert report == [(name, f'The socket directory path "{directory}" is not a directory. Move it aside, or '
                              "point TMPDIR (macOS) or XDG_RUNTIME_DIR (Linux) somewhere else.")]
        assert os.listdir(tmp_path / "elsewhere") == []
    elif replacement == "file":
        assert len(report) == 1
        assert report[0][1].startswith(f'Failed to create the socket directory "{directory}": ')
        assert open(directory).read() == "not a directory"
    else:
        assert report == [(name, f'The socket directory "{directory}" is owned by uid 12345, not this engine\'s '
                              "uid 0, so a socket bound inside it could be replaced by its owner. Point TMPDIR "
                              "(macOS) or XDG_RUNTIME_DIR (Linux) at a directory this user owns.")]
        assert os.listdir(directory) == []
    if report:
        assert manager.get_driver_status(name) == "STOPPED"
    await manager.stop_all()


# --- descriptors exhausted at accept time ---------------------------------------------

def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.xfail(SANITIZED, strict=True, reason=(
    "UndefinedBehaviorSanitizer probes memory through a pipe before each dynamic type check; with every "
    "descriptor taken the probe fails and the check reports a valid object as having an invalid vptr "
    "(the same run passes under AddressSanitizer with that check off)"))
def test_descriptor_exhaustion_at_accept(tmp_socket_dir):
    """With every descriptor taken, each accept loop logs its error line and
    backs off; the local socket keeps "Accept error: {}" for good. Once
    descriptors are free, the clients that waited in the backlog are served."""
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "faults_fd_child.py"), PKG, "128"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    clients = []
    try:
        address = json.loads(child.stdout.readline())
        local = socket.socket(socket.AF_UNIX)
        local.connect(address["path"])
        local.sendall(b'{"from":"local"}\n')
        ws = socket.create_connection(("127.0.0.1", address["ws"]))
        ws.sendall(upgrade_request(address["ws"], "/"))
        web = socket.create_connection(("127.0.0.1", address["http"]))
        web.sendall(b'POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n'
                    b'{"from":"http"}')
        clients = [local, ws, web]
        time.sleep(0.5)  # the accepts fail meanwhile
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "freed\n"
        for s in clients:
            s.settimeout(10)
        assert read_head(ws).startswith(b"HTTP/1.1 101 ")
        ws.sendall(client_frame(0x1, b'{"from":"ws"}'))
        assert read_head(web).startswith(b"HTTP/1.1 202 ")
        child.stdin.write("3\n")
        child.stdin.flush()
        report = json.loads(child.stdout.readline())
        assert child.wait(30) == 0
    except (OSError, ValueError, AssertionError) as e:
        child.kill()
        raise AssertionError(f"{e!r}; the engine's stderr: {child.stderr.read()[-3000:]}") from e
    finally:
        for s in clients:
            s.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    stderr = child.stderr.read()
    assert "Traceback" not in stderr, stderr[-2000:]
    assert report["held"] > 0

    errors = {}
    for driver, logger in (("local", UNIX), ("ws", WD), ("http", HTTP)):
        name, level, text = report["accept_errors"][driver]
        assert (name, level) == (logger, "ERROR")
        prefix = f"{driver}: Error accepting connection: "
        assert text.startswith(prefix + "Too many open files"), text
        errors[driver] = text[len(prefix):]
        # The loop backs off: one line a second at most, not one per retry.
        assert 1 <= report["counts_while_full"][driver] <= 2, report["counts_while_full"]
    # The errors stop once descriptors are free.
    assert report["counts_at_end"] == report["counts_once_freed"]

    for key in ("status_while_full", "status_after"):
        status = report[key]
        assert status["local"] == ["ERROR", f"Accept error: {errors['local']}"], key
        assert status["ws"] == ["RUNNING", None] and status["http"] == ["RUNNING", None], key
    by_source = {source: envelope for source, envelope in report["seen"]}
    assert by_source["local"]["from"] == "local" and by_source["local"]["_client_id"].startswith("unix-")
    assert by_source["ws"] == {"from": "ws"} and by_source["http"] == {"from": "http"}
    assert report["others"] == []


# --- peers that half-close ------------------------------------------------------------

async def half_close_websocket_server(lib, inbox, caplog):
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_websocket_direct("ws", "127.0.0.1", port))
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(upgrade_request(port, "/"))
    assert (await r.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 101 ")
    w.write(client_frame(0x1, b'{"type":"identify","payload":{"engine_id":"H"}}') + client_frame(0x1, b'{"n":1}'))
    w.write_eof()
    items = await inbox.wait_for(3)
    cid = items[0][0]["payload"]["connection_id"]
    assert [env for env, _ in items] == [
        {"type": "engine_transport_up", "payload": {"engine_id": "H", "connection_id": cid}}, {"n": 1},
        {"type": "engine_transport_down", "payload": {"engine_id": "H", "connection_id": cid}}]
    await eventually(lambda: f"ws: Client disconnected: {cid}" in lines(caplog, "ws"))
    w.close()
    return manager


async def half_close_http(lib, inbox, caplog):
    port = free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", port, []))
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(b'POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{"n":1}')
    w.write_eof()
    assert (await asyncio.wait_for(r.read(), 5)).startswith(b"HTTP/1.1 202 ")
    assert await inbox.wait_for(1) == [({"n": 1}, "http")]
    w.close()
    return manager


async def half_close_engine_transport(lib, inbox, caplog):
    """Run several times over: the envelope and the end of the stream arrive
    together, and the outcome can depend on which the loop sees first."""
    outcomes = []
    for attempt in range(10):
        peer = await Scripted(lambda n: server_frame(0x1, b'{"n":1}') if n == 0 else b"", half_close=True).start()
        events = Inbox()
        manager = lib.KestrelIPCManager()
        manager.set_on_message_callback(events.callback)
        try:
            await manager.connect_engine_transport("et", "127.0.0.1", peer.port, "P", IDENTIFY)
            await eventually(lambda: any(env["type"] == "engine_transport_down" for env, _ in events.items
                                         if isinstance(env, dict) and "type" in env))
            outcomes.append([env for env, _ in events.items])
            if attempt == 0:
                await eventually(lambda: len(peer.received) == 2, 10)
                assert "et: Reconnecting in 2s..." in lines(caplog, "et", logging.WARNING)
        finally:
            await manager.stop_all()
            await peer.close()
    assert outcomes == [[{"type": "engine_transport_up", "payload": {"engine_id": "P"}}, {"n": 1},
                         {"type": "engine_transport_down", "payload": {"engine_id": "P"}}]] * 10
    return manager


async def half_close_cloud(lib, inbox, caplog):
    service = await Scripted(lambda n: server_frame(0x1, b'{"n":1}') if n == 0 else b"", half_close=True).start()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    manager.add_websocket_api("cloud", [], url=f"ws://127.0.0.1:{service.port}/")
    try:
        assert await manager.start_all() == []
        assert await inbox.wait_for(1) == [({"n": 1}, "cloud")]
        await eventually(lambda: len(service.received) == 2, 10)
        assert "cloud: Connection lost, reconnecting in 2s..." in lines(caplog, "cloud", logging.WARNING)
    finally:
        await service.close()
    return manager


@pytest.mark.parametrize("scenario", [
    half_close_websocket_server, half_close_http,
    half_close_engine_transport,
    half_close_cloud,
], ids=["websocket_server", "http", "engine_transport", "cloud"])
async def test_peer_that_half_closes_after_sending(lib, inbox, caplog, scenario):
    """What a peer sent before it ended its side of the stream reaches the
    engine; the link then ends as a closed one does."""
    caplog.set_level(logging.DEBUG)
    lib.capture_event_loop()
    manager = await scenario(lib, inbox, caplog)
    await manager.stop_all()


# --- the interpreter exiting while every transport carries traffic ----------------------

@pytest.mark.parametrize("how, code", [("return", 0), ("exit", 3)])
def test_exit_with_traffic_on_every_transport(tmp_socket_dir, how, code):
    r = subprocess.run([sys.executable, os.path.join(HERE, "faults_exit_child.py"), PKG, how],
                       capture_output=True, text=True, timeout=90)
    assert r.returncode == code, r.stderr[-3000:]
    # The websockets peer's own close task may outlive a loop ended by SystemExit; its
    # "Exception ignored" report is the peer's, not the library's.
    stderr = re.sub(r"Exception ignored in: <coroutine object WebSocketCommonProtocol\.[\s\S]*?"
                    r"RuntimeError: Event loop is closed\n", "", r.stderr)
    for sign in ("Traceback", "Fatal Python error", "terminate called", "Segmentation fault", "AddressSanitizer"):
        assert sign not in stderr, r.stderr[-3000:]
    if how == "return":
        assert r.stdout.startswith("received ")


def test_atexit_handler_after_the_library_hook_still_flushes(tmp_socket_dir):
    """An engine's atexit handler registered before the import runs after the
    library's own hook; its goodbye still gets the client's answer, and the
    records of its stop still reach logging."""
    r = subprocess.run([sys.executable, os.path.join(HERE, "exit_flush_child.py"), PKG],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    assert (seen["answer"] or {}).get("type") == "ack", seen
    assert seen["logged"] > 0, seen
    for sign in ("Traceback", "Fatal Python error", "terminate called", "Segmentation fault"):
        assert sign not in r.stderr, r.stderr[-3000:]
