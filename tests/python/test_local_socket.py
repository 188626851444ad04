"""The local socket driver end to end over real Unix sockets."""

import asyncio
import json
import logging
import os
import socket
import stat

import pytest

from conftest import eventually, started_manager

UNIX = "quillmar_app_kestrel.drivers.local_socket.unix"


def messages(caplog, logger=UNIX, level=None):
    return [r.getMessage() for r in caplog.records if r.name == logger and (level is None or r.levelno == level)]


@pytest.fixture
async def served(lib, inbox, tmp_socket_dir, engine_id, caplog):
    caplog.set_level(logging.DEBUG)
    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    path = lib.local_socket_path(engine_id)
    yield manager, path
    await manager.stop_all()


async def connect(path):
    return await asyncio.open_unix_connection(path, limit=1 << 28)


async def test_socket_path_rules(lib, monkeypatch, tmp_path):
    uid = os.getuid()
    monkeypatch.setenv("TMPDIR", "/tmp")
    assert lib.local_socket_path("abc") == f"/tmp/qvl-{uid}/abc.sock"
    monkeypatch.setenv("TMPDIR", "/tmp/")
    assert lib.local_socket_path("abc") == f"/tmp/qvl-{uid}/abc.sock"
    assert lib.local_socket_path("") == f"/tmp/qvl-{uid}/.sock"
    monkeypatch.setenv("TMPDIR", "")
    assert lib.local_socket_path("abc") == f"qvl-{uid}/abc.sock"
    base = "/tmp/"
    fill = 103 - len(f"{base}qvl-{uid}/.sock")
    monkeypatch.setenv("TMPDIR", base)
    assert len(lib.local_socket_path("a" * fill)) == 103
    with pytest.raises(ValueError) as e:
        lib.local_socket_path("a" * (fill + 1))
    assert str(e.value) == (
        f'The local socket path "/tmp/qvl-{uid}/{"a" * (fill + 1)}.sock" is 104 bytes, past the 103-byte limit '
        "this platform can address. Point TMPDIR (macOS) or XDG_RUNTIME_DIR (Linux) at a shorter directory.")
    with pytest.raises(TypeError, match="^argument 'engine_id'"):
        lib.local_socket_path(5)


async def test_start_prepares_directory_and_socket(served, lib, caplog):
    manager, path = served
    directory = os.path.dirname(path)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    setup = [r.getMessage() for r in caplog.get_records("setup") if r.name == UNIX]
    assert f'local: Unix socket listening at "{path}"' in setup
    assert manager.get_driver_status("local") == "RUNNING"


async def test_lines_reach_the_engine_with_client_id(served, inbox, caplog):
    manager, path = served
    r, w = await connect(path)
    w.write(b'{"a":1}\n{"_client_id":"spoof","b":2}\n[1,2]\n"text"\n7\n  \n\n{"crlf":true}\r\n'
            b'{"type":"subscribe"}\n{"type":"subscribe","topic":3}\n{"type":"Subscribe","topic":"t"}\n')
    await w.drain()
    items = await inbox.wait_for(9)
    envelopes = [env for env, src in items]
    assert all(src == "local" for _, src in items)
    cid = envelopes[0]["_client_id"]
    assert cid.startswith("unix-") and len(cid) == 41
    assert list(envelopes[0].items()) == [("a", 1), ("_client_id", cid)]
    assert list(envelopes[1].items()) == [("_client_id", cid), ("b", 2)]
    assert envelopes[2:5] == [[1, 2], "text", 7]
    assert envelopes[5] == {"crlf": True, "_client_id": cid}
    assert [e.get("type") for e in envelopes[6:]] == ["subscribe", "subscribe", "Subscribe"]
    assert f"local: Client connected: {cid}" in messages(caplog)
    w.close()
    await eventually(lambda: f"local: Client disconnected: {cid}" in messages(caplog))


async def test_topics_select_clients(served, lib, inbox, caplog):
    manager, path = served
    r1, w1 = await connect(path)
    r2, w2 = await connect(path)
    # Both are taken by the server (not only connected) before anything is sent.
    await eventually(lambda: sum("Client connected" in m for m in messages(caplog)) >= 2)
    w1.write(b'{"type":"subscribe","topic":"flows"}\n')
    await w1.drain()
    await eventually(lambda: any("subscribed to: flows" in m for m in
                                 messages(caplog, "quillmar_app_kestrel.drivers.local_socket")))
    await manager.broadcast('{"n":1}', "flows")
    await manager.broadcast('{"n":2}', "other")
    await manager.broadcast('{"n":3}', None)
    assert await r1.readline() == b'{"n":1}\n'
    assert await r1.readline() == b'{"n":3}\n'
    assert await r2.readline() == b'{"n":3}\n'
    w1.write(b'{"type":"unsubscribe","topic":"flows"}\n')
    await w1.drain()
    await eventually(lambda: any("unsubscribed from: flows" in m for m in
                                 messages(caplog, "quillmar_app_kestrel.drivers.local_socket")))
    await manager.broadcast('{"n":4}', "flows")
    await manager.publish_to('{"n":5}\n{"n":6}', None, "local")
    assert await r1.readline() == b'{"n":5}\n'
    assert await r1.readline() == b'{"n":6}\n'
    assert inbox.items == []
    w1.close()
    w2.close()


