"""The HTTP direct server end to end: http.client, raw sockets, curl and a
headless browser against a real server on loopback."""

import asyncio
import gc
import http.client
import http.server
import inspect
import json
import logging
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

from conftest import ROOT, Inbox, eventually, started_manager

LOGGER = "quillmar_app_kestrel.drivers.http_direct"
MAX = 64 * 1024 * 1024
ORIGIN = "http://app.example"
JSON = {"content-type": "application/json"}
PKG = os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None, headers=None, conn=None):
    """One request; (status, header list, parsed or raw body)."""
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    try:
        data = json.loads(data) if data else data
    except ValueError:
        pass
    return r.status, r.getheaders(), data


async def fetch(*args, **kwargs):
    return await asyncio.to_thread(call, *args, **kwargs)


def raw_exchange(port, payload, timeout=5.0, settle=None):
    """Sends bytes on a fresh connection and returns what arrives until the
    server closes or `timeout` passes."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(timeout)
        s.sendall(payload)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return out


def parse_raw(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return status, headers, body


def names(headers):
    return [k.lower() for k, _ in headers]


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name]
    return values[0] if values else None


def rejected(caplog, text):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG
            and r.getMessage().startswith("http: Rejected request (") and text in r.getMessage()]


async def start(inbox, origins=(ORIGIN,), name="http", port=None, host="127.0.0.1"):
    port = port or free_port()
    manager = await started_manager(inbox, lambda m: m.add_http_direct(name, host, port, list(origins)))
    return manager, port


@pytest.fixture
async def server(inbox):
    manager, port = await start(inbox)
    yield types.SimpleNamespace(manager=manager, port=port, inbox=inbox)
    await manager.stop_all()


# --- requests and responses ------------------------------------------------------

ERROR_ROWS = [
    # method, target, headers, body, status, message, extra headers
    ("POST", "/events/", JSON, b"{}", 404, "Not found: /events/", {}),
    ("POST", "/nope?x=1", JSON, b"{}", 404, "Not found: /nope", {}),
    ("OPTIONS", "/other", {}, None, 404, "Not found: /other", {}),
    ("GET", "/", {}, None, 405, "GET is not allowed; use POST", {"allow": "OPTIONS, POST"}),
    ("post", "/", JSON, b"{}", 405, "post is not allowed; use POST", {"allow": "OPTIONS, POST"}),
    ("PUT", "/events", JSON, b"{}", 405, "PUT is not allowed; use POST", {"allow": "OPTIONS, POST"}),
    ("POST", "/", {}, b"{}", 415, "Content-Type must be application/json", {}),
    ("POST", "/", {"content-type": "text/plain"}, b"{}", 415, "Content-Type must be application/json", {}),
    ("POST", "/", {"content-type": "application/json-seq"}, b"{}", 415, "Content-Type must be application/json", {}),
    ("POST", "/", JSON, b"{", 400, "Invalid JSON: ", {}),
    ("POST", "/", JSON, b"{} {}", 400, "Invalid JSON: ", {}),
    ("POST", "/", JSON, b"", 400, "Invalid JSON: ", {}),
    ("POST", "/", JSON, b"[1]", 400, "Request body must be a JSON object", {}),
    ("POST", "/", JSON, b"3", 400, "Request body must be a JSON object", {}),
    ("POST", "/", JSON, b'"s"', 400, "Request body must be a JSON object", {}),
    ("POST", "/", JSON, b"true", 400, "Request body must be a JSON object", {}),
    ("POST", "/", JSON, b"null", 400, "Request body must be a JSON object", {}),
] + [
    ("POST", "/", JSON, json.dumps({"type": t}).encode(), 400,
     f"'{t}' frames need a persistent connection; send them over websocket_direct or local_socket", {})
    for t in ("ping", "subscribe", "unsubscribe", "execution_event")
]


async def test_error_body_is_json_whatever_the_path_bytes(server):
    """A path that is not UTF-8 is quoted with replacement characters, so the
    404 body still parses."""
    request = (b"POST /a\xff\xfeb HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
    reply = await asyncio.to_thread(raw_exchange, server.port, request)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 404 ")
    assert json.loads(body.decode("utf-8")) == {"error": "Not found: /a\ufffd\ufffdb"}


@pytest.mark.parametrize("method, target, headers, body, status, message, extra", ERROR_ROWS)
async def test_error_rows(server, caplog, method, target, headers, body, status, message, extra):
    got_status, got_headers, got_body = await fetch(server.port, method, target, body, headers)
    assert got_status == status
    assert got_body["error"].startswith(message)
    assert header(got_headers, "content-type") == "application/json"
    assert header(got_headers, "vary") == "Origin"
    assert header(got_headers, "access-control-allow-origin") is None
    for k, v in extra.items():
        assert header(got_headers, k) == v
    assert len(rejected(caplog, message)) == 1
    assert server.inbox.items == []


async def test_head_gets_405_without_a_body(server):
    status, headers, body = await fetch(server.port, "HEAD", "/")
    assert status == 405 and body == b""
    assert header(headers, "allow") == "OPTIONS, POST"


async def test_preflight(server, caplog):
    status, headers, body = await fetch(server.port, "OPTIONS", "/events", headers={
        "origin": ORIGIN, "access-control-request-method": "DELETE", "access-control-request-headers": "X-Odd"})
    assert status == 204 and body == b""
    cors = [(k.lower(), v) for k, v in headers if k.lower() not in ("date", "content-length")]
    assert cors == [
        ("allow", "OPTIONS, POST"),
        ("access-control-allow-methods", "POST"),
        ("access-control-allow-headers", "Content-Type"),
        ("access-control-allow-private-network", "true"),
        ("access-control-max-age", "600"),
        ("access-control-allow-origin", ORIGIN),
        ("vary", "Origin"),
    ]
    assert rejected(caplog, "") == []


@pytest.mark.parametrize("target, content_type", [
    ("/", "application/json"),
    ("/events", "application/json; charset=utf-8"),
    ("/events?x=1", "  Application/JSON  "),
    ("http://127.0.0.1/events", "APPLICATION/json;x=y"),
])
async def test_envelope_is_delivered(server, caplog, target, content_type):
    body = b'{ "type": "note", "topic": "t", "payload": {"z": 1, "a": [true, null, "\\u00e9"]} }'
    status, headers, reply = await fetch(server.port, "POST", target, body, {"content-type": content_type})
    assert status == 202 and reply == {"denials": []}
    assert header(headers, "content-type") == "application/json"
    assert header(headers, "vary") == "Origin"
    items = await server.inbox.wait_for(1)
    envelope, source = items[0]
    assert source == "http"
    assert list(envelope) == ["type", "topic", "payload"] and list(envelope["payload"]) == ["z", "a"]
    assert envelope["payload"]["a"] == [True, None, "\u00e9"]
    assert [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.INFO] == []


@pytest.mark.parametrize("body", [b'{"type": 5}', b'{"payload": 1}', b'{"type": "Ping"}', b"{}"])
async def test_objects_without_a_refused_type_are_forwarded(server, body):
    status, _, reply = await fetch(server.port, "POST", "/", body, JSON)
    assert status == 202
    items = await server.inbox.wait_for(1)
    assert items[0][0] == json.loads(body)


def same_value(a, b):
    """Equal, with the same types, member order and float forms."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


