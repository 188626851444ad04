"""The cloud events client end to end against local websockets servers."""

import asyncio
import base64
import hashlib
import json
import logging
import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest
import websockets

from conftest import ROOT, eventually

API = "quillmar_app_kestrel.drivers.websocket_api"
SUFFIX = "/ws/engines/events?version=v2"
SECRET = "sekrit-key-4711"


def lines(caplog, name, level=None):
    """Messages of this driver's log lines, optionally at one level."""
    return [r.getMessage() for r in caplog.records
            if r.name == API and r.getMessage().startswith(name + ": ") and (level is None or r.levelno == level)]


def leaked(caplog):
    """The library's log lines that carry the API key."""
    return [r for r in caplog.records if r.name.startswith("quillmar_app_kestrel") and SECRET in r.getMessage()]


def times(caplog, text):
    return [r.created for r in caplog.records if r.name == API and r.getMessage() == text]


class Service:
    """A websockets server that records every connection and what it got."""

    def __init__(self):
        self.connections = []  # dicts: path, headers, frames, opened, ws
        self.changed = asyncio.Event()
        self.server = None

    async def _handler(self, ws, path):
        conn = {"path": path, "headers": list(ws.request_headers.raw_items()), "frames": [],
                "opened": time.time(), "ws": ws}
        self.connections.append(conn)
        self.changed.set()
        try:
            async for frame in ws:
                conn["frames"].append(frame)
                self.changed.set()
        except websockets.ConnectionClosed:
            pass
        conn["closed"] = time.time()
        self.changed.set()

    async def start(self, port=0, ssl=None):
        self.server = await websockets.serve(self._handler, "127.0.0.1", port, ssl=ssl)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    def url(self, scheme="ws", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{SUFFIX}"

    def frames(self, index=-1):
        return self.connections[index]["frames"] if self.connections else []

    async def wait_frames(self, count, index=-1, timeout=5.0):
        await eventually(lambda: len(self.connections) and len(self.frames(index)) >= count, timeout)
        return self.frames(index)

    async def wait_connections(self, count, timeout=5.0):
        await eventually(lambda: len(self.connections) >= count, timeout)

    async def close(self):
        self.server.close()
        await self.server.wait_closed()


@pytest.fixture
async def service():
    s = await Service().start()
    yield s
    await s.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def api_manager(lib, inbox, add):
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    add(manager)
    return manager


def sub(topic):
    return json.dumps({"type": "subscribe", "topic": topic, "payload": {}}, separators=(",", ":"))


# --- registration and the URL rule --------------------------------------------------


async def test_url_rule_and_arguments(lib, monkeypatch):
    m = lib.KestrelIPCManager()
    cases = [
        ("https://api.example.com", "wss://api.example.com" + SUFFIX),
        ("https://api.example.com///", "wss://api.example.com" + SUFFIX),
        ("http://127.0.0.1:8080/", "ws://127.0.0.1:8080" + SUFFIX),
        ("ftp://x/base/", "ftp://x/base" + SUFFIX),
        ("HTTPS://x", "HTTPS://x" + SUFFIX),
        ("", SUFFIX),
    ]
    for base, url in cases:
        monkeypatch.setenv("QUILLMAR_API_BASE_URL", base)
        m.add_websocket_api("a", [])
        assert m.get_driver_url("a") == url, base
    monkeypatch.delenv("QUILLMAR_API_BASE_URL")
    m.add_websocket_api("a", ["t"])
    default = m.get_driver_url("a")
    assert default.startswith("wss://") and default.endswith(SUFFIX) and "//" not in default[6:]
    m.add_websocket_api("b", ("t",), None, "https://given///")
    assert m.get_driver_url("b") == "https://given///"
    m.add_websocket_api(name="c", topics=[], url="ws://x", api_key=SECRET)
    assert m.get_driver_url("c") == "ws://x"
    assert m.get_driver_status("c") == "STOPPED" and m.get_driver_error("c") is None
    assert SECRET not in repr(m)

    with pytest.raises(TypeError, match="^argument 'topics'"):
        m.add_websocket_api("d", "single")
    with pytest.raises(TypeError, match="^argument 'api_key'"):
        m.add_websocket_api("d", [], 5)
    with pytest.raises(TypeError, match="^argument 'url'"):
        m.add_websocket_api("d", [], url=b"x")
    with pytest.raises(TypeError, match="missing required argument 'topics'"):
        m.add_websocket_api("d")
    with pytest.raises(TypeError, match="multiple values for argument 'api_key'"):
        m.add_websocket_api("d", [], None, api_key=None)
    with pytest.raises(TypeError):
        m.add_websocket_api("d", [], None, None, None)
    assert "d" not in m.get_driver_names()
    assert m.add_websocket_api.__doc__.startswith(
        "Register a WebSocket API client driver, subscribed to `topics` from its first connection.")
    assert m.add_websocket_api.__text_signature__ == "($self, name, topics, api_key=None, url=None)"


# --- a live connection ---------------------------------------------------------------


async def test_handshake_subscriptions_and_publish_frames(lib, inbox, service, caplog):
    caplog.set_level(logging.DEBUG)
    m = await api_manager(lib, inbox, lambda m: (
        m.add_websocket_api("api", ["t1", "t2", "t1"], api_key=SECRET, url=service.url()),
        m.add_websocket_api("nokey", [], url=service.url("ws", "localhost"))))
    # Never started: publish refuses, subscribe is not remembered.
    with pytest.raises(RuntimeError, match="^Driver 'api' is not running$"):
        await m.publish_to("{}", None, "api")
    assert await m.subscribe("never", "api") is True

    assert await m.start_all() == []
    await service.wait_connections(2)
    by_auth = {any(k == "Authorization" for k, _ in c["headers"]): c for c in service.connections}
    keyed, plain = by_auth[True], by_auth[False]
    assert keyed["path"] == SUFFIX
    names = [k for k, _ in keyed["headers"]]
    assert names == ["Host", "Authorization", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"]
    headers = dict(keyed["headers"])
    assert headers["Host"] == f"127.0.0.1:{service.port}"
    assert headers["Authorization"] == f"Bearer {SECRET}"
    assert (headers["Connection"], headers["Upgrade"], headers["Sec-WebSocket-Version"]) == ("Upgrade", "websocket", "13")
    assert len(base64.b64decode(headers["Sec-WebSocket-Key"])) == 16
    assert [k for k, _ in plain["headers"]] == ["Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                                 "Sec-WebSocket-Key"]
    assert dict(plain["headers"])["Host"] == f"localhost:{service.port}"
    assert headers["Sec-WebSocket-Key"] != dict(plain["headers"])["Sec-WebSocket-Key"]

    def frames():
        return keyed["frames"]

    await eventually(lambda: len(frames()) >= 2)
    assert sorted(frames()) == [sub("t1"), sub("t2")]
    assert m.get_driver_status("api") == "RUNNING" and m.get_driver_error("api") is None
    assert "api: WebSocket connection established" in lines(caplog, "api", logging.DEBUG)

    big = "x" * (100000 - 2)  # a JSON string of exactly 100000 bytes
    sent = [
        ('{"type":"E","payload":{"a":1}}', "T", '{"type":"E","payload":{"a":1},"topic":"T"}'),
        ('{"payload":{"b":2,"a":1},"type":"E"}', None, '{"type":"E","payload":{"b":2,"a":1},"topic":null}'),
        ('{"x": 1}', None, '{"type":"event","payload":{"x":1},"topic":null}'),
        ('{"type":3,"payload":"s"}', "t", '{"type":"event","payload":"s","topic":"t"}'),
        ('{"type":"E","payload":null}', None, '{"type":"E","payload":null,"topic":null}'),
        ('[1, 2]', None, '{"type":"event","payload":[1,2],"topic":null}'),
        ("not json", None, None),
        (json.dumps({"type": "big", "payload": big}), None, None),
        (json.dumps({"type": "big", "payload": big + "y"}), "huge", None),
    ]
    for message, topic, _ in sent:
        assert await m.publish_to(message, topic, "api") is None
    assert await m.subscribe("t3", "api") is True
    assert await m.unsubscribe("never-had", "api") is True
    expected = [f for _, _, f in sent if f] + [
        json.dumps({"type": "big", "payload": big, "topic": None}, separators=(",", ":")),
        json.dumps({"type": "big", "payload": big + "y", "topic": "huge"}, separators=(",", ":")),
        sub("t3"),
        '{"type":"unsubscribe","topic":"never-had","payload":{}}',
    ]
    await eventually(lambda: len(frames()) >= 2 + len(expected))
    assert frames()[2:] == expected
    warnings = lines(caplog, "api", logging.WARNING)
    assert len(warnings) == 1
    assert warnings[0].startswith("api: Large payload (100001 bytes) | type=big")
    assert "huge" in warnings[0]

    # Every message of the service reaches the engine; the text is re-written compactly.
    ws = keyed["ws"]
    await ws.send('{ "b" : 1,\n  "a" : [1, 2] }')
    await ws.send(b'{"binary": true}')
    await ws.send(b"\xff\xfe not utf-8")
    await ws.send("{not json")
    await ws.send('"just text"')
    await ws.send("42")
    items = await inbox.wait_for(4)
    assert [src for _, src in items] == ["api"] * 4
    assert list(items[0][0].items()) == [("b", 1), ("a", [1, 2])]
    assert [env for env, _ in items[1:]] == [{"binary": True}, "just text", 42]
    errors = lines(caplog, "api", logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("api: Invalid incoming JSON: ")

    # The remembered topics survive: t3 joined; "never" was not kept.
    await m.stop_all()
    await eventually(lambda: "closed" in keyed)
    assert m.get_driver_status("api") == "STOPPED"
    await eventually(lambda: "api: Shutdown signal received" in lines(caplog, "api", logging.DEBUG))
    # After a stop publish_to does not raise; the envelope goes nowhere.
    assert await m.publish_to('{"type":"late"}', None, "api") is None
    await asyncio.sleep(0.3)  # the loop has ended: the change is not remembered
    assert await m.subscribe("after-stop", "api") is True

    assert await m.start_all() == []
    await service.wait_connections(4)
    again = [c for c in service.connections[2:] if any(k == "Authorization" for k, _ in c["headers"])][0]
    await eventually(lambda: len(again["frames"]) >= 3)
    await asyncio.sleep(0.2)
    assert sorted(again["frames"]) == [sub("t1"), sub("t2"), sub("t3")]
    await m.stop_all()
    assert not leaked(caplog)


async def test_a_run_the_socket_cannot_take_at_once_arrives_whole_and_in_order(lib, inbox, service):
    """Frames are handed to the socket as they are made; what it does not
    take (the service reads slower than the driver writes) follows in the
    same order."""
    m = await api_manager(lib, inbox, lambda m: m.add_websocket_api("run", [], url=service.url()))
    assert await m.start_all() == []
    try:
        await service.wait_connections(1)
        pad = "r" * 20000
        for i in range(1500):
            await m.publish_to(json.dumps({"type": "r", "payload": {"i": i, "pad": pad}}), None, "run")
        frames = await service.wait_frames(1500, timeout=30)
        assert [json.loads(f)["payload"] for f in frames] == [{"i": i, "pad": pad} for i in range(1500)]
    finally:
        await m.stop_all()


async def test_fatal_failures(lib, inbox, caplog):
    caplog.set_level(logging.DEBUG)
    bad_key = SECRET + "\r\nX-Injected: 1"
    m = await api_manager(lib, inbox, lambda m: (
        m.add_websocket_api("badurl", [], url="ws://exa mple.com/"),
        m.add_websocket_api("badkey", ["t"], api_key=bad_key, url=f"ws://127.0.0.1:{free_port()}/")))
    began = time.monotonic()
    assert await m.start_all() == []
    assert time.monotonic() - began < 2
    assert m.get_driver_status("badurl") == "ERROR"
    error = m.get_driver_error("badurl")
    assert error.startswith("Invalid WebSocket URL: ")
    assert lines(caplog, "badurl", logging.ERROR) == [f"badurl: {error}"]
    assert m.get_driver_status("badkey") == "ERROR"
    assert m.get_driver_error("badkey") == "Failed to build WebSocket request: invalid value for header Authorization"
    assert lines(caplog, "badkey", logging.ERROR) == [f"badkey: {m.get_driver_error('badkey')}"]
    # The loop has ended: nothing is attempted, published envelopes go nowhere.
    assert await m.publish_to('{"a":1}', None, "badurl") is None
    await asyncio.sleep(2.5)
    assert not [l for l in lines(caplog, "badkey") if "Connecting to" in l]
    assert not leaked(caplog)
    await m.stop_all()
    await eventually(lambda: m.get_driver_status("badkey") == "ERROR")


# --- TLS -----------------------------------------------------------------------------

TLS_CHILD = textwrap.dedent(r"""
    import asyncio, base64, hashlib, json, logging, ssl, sys
    sys.path.insert(0, sys.argv[1])
    from quillmar_app._kestrel import _kestrel_lib as lib
    import websockets

    certs = sys.argv[2]
    log = []

    class Keep(logging.Handler):
        def emit(self, record):
            log.append([record.levelname, record.getMessage()])

    logging.getLogger("quillmar_app_kestrel").setLevel(logging.DEBUG)
    logging.getLogger("quillmar_app_kestrel").addHandler(Keep())

    async def main():
        seen = {}

        async def serve(label, cert):
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(f"{certs}/{cert}.pem", f"{certs}/{cert}.key")
            ctx.sni_callback = lambda sock, name, _ctx: seen.setdefault(label + ":sni", []).append(name)

            async def handler(ws, path):
                async for frame in ws:
                    seen.setdefault(label, []).append(frame)

            server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx)
            return server.sockets[0].getsockname()[1]

        async def scripted(label, frame):
            # Sends frame after the first opening handshake and keeps the
            # stream open; counts connections.
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(f"{certs}/localhost.pem", f"{certs}/localhost.key")

            async def client(reader, writer):
                index = len(seen.setdefault(label, []))
                seen[label].append(index)
                request = await reader.readuntil(b"\r\n\r\n")
                key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                           if line.lower().startswith(b"sec-websocket-key:"))
                accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
                writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" + (frame if index == 0 else b""))
                try:
                    while await reader.read(65536):
                        pass
                except (ConnectionError, ssl.SSLError):
                    pass

            server = await asyncio.start_server(client, "127.0.0.1", 0, ssl=ctx)
            return server.sockets[0].getsockname()[1]

        good = await serve("good", "localhost")
        closing = await scripted("cut-close", b"\x88\x02\x03\xe8")
        masked = await scripted("cut-masked", b"\x81\x82\x00\x00\x00\x00{}")
        other = await serve("other", "other")
        rogue = await serve("rogue", "rogue")
        lib.capture_event_loop()
        m = lib.KestrelIPCManager()
        urls = {
            "good": f"wss://localhost:{good}/ws",
            "byip": f"wss://127.0.0.1:{good}/ws",
            "wronghost": f"wss://localhost:{other}/ws",
            "untrusted": f"wss://localhost:{rogue}/ws",
            "plain": f"ws://127.0.0.1:{good}/ws",
            "cut-close": f"wss://localhost:{closing}/ws",
            "cut-masked": f"wss://localhost:{masked}/ws",
        }
        for name, url in urls.items():
            m.add_websocket_api(name, ["topic-" + name], api_key="k", url=url)
        assert await m.start_all() == []
        for _ in range(100):
            if any("hello" in f for f in seen.get("good", [])):
                break
            await m.publish_to('{"type":"hello"}', None, "good")
            await asyncio.sleep(0.05)
        for _ in range(200):
            if all(len(seen.get(name, [])) >= 2 for name in ("cut-close", "cut-masked")):
                break
            await asyncio.sleep(0.05)
        result = {name: [m.get_driver_status(name), m.get_driver_error(name)] for name in urls}
        await m.stop_all()
        print(json.dumps({"drivers": result, "seen": seen, "log": log}))

    asyncio.run(main())
""")


def make_certs(directory):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    for ca in ("ca", "rogue-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
            "-days", "2", "-subj", f"/CN=Test {ca}")
    for cert, ca, san in (("localhost", "ca", "DNS:localhost,IP:127.0.0.1"), ("other", "ca", "DNS:other.example"),
                          ("rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{cert}.key", "-out", f"{cert}.csr",
            "-subj", f"/CN={cert}")
        with open(os.path.join(directory, f"{cert}.ext"), "w") as f:
            f.write(f"subjectAltName={san}\n")
        run("x509", "-req", "-in", f"{cert}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-out", f"{cert}.pem", "-days", "2", "-extfile", f"{cert}.ext")


async def test_tls_verification(tmp_path):
    make_certs(tmp_path)
    script = tmp_path / "child.py"
    script.write_text(TLS_CHILD)
    package = os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python"))
    env = dict(os.environ, SSL_CERT_FILE=str(tmp_path / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)
    child = await asyncio.create_subprocess_exec(sys.executable, str(script), package, str(tmp_path), env=env,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = await asyncio.wait_for(child.communicate(), 60)
    assert child.returncode == 0, err.decode()
    report = json.loads(out)
    drivers, seen, log = report["drivers"], report["seen"], report["log"]

    assert drivers["good"] == ["RUNNING", None] and drivers["byip"] == ["RUNNING", None]
    assert sub("topic-good") in seen["good"]
    assert '{"type":"hello","payload":{"type":"hello"},"topic":null}' in seen["good"]
    assert sub("topic-byip") in seen["good"]
    # The host name travels as SNI; an address literal does not.
    assert "localhost" in seen["good:sni"] and None in seen["good:sni"]

    for name, reason in (("wronghost", "hostname mismatch"), ("untrusted", "unable to get local issuer certificate")):
        status, error = drivers[name]
        assert status == "ERROR"
        assert error.startswith("WebSocket connection failed: IO error: certificate verify failed"), error
        assert error.endswith(reason), error
        tls_line = error.removeprefix("WebSocket connection failed: IO error: ")
        assert ["ERROR", f"{name}: TLS handshake failed: {tls_line}"] in log
        assert ["ERROR", f"{name}: {error}"] in log
    assert "other" not in seen and "rogue" not in seen
    # A close frame or a bad frame over TLS, the stream kept open: the link is
    # cut off and the client reconnects; only the bad frame is an error.
    assert len(seen["cut-close"]) >= 2 and len(seen["cut-masked"]) >= 2
    errors = [text for level, text in log if level == "ERROR"]
    assert any(text.startswith("cut-masked: WebSocket error: ") for text in errors), errors
    assert not any(text.startswith("cut-close: WebSocket error") for text in errors)
    # A ws:// URL is dialled without TLS: the TLS server refuses the upgrade.
    assert drivers["plain"][0] == "ERROR"
    assert drivers["plain"][1].startswith("WebSocket connection failed: ")


# --- timers: run side by side ----------------------------------------------------------


class SilentService:
    """Completes the opening handshake, then never reads or answers anything."""

    def __init__(self, handshake=True):
        self.handshake = handshake
        self.opened = []
        self.writers = []

    async def _client(self, reader, writer):
        self.opened.append(time.time())
        self.writers.append(writer)
        if not self.handshake:
            return
        request = await reader.readuntil(b"\r\n\r\n")
        key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        await writer.drain()

    async def start(self):
        self.server = await asyncio.start_server(self._client, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def close(self):
        for w in self.writers:
            w.close()
        self.server.close()


async def lost_connection(m, service, caplog):
    await service.wait_frames(1)
    assert await m.subscribe("extra", "lost") is True
    await service.wait_frames(2)
    lost_at = time.time()
    await service.connections[0]["ws"].close()
    await service.wait_connections(2)
    delay = service.connections[1]["opened"] - lost_at
    assert 1.9 <= delay <= 2.6, delay
    frames = await service.wait_frames(2, index=1)
    assert sorted(frames) == [sub("extra"), sub("t")]
    assert "lost: Connection lost, reconnecting in 2s..." in lines(caplog, "lost", logging.WARNING)
    assert "lost: WebSocket connection re-established" in lines(caplog, "lost", logging.INFO)
    assert m.get_driver_status("lost") == "RUNNING" and m.get_driver_error("lost") is None


async def refused_service(m, began, caplog):
    assert m.get_driver_status("refused") == "ERROR"
    error = m.get_driver_error("refused")
    assert error.startswith("WebSocket connection failed: IO error: ") and "refused" in error.lower()
    assert f"refused: {error}" in lines(caplog, "refused", logging.ERROR)
    await eventually(lambda: len(times(caplog, f"refused: Connecting to {m.get_driver_url('refused')}")) >= 4, 25)
    at = times(caplog, f"refused: Connecting to {m.get_driver_url('refused')}")
    gaps = [b - a for a, b in zip(at, at[1:])]
    assert 1.9 <= gaps[0] <= 2.5, gaps
    assert 2.9 <= gaps[1] <= 5.5, gaps
    assert 5.9 <= gaps[2] <= 10.5, gaps


async def late_service(m, port, caplog):
    # Queued while the service is down, sent after the next connection's
    # subscriptions, in queue order. The queue holds 256: one more publish
    # waits for room until the connection has taken them.
    assert await m.publish_to('{"type":"queued"}', "q", "late") is None
    for i in range(1, 256):
        assert await m.publish_to(json.dumps({"type": "n", "payload": i}), None, "late") is None
    waiting = asyncio.ensure_future(m.publish_to('{"type":"n","payload":256}', None, "late"))
    await asyncio.sleep(0.3)
    assert not waiting.done()
    service = await Service().start(port)
    try:
        frames = await service.wait_frames(258, timeout=10)
        assert frames[:2] == [sub("t"), '{"type":"queued","payload":{"type":"queued"},"topic":"q"}']
        assert frames[2:] == [f'{{"type":"n","payload":{i},"topic":null}}' for i in range(1, 257)]
        assert await waiting is None
        assert "late: WebSocket connection re-established" in lines(caplog, "late", logging.INFO)
        await eventually(lambda: m.get_driver_status("late") == "RUNNING")
        # A burst far beyond the queue, many in flight at once: each envelope
        # arrives once and whole.
        burst = [json.dumps({"type": "b", "payload": {"i": i, "pad": "p" * (i % 300)}}) for i in range(3000)]
        await asyncio.gather(*[m.publish_to(e, "x", "late") for e in burst])
        frames = await service.wait_frames(258 + len(burst), timeout=10)
        got = sorted(json.loads(f)["payload"]["i"] for f in frames[258:])
        assert got == list(range(len(burst)))
        assert all(json.loads(f)["topic"] == "x" for f in frames[258:])
    finally:
        await m.stop_all()
        await service.close()


async def unanswered_pings(m, silent, caplog):
    await eventually(lambda: len(silent.opened) >= 2, 50)
    gap = silent.opened[1] - silent.opened[0]
    assert 41.5 <= gap <= 43.5, gap
    assert lines(caplog, "silent", logging.WARNING)[:2] == [
        "silent: No response to ping within 20s", "silent: Connection lost, reconnecting in 2s..."]


async def answered_pings(m, service, caplog):
    await asyncio.sleep(45)
    assert len(service.connections) == 1 and "closed" not in service.connections[0]
    assert not lines(caplog, "alive", logging.WARNING)


async def slow_handshake(lib, inbox, mute):
    m = await api_manager(lib, inbox, lambda m: m.add_websocket_api("mute", [], url=f"ws://127.0.0.1:{mute.port}/"))
    began = time.monotonic()
    assert await m.start_all() == []
    waited = time.monotonic() - began
    assert 14.8 <= waited <= 16, waited
    assert m.get_driver_status("mute") == "RUNNING"
    m.drop_engine_transport("mute")


async def no_host(m, caplog):
    await eventually(lambda: len(lines(caplog, "nohost", logging.ERROR)) >= 2, 5)
    first, second = lines(caplog, "nohost", logging.ERROR)[:2]
    assert first == second == "nohost: WebSocket connection failed: IO error: No host in WebSocket URL"
    assert m.get_driver_status("nohost") == "ERROR"
    assert m.get_driver_error("nohost") == "WebSocket connection failed: IO error: No host in WebSocket URL"


async def stop_while_sleeping(m, caplog):
    connecting = f"sleeper: Connecting to {m.get_driver_url('sleeper')}"
    await asyncio.sleep(0.5)  # first attempt failed, the loop sleeps 2 s
    assert len(times(caplog, connecting)) == 1
    await m.stop_all()
    await asyncio.sleep(4)
    assert len(times(caplog, connecting)) == 2  # one more attempt, then the loop ends
    assert m.get_driver_status("sleeper") == "ERROR"


async def test_timers(lib, inbox, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    service = await Service().start()
    alive = await Service().start()
    silent = await SilentService().start()
    mute = await SilentService(handshake=False).start()
    late_port = free_port()
    monkeypatch.setenv("QUILLMAR_API_BASE_URL", "")
    m = await api_manager(lib, inbox, lambda m: (
        m.add_websocket_api("lost", ["t"], url=service.url()),
        m.add_websocket_api("refused", [], url=f"ws://127.0.0.1:{free_port()}/ws"),
        m.add_websocket_api("silent", [], url=f"ws://127.0.0.1:{silent.port}/"),
        m.add_websocket_api("alive", ["t"], url=alive.url()),
        m.add_websocket_api("nohost", [])))
    late = await api_manager(lib, inbox, lambda m: m.add_websocket_api("late", ["t"], url=f"ws://127.0.0.1:{late_port}/"))
    began = time.monotonic()
    assert await m.start_all() == []
    assert await late.start_all() == []
    assert time.monotonic() - began < 2
    try:
        sleeper = await api_manager(lib, inbox, lambda s: s.add_websocket_api(
            "sleeper", [], url=f"ws://127.0.0.1:{free_port()}/"))
        assert await sleeper.start_all() == []
        await asyncio.gather(
            lost_connection(m, service, caplog),
            refused_service(m, began, caplog),
            late_service(late, late_port, caplog),
            unanswered_pings(m, silent, caplog),
            answered_pings(m, alive, caplog),
            slow_handshake(lib, inbox, mute),
            no_host(m, caplog),
            stop_while_sleeping(sleeper, caplog),
        )
    finally:
        await m.stop_all()
        for s in (service, alive):
            await s.close()
        for s in (silent, mute):
            await s.close()