async def test_bad_input_affects_only_its_own_line_or_client(served, inbox, caplog):
    manager, path = served
    good_r, good_w = await connect(path)
    bad_r, bad_w = await connect(path)
    bad_w.write(b'not json\n{"after":1}\n')
    await bad_w.drain()
    await inbox.wait_for(1)
    errors = messages(caplog, level=logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("local: Invalid JSON from unix-")
    bad_w.write(b'{"bad":"\xff\xfe"}\n{"never":1}\n')
    await bad_w.drain()
    assert await bad_r.read() == b""  # the server closed this client's write side
    await eventually(lambda: any("Error reading from client" in m for m in messages(caplog, level=logging.ERROR)))
    good_w.write(b'{"still":"fine"}\n')
    await good_w.drain()
    items = await inbox.wait_for(2)
    assert items[1][0]["still"] == "fine"
    await manager.broadcast('{"n":1}', None)
    assert await good_r.readline() == b'{"n":1}\n'
    good_w.close()


async def test_last_line_without_newline_and_vanishing_mid_line(served, inbox, caplog):
    manager, path = served
    r, w = await connect(path)
    w.write(b'{"last":1}')
    w.close()
    await inbox.wait_for(1)
    r, w = await connect(path)
    w.write(b'{"half":')
    w.close()
    await eventually(lambda: any("Invalid JSON" in m for m in messages(caplog, level=logging.ERROR)))
    await eventually(lambda: len([m for m in messages(caplog) if "Client disconnected" in m]) == 2)


async def test_large_line_warning_threshold(served, inbox, caplog):
    manager, path = served
    r, w = await connect(path)
    for size in (100000, 100001):
        pad = "x" * (size - len('{"type":"big","payload":""}'))
        w.write(f'  {{"type":"big","payload":"{pad}"}}  \n'.encode())
    await w.drain()
    await inbox.wait_for(2)
    warnings = messages(caplog, level=logging.WARNING)
    assert len(warnings) == 1
    assert warnings[0].startswith("local: Large message from client unix-")
    assert "(100001 bytes) | type=big, payload_type=<unknown>, topic=<none>, fields=[<string>]" in warnings[0]
    w.close()


async def test_hundred_megabyte_line(served, inbox, caplog):
    manager, path = served
    r, w = await connect(path)
    blob = "y" * (100 * 1024 * 1024)
    w.write(b'{"blob":"' + blob.encode() + b'"}\n')
    await w.drain()
    items = await inbox.wait_for(1, timeout=60)
    assert len(items[0][0]["blob"]) == len(blob)
    assert any("Large message" in m for m in messages(caplog, level=logging.WARNING))
    w.close()


async def test_writer_failure_removes_client_at_next_publish(served, caplog):
    manager, path = served
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.shutdown(socket.SHUT_RD)
    other_r, other_w = await connect(path)
    await asyncio.sleep(0.1)
    await manager.broadcast('{"n":1}', None)
    await eventually(lambda: any("Error sending to client" in m for m in messages(caplog, level=logging.WARNING)))
    await manager.broadcast('{"n":2}', None)
    await eventually(lambda: any("channel closed during broadcast" in m for m in
                                 messages(caplog, level=logging.WARNING)))
    assert await other_r.readline() == b'{"n":1}\n'
    assert await other_r.readline() == b'{"n":2}\n'
    s.close()
    other_w.close()


async def test_stop_keeps_open_connections_reading(served, lib, inbox, caplog):
    manager, path = served
    r, w = await connect(path)
    await eventually(lambda: any("Client connected" in m for m in messages(caplog)))
    await manager.stop_all()
    assert manager.get_driver_status("local") == "STOPPED"
    await eventually(lambda: not os.path.exists(path))
    assert await r.read() == b""  # the writer ended once the client table was cleared
    w.write(b'{"after_stop":1}\n')
    await w.drain()
    items = await inbox.wait_for(1)
    assert items[0][0]["after_stop"] == 1
    with pytest.raises(RuntimeError, match="^Driver 'local' is not running$"):
        manager.publish_to("{}", None, "local")
    assert "local: Shutdown signal received" in messages(caplog)
    await eventually(lambda: "local: Unix socket stopped" in messages(caplog))
    w.close()
    # A stopped driver starts again on the same path.
    assert await manager.start_all() == []
    assert os.path.exists(path)


async def test_replaced_driver_stops_serving(lib, inbox, tmp_socket_dir, engine_id, caplog):
    caplog.set_level(logging.DEBUG)
    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    path = lib.local_socket_path(engine_id)
    r, w = await connect(path)
    await eventually(lambda: any("Client connected" in m for m in messages(caplog)))
    manager.add_local_socket("local", engine_id + "new")
    await eventually(lambda: not os.path.exists(path))
    assert await r.read() == b""
    await eventually(lambda: "local: Unix socket stopped" in messages(caplog))
    w.close()


async def test_bind_cases(lib, inbox, tmp_socket_dir, engine_id):
    lib.capture_event_loop()
    path = lib.local_socket_path(engine_id)
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    os.chmod(os.path.dirname(path), 0o755)

    async def start():
        m = lib.KestrelIPCManager()
        m.add_local_socket("local", engine_id)
        return m, await m.start_all()

    # A stale socket is removed and bound again; the directory is restricted.
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(path)
    stale.close()
    m, report = await start()
    assert report == []
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    await m.stop_all()
    await eventually(lambda: not os.path.exists(path))

    # A served socket is left alone; its owner sees one connection that closes.
    other = socket.socket(socket.AF_UNIX)
    other.bind(path)
    other.listen()
    m, report = await start()
    assert report == [("local", f'Another engine is already serving the local socket at "{path}". Set QVL_ENGINE_ID '
                                "to give this engine its own identity, or stop the other engine first.")]
    conn, _ = other.accept()
    assert conn.recv(10) == b""
    conn.close()
    other.close()
    os.unlink(path)

    # A regular file is not removed.
    with open(path, "w") as f:
        f.write("keep")
    m, report = await start()
    assert report == [("local", f'The local socket path "{path}" is not a socket, so it will not be removed. '
                                "Move it aside, or set QVL_ENGINE_ID to give this engine its own path.")]
    assert open(path).read() == "keep"
    assert m.get_driver_status("local") == "STOPPED" and m.get_driver_error("local") is None


async def test_directory_checks(lib, tmp_socket_dir, engine_id, tmp_path):
    lib.capture_event_loop()
    uid = os.getuid()
    directory = os.path.join(tmp_socket_dir, f"qvl-{uid}")
    target = tmp_path / "real"
    target.mkdir()
    os.symlink(target, directory)
    m = lib.KestrelIPCManager()
    m.add_local_socket("local", engine_id)
    report = await m.start_all()
    assert report == [("local", f'The socket directory path "{directory}" is not a directory. Move it aside, or '
                                "point TMPDIR (macOS) or XDG_RUNTIME_DIR (Linux) somewhere else.")]
    os.unlink(directory)
    if uid == 0:
        os.mkdir(directory, 0o700)
        os.chown(directory, 12345, -1)
        report = await m.start_all()
        assert report == [("local", f'The socket directory "{directory}" is owned by uid 12345, not this engine\'s '
                                    f"uid 0, so a socket bound inside it could be replaced by its owner. Point TMPDIR "
                                    "(macOS) or XDG_RUNTIME_DIR (Linux) at a directory this user owns.")]
        assert not os.listdir(directory)


async def test_many_clients_under_load_lose_nothing_and_keep_order(lib, inbox, tmp_socket_dir, engine_id):
    """Sustained traffic from many clients at once: every line arrives, in
    order per client (the hand-over to Python runs in long batches then)."""
    import threading

    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    path = lib.local_socket_path(engine_id)
    clients, per = 16, 4000

    def send(k):
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        s.sendall(b"".join(b'{"c":%d,"n":%d}\n' % (k, n) for n in range(per)))
        s.shutdown(socket.SHUT_WR)
        s.recv(1)
        s.close()

    threads = [threading.Thread(target=send, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    items = await inbox.wait_for(clients * per, timeout=120)
    for t in threads:
        t.join()
    seen = {}
    for env, _ in items:
        assert seen.get(env["c"], -1) == env["n"] - 1, env
        seen[env["c"]] = env["n"]
    assert seen == {k: per - 1 for k in range(clients)}
    await manager.stop_all()