NESTED = b'{"d":' + b"[" * 300 + b"{}" + b"]" * 300 + b"}"


@pytest.mark.parametrize("body", [
    b'{"s":"\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/\\b\\f\\r\\u0000","U":"\\u00C9\\uFFFF"}',
    '{"raw":"\u00e9\u20ac\U0001f600","k\u20ac":"","":""}'.encode(),
    b'{"i":0,"n":-0,"e18":999999999999999999,"e19":1000000000000000000,"min":-9223372036854775809,'
    b'"big":123456789012345678901234567890123}',
    b'{"f":1.5,"z":-0.0,"e":1E3,"ep":2e+2,"em":25e-1,"p":0.1,"tiny":5e-324,"d":1.7976931348623157e308,'
    b'"round":0.30000000000000004,"long":3.141592653589793238462643383279}',
    b'{"a":1,"b":2,"a":3,"b":{"x":1,"x":[2]}}',
    b'{"a":[],"o":{},"l":[[],{},[[1,[2]]]],"t":true,"f":false,"n":null}',
    b'{ "spaced" :\t[ 1 ,\r\n 2 ] , "x" : { } }',
    NESTED,
    b'{"long":"' + b"x" * 70000 + b'\\"' + b"y" * 70000 + b'"}',
], ids=["escapes", "raw-utf8", "integers", "floats", "repeated-names", "containers", "white-space",
        "deep", "long-string"])
async def test_callback_sees_what_json_loads_gives(server, body):
    status, _, reply = await fetch(server.port, "POST", "/", body, JSON)
    assert status == 202, reply
    items = await server.inbox.wait_for(1)
    assert same_value(items[0][0], json.loads(body))


async def test_callback_runs_as_a_task_made_by_the_loop(lib, caplog):
    """Through the loop's task factory when one is set; a coroutine that
    raises or is cancelled leaves no asyncio error behind."""
    loop = asyncio.get_running_loop()
    seen, made = [], []

    async def callback(envelope, source):
        seen.append((asyncio.get_running_loop() is loop, asyncio.current_task() is not None, envelope["n"]))
        if envelope["n"] == 1:
            raise ValueError("from the callback")
        if envelope["n"] == 2:
            asyncio.current_task().cancel()
            await asyncio.sleep(1)

    def factory(loop, coro, **kwargs):
        made.append(coro.cr_code.co_name)
        return asyncio.Task(coro, loop=loop, **kwargs)

    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(callback)
    port = free_port()
    manager.add_http_direct("http", "127.0.0.1", port, [])
    assert await manager.start_all() == []
    try:
        for n in range(3):
            assert (await fetch(port, "POST", "/", json.dumps({"n": n}).encode(), JSON))[0] == 202
        loop.set_task_factory(factory)
        try:
            assert (await fetch(port, "POST", "/", b'{"n":3}', JSON))[0] == 202
            await eventually(lambda: len(seen) == 4)
        finally:
            loop.set_task_factory(None)
        assert sorted(seen, key=lambda s: s[2]) == [(True, True, n) for n in range(4)]
        assert made == ["callback"]
        await asyncio.sleep(0.05)
        gc.collect()
        await asyncio.sleep(0.05)
        assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    finally:
        await manager.stop_all()


# --- origins ----------------------------------------------------------------------

@pytest.mark.parametrize("allowed, origin, passes", [
    ([ORIGIN], ORIGIN, True),
    ([ORIGIN], "http://APP.example", False),
    ([ORIGIN], ORIGIN + "/", False),
    ([ORIGIN + "/"], ORIGIN, False),
    ([], ORIGIN, False),
    (["null"], "null", True),
    ([ORIGIN], "null", False),
    (["*"], "*", True),
    (["*"], ORIGIN, False),
    (["http://other", ORIGIN], ORIGIN, True),
])
async def test_origin_rule(inbox, caplog, allowed, origin, passes):
    manager, port = await start(inbox, allowed)
    try:
        for method, body in (("OPTIONS", None), ("POST", b'{"k": 1}')):
            status, headers, reply = await fetch(port, method, "/", body, {"origin": origin, **JSON})
            if passes:
                assert status in (204, 202)
                assert header(headers, "access-control-allow-origin") == origin
                assert header(headers, "vary") == "Origin"
            else:
                assert status == 403
                assert reply == {"error": f"Origin not allowed: {origin}. Add it to "
                                          "transports.http_direct.allowed_origins to allow it."}
                assert header(headers, "access-control-allow-origin") is None
                assert header(headers, "vary") is None
                assert len(rejected(caplog, f"(403 Forbidden): Origin not allowed: {origin}.")) >= 1
        if not passes:
            assert inbox.items == []
    finally:
        await manager.stop_all()


async def test_origin_rule_comes_before_the_path(server):
    status, _, reply = await fetch(server.port, "OPTIONS", "/nope", headers={"origin": "http://evil"})
    assert status == 403


async def test_non_ascii_origin_is_named_as_such(server):
    data = await asyncio.to_thread(raw_exchange, server.port,
                                   b"POST / HTTP/1.1\r\nHost: x\r\nOrigin: http://\xe9.example\r\n"
                                   b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
    status, headers, body = parse_raw(data)
    assert status == 403
    assert json.loads(body)["error"].startswith("Origin not allowed: <not ASCII>. ")


# --- connections, keep-alive, chunked ------------------------------------------------

async def test_keep_alive_carries_many_requests(server):
    def run():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        statuses = [call(server.port, "POST", "/", b'{"n": %d}' % i, JSON, conn=conn)[0] for i in range(3)]
        first_sock = conn.sock
        statuses.append(call(server.port, "POST", "/nope", None, JSON, conn=conn)[0])
        statuses.append(call(server.port, "OPTIONS", "/", None, {}, conn=conn)[0])
        statuses.append(call(server.port, "POST", "/events", b"[]", JSON, conn=conn)[0])
        statuses.append(call(server.port, "POST", "/", b'{"n": 9}', JSON, conn=conn)[0])
        same = conn.sock is first_sock
        conn.close()
        return statuses, same

    statuses, same = await asyncio.to_thread(run)
    assert statuses == [202, 202, 202, 404, 204, 400, 202]
    assert same
    items = await server.inbox.wait_for(4)
    assert [e["n"] for e, _ in items] == [0, 1, 2, 9]


async def test_every_accepted_envelope_arrives_in_its_connections_order(server):
    """Many connections, many requests each: a 202 means the envelope reaches
    the callback, also once answers no longer wait for the loop to take it."""
    per, connections = 300, 4

    def run(c):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        statuses = [call(server.port, "POST", "/", b'{"c": %d, "i": %d}' % (c, i), JSON, conn=conn)[0]
                    for i in range(per)]
        conn.close()
        return statuses

    results = await asyncio.gather(*(asyncio.to_thread(run, c) for c in range(connections)))
    assert results == [[202] * per] * connections
    items = await server.inbox.wait_for(per * connections, timeout=30)
    assert len(items) == per * connections
    for c in range(connections):
        assert [e["i"] for e, _ in items if e["c"] == c] == list(range(per))


async def test_chunked_body_is_collected(server):
    def body():
        yield b'{"type": "chunked",'
        yield b' "payload": "' + b"x" * 5000 + b'"}'

    status, _, reply = await fetch(server.port, "POST", "/", body(), JSON)
    assert status == 202
    items = await server.inbox.wait_for(1)
    assert items[0][0]["payload"] == "x" * 5000


async def test_pipelined_requests_are_answered_in_order(server):
    one = b'POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{"n": 1}'
    two = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    data = await asyncio.to_thread(raw_exchange, server.port, one + two)
    assert data.startswith(b"HTTP/1.1 202 ")
    assert b"{\"denials\":[]}HTTP/1.1 405 " in data


async def test_malformed_request_ends_the_connection_with_a_debug_line(server, caplog):
    data = await asyncio.to_thread(raw_exchange, server.port, b"NOT HTTP AT ALL\r\n\r\n")
    assert data == b""
    await eventually(lambda: any(r.getMessage().startswith("http: Connection closed with error: ")
                                 and r.levelno == logging.DEBUG for r in caplog.records if r.name == LOGGER))


async def test_http2_preface_is_refused(server, caplog):
    data = await asyncio.to_thread(raw_exchange, server.port, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    assert data == b""
    await eventually(lambda: any("Connection closed with error" in r.getMessage() for r in caplog.records))


async def test_malformed_chunked_body_gets_400(server):
    data = await asyncio.to_thread(raw_exchange, server.port,
                                   b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
    status, headers, body = parse_raw(data)
    assert status == 400
    assert json.loads(body)["error"].startswith("Failed to read request body: ")


HEAD = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


@pytest.mark.parametrize("framing", [
    b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
    b"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n",
    b"Content-Length: 2\r\nContent-Length: 3\r\n",
    b"Content-Length: 2, 3\r\n",
    b"Content-Length: +2\r\n",
    b"Content-Length: -1\r\n",
    b"Content-Length: 18446744073709551616\r\n",
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n",
], ids=["length-then-chunked", "chunked-then-length", "two-lengths", "length-list", "plus", "minus", "2^64",
        "not-chunked", "not-chunked-with-length"])
async def test_ambiguous_framing_gets_400_and_close(server, caplog, framing):
    """Whatever follows such a head could be read as a request of its own:
    refused with 400, then the connection closes; nothing is delivered."""
    caplog.set_level(logging.DEBUG)
    smuggled = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
    data = await asyncio.to_thread(raw_exchange, server.port, HEAD + framing + b"\r\n{}" + smuggled)
    status, headers, body = parse_raw(data)
    assert status == 400 and header(headers, "connection") == "close"
    assert json.loads(body)["error"].startswith("Invalid request framing: ")
    assert data.count(b"HTTP/1.1") == 1
    assert rejected(caplog, "(400 Bad Request): Invalid request framing: ")
    await asyncio.sleep(0.1)
    assert server.inbox.items == []


async def test_same_length_twice_is_one_length(server):
    data = await asyncio.to_thread(raw_exchange, server.port,
                                   HEAD + b"Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    assert parse_raw(data)[0] == 202


# --- size limits ------------------------------------------------------------------

def exact_object(size):
    """A JSON object of exactly `size` bytes."""
    frame = b'{"type":"big","payload":"' + b"a" * (size - 27) + b'"}'
    assert len(frame) == size
    return frame


async def test_declared_length_over_the_limit_is_refused_unread(server, caplog):
    head = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (MAX + 1))
    data = await asyncio.to_thread(raw_exchange, server.port, head)
    status, headers, body = parse_raw(data)
    assert status == 413
    assert json.loads(body) == {"error": "Request body exceeds 67108864 bytes"}
    assert header(headers, "vary") == "Origin"
    assert rejected(caplog, "(413 Payload Too Large): Request body exceeds 67108864 bytes")


async def test_body_of_exactly_the_limit_is_accepted(server, caplog):
    # 64 MiB takes a while under the sanitizers: the client waits longer than its usual 10 s.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        status, _, reply = await fetch(server.port, "POST", "/", exact_object(MAX), JSON, conn)
    finally:
        conn.close()
    assert status == 202
    items = await server.inbox.wait_for(1, timeout=30)
    assert len(items[0][0]["payload"]) == MAX - 27
    warnings = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].getMessage().startswith(f"http: Large request ({MAX} bytes) | type=big")


async def test_chunked_body_past_the_limit_is_refused(server):
    def run():
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.settimeout(10)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            piece = b"a" * (1 << 20)
            for _ in range(64):
                s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            s.sendall(b"1\r\na\r\n")
            data = b""
            while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    status, headers, body = parse_raw(await asyncio.to_thread(run))
    assert status == 413
    assert json.loads(body) == {"error": "Request body exceeds 67108864 bytes"}
    assert server.inbox.items == []


async def test_large_request_warning(server, caplog):
    frame = exact_object(100001)
    status, _, _ = await fetch(server.port, "POST", "/", frame, JSON)
    assert status == 202
    small = exact_object(100000)
    status, _, _ = await fetch(server.port, "POST", "/", small, JSON)
    assert status == 202
    bad = b'{"a":"' + b"\xff" * 100001 + b'"}'
    status, _, reply = await fetch(server.port, "POST", "/", bad, JSON)
    assert status == 400 and reply["error"].startswith("Invalid JSON: ")
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert len(warnings) == 2
    assert warnings[0].startswith("http: Large request (100001 bytes) | type=big")
    assert warnings[1] == f"http: Large request ({len(bad)} bytes)"


# --- deadlines (slow: the 30-second timeouts run for real) --------------------------

async def test_slow_body_and_idle_connection_time_out_after_30s(server, caplog):
    def stalled_body():
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.settimeout(45)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 10\r\n\r\n{\"a")
            started = time.monotonic()
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return time.monotonic() - started, data

    def idle():
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.settimeout(45)
            started = time.monotonic()
            data = s.recv(1)
            return time.monotonic() - started, data

    (body_wait, data), (idle_wait, idle_data) = await asyncio.gather(
        asyncio.to_thread(stalled_body), asyncio.to_thread(idle))
    status, headers, body = parse_raw(data)
    assert status == 408
    assert json.loads(body) == {"error": "Request body did not arrive within 30s"}
    assert header(headers, "connection") == "close"
    assert 29 <= body_wait < 40
    assert idle_data == b"" and 29 <= idle_wait < 40
    assert rejected(caplog, "(408 Request Timeout): Request body did not arrive within 30s")
    await eventually(lambda: any(r.getMessage().startswith("http: Connection closed with error: ")
                                 for r in caplog.records if r.name == LOGGER))


# --- the connection limit -----------------------------------------------------------

async def test_full_server_gives_the_longest_wait_for_a_head_to_a_new_connection(server, caplog):
    """At the limit a new connection takes the place of the one that has
    waited longest for a request head; it is closed, the new one served."""
    caplog.set_level(logging.DEBUG)
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(64)]
    try:
        await asyncio.sleep(0.5)
        late = socket.create_connection(("127.0.0.1", server.port))
        late.settimeout(2)
        late.sendall(b"OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = await asyncio.to_thread(late.recv, 1024)
        assert data.startswith(b"HTTP/1.1 204 ")
        late.close()
        idle[0].settimeout(2)
        assert await asyncio.to_thread(idle[0].recv, 1024) == b""
        await eventually(lambda: any("Connection closed with error: no complete request head while the server was full"
                                     in r.getMessage() for r in caplog.records))
    finally:
        for s in idle:
            s.close()


def slow_clients(port, count, seconds, stop):
    """count connections that each send one byte of a head every 0.5 s,
    reconnecting when closed, for at most `seconds`."""
    head = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    socks = [None] * count
    sent = [0] * count
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stop.is_set():
        for i in range(count):
            try:
                if socks[i] is None:
                    socks[i] = socket.create_connection(("127.0.0.1", port), timeout=1)
                    sent[i] = 0
                socks[i].send(head[sent[i] % len(head):][:1])
                sent[i] += 1
            except OSError:
                if socks[i] is not None:
                    socks[i].close()
                socks[i] = None
        stop.wait(0.5)
    for s in socks:
        if s is not None:
            s.close()


async def test_slow_clients_do_not_hold_every_place(server):
    """Two hundred clients that trickle their heads do not keep a legitimate
    POST waiting: each is answered within a second."""
    stop = threading.Event()
    attack = asyncio.create_task(asyncio.to_thread(slow_clients, server.port, 200, 20, stop))
    try:
        await asyncio.sleep(2)
        took = []
        for n in range(5):
            start = time.monotonic()
            status, _, _ = await fetch(server.port, "POST", "/", b'{"n":%d}' % n, JSON)
            took.append(time.monotonic() - start)
            assert status == 202
            await asyncio.sleep(0.3)
        assert max(took) < 1, took
    finally:
        stop.set()
        await attack


async def test_bodies_past_the_budget_wait_for_room(server):
    """Four 64 MiB bodies fill the budget; a fifth is asked to continue only
    once one of them has given its room back."""
    head = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
            b"Content-Length: %d\r\n\r\n" % MAX)

    def expect_continue(wait):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.settimeout(wait)
        s.sendall(head)
        try:
            return s, s.recv(1024).startswith(b"HTTP/1.1 100 Continue")
        except socket.timeout:
            return s, False

    holders = []
    try:
        for _ in range(4):
            s, ok = await asyncio.to_thread(expect_continue, 5)
            holders.append(s)
            assert ok
        fifth, ok = await asyncio.to_thread(expect_continue, 0.5)
        holders.append(fifth)
        assert not ok
        # 64 MiB takes a while under the sanitizers: off the loop, with time to spare.
        holders[0].settimeout(60)
        await asyncio.to_thread(holders[0].sendall, b"{}" + b" " * (MAX - 2))
        assert (await asyncio.to_thread(holders[0].recv, 1024)).startswith(b"HTTP/1.1 202 ")
        fifth.settimeout(30)
        assert (await asyncio.to_thread(fifth.recv, 1024)).startswith(b"HTTP/1.1 100 Continue")
    finally:
        for s in holders:
            s.close()


# --- delivery failures ---------------------------------------------------------------

async def test_no_callback_answers_503(lib, caplog):
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    port = free_port()
    # A name of its own: a late line of an earlier test's "http" driver is not this one's.
    manager.add_http_direct("http-nocb", "127.0.0.1", port, [])
    assert await manager.start_all() == []
    try:
        for _ in range(2):
            status, headers, reply = await fetch(port, "POST", "/", b"{}", JSON)
            assert status == 503
            assert reply == {"error": "Engine is not accepting requests: no message callback is set"}
            assert header(headers, "vary") == "Origin"
        errors = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
        assert [e for e in errors if e.startswith("http-nocb: ")] == [
            "http-nocb: Error scheduling message callback: no message callback is set"] * 2
        assert [r for r in caplog.records if r.getMessage().startswith("http-nocb: Rejected request (")] == []
    finally:
        await manager.stop_all()


async def _one_argument(envelope):
    pass


def _no_coroutine(envelope, source):
    return None


@pytest.mark.parametrize("callback, error", [
    (_one_argument, "TypeError: "),
    (_no_coroutine, "TypeError: A coroutine object is required"),
], ids=["async-def-refusing-its-arguments", "plain-function"])
async def test_callback_failures_answer_503_on_every_request(lib, caplog, callback, error):
    """Not only the first: no request is answered before its envelope is
    taken unless the callback has been taken before."""
    lib.capture_event_loop()
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(callback)
    port = free_port()
    manager.add_http_direct("http-fail", "127.0.0.1", port, [])
    assert await manager.start_all() == []
    count = 20

    def run():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        replies = [call(port, "POST", "/", b"{}", JSON, conn=conn) for _ in range(count)]
        conn.close()
        return replies

    try:
        replies = await asyncio.to_thread(run)
        assert [status for status, _, _ in replies] == [503] * count
        prefix = "Engine is not accepting requests: " + error
        assert all(reply["error"].startswith(prefix) for _, _, reply in replies), replies[0]
        errors = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR
                  and r.getMessage().startswith("http-fail: ")]
        assert len(errors) == count
        assert all(e.startswith("http-fail: Error scheduling message callback: " + error) for e in errors)
    finally:
        await manager.stop_all()


async def test_plain_callback_failing_now_and_then_answers_each_failure_503(lib):
    """A plain function that makes coroutines can fail on any call, even after
    many successes: each of its requests waits for its own outcome."""
    lib.capture_event_loop()
    calls = [0]

    async def handled(envelope, source):
        pass

    def sometimes(envelope, source):
        calls[0] += 1
        if calls[0] % 5 == 0:
            raise ValueError("fifth")
        return handled(envelope, source)

    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(sometimes)
    port = free_port()
    manager.add_http_direct("http-some", "127.0.0.1", port, [])
    assert await manager.start_all() == []

    def run():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        replies = [call(port, "POST", "/", b"{}", JSON, conn=conn)[0] for _ in range(40)]
        conn.close()
        return replies

    try:
        statuses = await asyncio.to_thread(run)
        assert statuses == [503 if (n + 1) % 5 == 0 else 202 for n in range(40)]
    finally:
        await manager.stop_all()


CHILD_PREAMBLE = """
import asyncio, time, urllib.request, urllib.error
import quillmar_app._kestrel._kestrel_lib as k
async def cb(env, src):
    pass
def post():
    req = urllib.request.Request("http://127.0.0.1:{port}/", data=b"{{}}",
                                 headers={{"content-type": "application/json"}})
    try:
        return urllib.request.urlopen(req, timeout=20).status
    except urllib.error.HTTPError as e:
        return f"{{e.code}} {{e.read().decode()}}"
"""


def run_child(port, body):
    """Runs the preamble (cb, and post() for one POST to port, which gives the
    status, or the status and body of a refusal) then body in a process of its
    own; its output lines."""
    code = CHILD_PREAMBLE.format(port=port) + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PYTHONPATH=PKG))
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_requests_after_the_loop_closed_answer_503():
    """The loop took envelopes, then closed with the server still running: a
    later request is refused, not answered 202 for an envelope nobody takes."""
    port = free_port()
    lines = run_child(port, f"""
        kept = []  # the server outlives the loop
        async def main():
            k.capture_event_loop()
            m = k.KestrelIPCManager()
            kept.append(m)
            m.set_on_message_callback(cb)
            m.add_http_direct("h", "127.0.0.1", {port}, [])
            assert await m.start_all() == []
            print([await asyncio.to_thread(post) for _ in range(5)])
        asyncio.run(main())
        time.sleep(0.3)
        print(post())
    """)
    assert lines == ["[202, 202, 202, 202, 202]",
                     '503 {"error":"Engine is not accepting requests: RuntimeError: Event loop is closed"}']


def test_uncaptured_loop_answers_503():
    port = free_port()
    lines = run_child(port, f"""
        async def main():
            m = k.KestrelIPCManager()
            m.set_on_message_callback(cb)
            m.add_http_direct("h", "127.0.0.1", {port}, [])
            assert await m.start_all() == []
            print(await asyncio.to_thread(post))
        asyncio.run(main())
    """)
    assert lines == ['503 {"error":"Engine is not accepting requests: RuntimeError: Python event loop '
                     'not captured. Call capture_event_loop() first."}']


# --- the driver ---------------------------------------------------------------------

def test_registration_signature_and_arguments(lib):
    method = lib.KestrelIPCManager.add_http_direct
    assert list(inspect.signature(method).parameters) == ["self", "name", "host", "port", "allowed_origins"]
    assert method.__doc__ == ("Register an HTTP Direct server driver.\n\n"
                              "Inbound only: it accepts POSTed envelopes and has no peers to send to.\n"
                              "`allowed_origins` lists the browser origins allowed to call it.")
    manager = lib.KestrelIPCManager()
    with pytest.raises(OverflowError):
        manager.add_http_direct("h", "127.0.0.1", 65536, [])
    with pytest.raises(OverflowError):
        manager.add_http_direct("h", "127.0.0.1", -1, [])
    with pytest.raises(TypeError):
        manager.add_http_direct("h", "127.0.0.1", 1, "http://a")
    manager.add_http_direct("h", "127.0.0.1", 1, ("http://a",))
    assert manager.get_driver_names() == ["h"]
    assert manager.get_driver_status("h") == "STOPPED"


async def test_driver_operations(server, lib):
    m = server.manager
    assert m.get_driver_status("http") == "RUNNING"
    assert m.get_driver_error("http") is None and m.get_driver_url("http") is None
    with pytest.raises(RuntimeError, match=r"^Driver 'http' is inbound-only and cannot publish$"):
        await m.publish_to("{}", None, "http")
    assert await m.broadcast("{}", None) is None
    assert await m.subscribe("t", "http") is True
    assert await m.unsubscribe("t", None) is True
    await m.stop_all()
    assert m.get_driver_status("http") == "STOPPED"
    with pytest.raises(RuntimeError, match="inbound-only"):
        await m.publish_to("{}", "t", "http")
    await eventually(lambda: connection_refused(server.port))


def connection_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False  # the listener was closing just then: ask again


async def test_start_logs_and_stop(inbox, caplog):
    manager, port = await start(inbox, port=None)
    lines = lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]
    assert f"http: HTTP Direct server started on http://127.0.0.1:{port}" in lines()
    await manager.stop_all()
    await eventually(lambda: "http: HTTP Direct server stopped" in lines())
    assert lines().index("http: Shutdown signal received") < lines().index("http: HTTP Direct server stopped")
    # A later start binds again; stop twice changes nothing more.
    assert await manager.start_all() == []
    assert manager.get_driver_status("http") == "RUNNING"
    status, _, _ = await fetch(port, "OPTIONS", "/")
    assert status == 204
    await manager.stop_all()
    await manager.stop_all()
    assert manager.get_driver_status("http") == "STOPPED"


async def test_stop_before_start_does_nothing(lib, caplog):
    manager = lib.KestrelIPCManager()
    manager.add_http_direct("idle", "127.0.0.1", free_port(), [])
    await manager.stop_all()
    await asyncio.sleep(0.1)
    assert manager.get_driver_status("idle") == "STOPPED"
    assert [r for r in caplog.records if r.getMessage().startswith("idle:")] == []


async def test_port_zero_shows_zero(inbox, caplog):
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", 0, []))
    try:
        assert any(r.getMessage() == "http: HTTP Direct server started on http://127.0.0.1:0" for r in caplog.records)
        assert manager.get_driver_status("http") == "RUNNING"
    finally:
        await manager.stop_all()


async def test_bind_failures(lib, inbox, caplog):
    lib.capture_event_loop()
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    try:
        manager = lib.KestrelIPCManager()
        manager.set_on_message_callback(inbox.callback)
        manager.add_http_direct("busy", "127.0.0.1", port, [])
        manager.add_http_direct("nowhere", "no-such-host.invalid", 8080, [])
        report = dict(await manager.start_all())
        assert report["busy"] == f"Failed to bind to 127.0.0.1:{port}: Address already in use (os error 98)"
        assert report["nowhere"].startswith("Failed to bind to no-such-host.invalid:8080: ")
        assert manager.get_driver_status("busy") == manager.get_driver_status("nowhere") == "STOPPED"
        assert [r for r in caplog.records if r.getMessage().startswith(("busy:", "nowhere:"))] == []
    finally:
        taken.close()


async def test_second_start_on_the_same_port_leaves_the_server_running(server):
    report = await server.manager.start_all()
    assert report == [("http", f"Failed to bind to 127.0.0.1:{server.port}: Address already in use (os error 98)")]
    assert server.manager.get_driver_status("http") == "RUNNING"
    status, _, _ = await fetch(server.port, "OPTIONS", "/")
    assert status == 204


async def test_second_start_on_port_zero_keeps_running_flag(inbox, caplog):
    """A second bind on an ephemeral port replaces the first server; the
    driver goes on reporting RUNNING for the one that serves."""
    manager = await started_manager(inbox, lambda m: m.add_http_direct("http", "127.0.0.1", 0, []))
    try:
        assert await manager.start_all() == []
        await eventually(lambda: any(r.getMessage() == "http: HTTP Direct server stopped" for r in caplog.records))
        assert manager.get_driver_status("http") == "RUNNING"
    finally:
        await manager.stop_all()


async def test_discarded_driver_frees_its_port(lib, inbox, caplog):
    """A driver replaced under its name, or dropped with its manager, ends
    serving without stop, and its port can be bound again."""
    manager, port = await start(inbox)
    manager.add_http_direct("http", "127.0.0.1", port, [])
    await eventually(lambda: connection_refused(port))
    assert await manager.start_all() == []
    status, _, _ = await fetch(port, "OPTIONS", "/")
    assert status == 204
    del manager
    gc.collect()
    await eventually(lambda: connection_refused(port))
    again, _ = await start(inbox, port=port)
    await again.stop_all()


# --- curl -------------------------------------------------------------------------

CURL = shutil.which("curl")


def plain_env():
    """The environment for outside programs, without a sanitizer preload."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def curl(*args):
    r = subprocess.run([CURL, "-s", "-S", "-i", *args], capture_output=True, timeout=30, env=plain_env())
    return parse_raw(r.stdout.replace(b"HTTP/1.1 100 Continue\r\n\r\n", b""))


@pytest.mark.real_peer("curl")
@pytest.mark.skipif(CURL is None, reason="curl is not installed")
async def test_curl(server, tmp_path):
    url = f"http://127.0.0.1:{server.port}/events"
    status, headers, body = await asyncio.to_thread(
        curl, "-H", "Content-Type: application/json", "-H", f"Origin: {ORIGIN}",
        "--data", '{"type":"curl","payload":{"n":1}}', url)
    assert status == 202 and json.loads(body) == {"denials": []}
    assert header(headers, "access-control-allow-origin") == ORIGIN

    status, headers, _ = await asyncio.to_thread(
        curl, "-X", "OPTIONS", "-H", f"Origin: {ORIGIN}", "-H", "Access-Control-Request-Method: POST", url)
    assert status == 204 and header(headers, "access-control-max-age") == "600"

    big = tmp_path / "big.json"
    big.write_bytes(exact_object(2_000_000))
    # curl asks "Expect: 100-continue" for a body this large; the server
    # answers it instead of letting curl wait.
    r = await asyncio.to_thread(
        subprocess.run, [CURL, "-s", "-S", "-i", "-H", "Content-Type: application/json", "--data-binary", f"@{big}",
                         url], capture_output=True, timeout=30, env=plain_env())
    assert r.stdout.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\n")

    status, _, body = await asyncio.to_thread(
        curl, "-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
        "--data-binary", f"@{big}", url)
    assert status == 202

    status, _, body = await asyncio.to_thread(curl, "-H", "Content-Type: text/plain", "--data", "{}", url)
    assert status == 415
    items = await server.inbox.wait_for(3)
    assert items[0][0] == {"type": "curl", "payload": {"n": 1}}


# --- a real browser -------------------------------------------------------------------

CHROMIUM = shutil.which("chromium")

PAGE = """<!doctype html><html><body><script>
fetch("http://127.0.0.1:%(port)d/events", {
  method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify({type: "browser", payload: {from: location.origin}})
}).then(r => r.json()).then(j => report("ok " + JSON.stringify(j)),
        e => report("blocked " + e.name));
function report(text) { navigator.sendBeacon("/report", text); }
</script></body></html>"""


class PageServer(http.server.ThreadingHTTPServer):
    def __init__(self, page):
        self.page = page.encode()
        self.reports = []
        super().__init__(("127.0.0.1", 0), PageHandler)


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "text/html")
        self.send_header("content-length", str(len(self.server.page)))
        self.end_headers()
        self.wfile.write(self.server.page)

    def do_POST(self):
        n = int(self.headers.get("content-length", 0))
        self.server.reports.append(self.rfile.read(n).decode())
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


async def browse(url, reports):
    profile = tempfile.mkdtemp(prefix="kestrel-chromium-")
    args = [CHROMIUM, "--headless=new", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--no-first-run", "--disable-sync", f"--user-data-dir={profile}", url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=plain_env())
    try:
        await eventually(lambda: reports, timeout=60, interval=0.1)
        return reports[0]
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.mark.real_peer("headless Chromium")
@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
async def test_browser_fetch_from_allowed_and_other_origin(lib, inbox, caplog):
    port = free_port()
    pages = PageServer(PAGE % {"port": port})
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    page_port = pages.server_address[1]
    allowed = f"http://127.0.0.1:{page_port}"
    manager, _ = await start(inbox, [allowed], port=port)
    try:
        result = await browse(f"{allowed}/", pages.reports)
        assert result == 'ok {"denials":[]}'
        items = await inbox.wait_for(1)
        assert items[0] == ({"type": "browser", "payload": {"from": allowed}}, "http")

        pages.reports.clear()
        result = await browse(f"http://localhost:{page_port}/", pages.reports)
        assert result == "blocked TypeError"
        await asyncio.sleep(0.3)
        assert len(inbox.items) == 1
        assert rejected(caplog, f"Origin not allowed: http://localhost:{page_port}.")
    finally:
        await manager.stop_all()
        pages.shutdown()
        pages.server_close()
