"""Module start-up, capture_event_loop, the bridge and the log bridge."""

import asyncio
import functools
import gc
import inspect
import logging
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import ROOT, started_manager

PKG = os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python"))


def run_child(code, timeout=30, env=None):
    """Runs code in a fresh interpreter that imports the module."""
    full_env = dict(os.environ, PYTHONPATH=PKG, **(env or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=full_env)


def test_module_entries_in_start_up_order(lib):
    assert lib.__all__ == ["capture_event_loop", "local_socket_path", "cedar_authorize", "cedar_validate",
                           "cedar_validate_with_schema", "KestrelIPCManager"]
    assert lib.__doc__ == ""
    assert lib.KestrelIPCManager.__name__ == "KestrelIPCManager"


@pytest.mark.parametrize("obj, params", [
    ("capture_event_loop", []),
    ("local_socket_path", ["engine_id"]),
    ("cedar_authorize", ["request_json"]),
    ("cedar_validate", ["policy_text"]),
    ("cedar_validate_with_schema", ["policy_text", "schema_text"]),
    ("KestrelIPCManager.start_all", ["self"]),
    ("KestrelIPCManager.broadcast", ["self", "message_json", "topic"]),
    ("KestrelIPCManager.publish_to", ["self", "message_json", "topic", "driver_name"]),
    ("KestrelIPCManager.subscribe", ["self", "topic", "driver_name"]),
    ("KestrelIPCManager.add_local_socket", ["self", "name", "engine_id"]),
    ("KestrelIPCManager.set_on_message_callback", ["self", "callback"]),
])
def test_signatures_are_introspectable(lib, obj, params):
    target = lib
    for part in obj.split("."):
        target = getattr(target, part)
    assert list(inspect.signature(target).parameters) == params


def test_docstrings_follow_text_signature_convention(lib):
    assert lib.capture_event_loop.__doc__.startswith(
        "Capture the running Python asyncio event loop for use by Kestrel async callbacks.\n"
        "Must be called from within an active asyncio event loop")
    assert lib.KestrelIPCManager.start_all.__doc__ == "Start all registered drivers."
    assert lib.KestrelIPCManager.__doc__.startswith("Central IPC manager exposed to Python.\n\n")


def test_second_initialisation_in_one_process_fails():
    r = run_child("""
        import importlib.machinery, importlib.util
        import quillmar_app._kestrel._kestrel_lib as first
        loader = importlib.machinery.ExtensionFileLoader("_kestrel_lib", first.__file__)
        load_from = importlib.util.spec_from_loader("_kestrel_lib", loader)
        try:
            module = importlib.util.module_from_spec(load_from)
            loader.exec_module(module)
        except Exception as e:
            print("refused", type(e).__name__, hasattr(module, "capture_event_loop") if 'module' in dir() else '')
        else:
            print("accepted")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("refused"), r.stdout
    assert "True" not in r.stdout


def test_capture_without_running_loop_raises(lib):
    with pytest.raises(RuntimeError):
        lib.capture_event_loop()


def test_envelope_before_capture_is_dropped_with_error_line(tmp_socket_dir):
    r = run_child("""
        import asyncio, logging, sys
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s|%(levelname)s|%(message)s")
        from quillmar_app._kestrel import _kestrel_lib as k
        seen = []
        async def cb(env, src):
            seen.append(env)
        async def main():
            m = k.KestrelIPCManager()
            m.set_on_message_callback(cb)
            m.add_local_socket("local", "early")
            assert await m.start_all() == []
            r, w = await asyncio.open_unix_connection(k.local_socket_path("early"))
            w.write(b'{"n":1}\\n'); await w.drain()
            await asyncio.sleep(0.3)
            k.capture_event_loop()
            w.write(b'{"n":2}\\n'); await w.drain()
            await asyncio.sleep(0.3)
            print(f"SEEN {seen}")  # one write: log lines from other threads go to stdout too
        asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    assert ("quillmar_app_kestrel.drivers.local_socket.unix|ERROR|local: Error scheduling message callback: "
            "RuntimeError: Python event loop not captured. Call capture_event_loop() first.") in r.stdout
    assert "SEEN [{'n': 2," in r.stdout


async def test_first_captured_loop_wins(lib, inbox, tmp_socket_dir, engine_id):
    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    main_thread = threading.get_ident()

    def other_loop():
        async def capture():
            lib.capture_event_loop()
        asyncio.run(capture())

    t = threading.Thread(target=other_loop)
    t.start()
    t.join()
    threads = []

    async def record(env, src):
        threads.append(threading.get_ident())
        await inbox.callback(env, src)

    manager.set_on_message_callback(record)
    manager.add_local_socket("local", engine_id + "x")
    assert await manager.start_all() == []
    r, w = await asyncio.open_unix_connection(lib.local_socket_path(engine_id + "x"))
    w.write(b'{"x":1}\n')
    await w.drain()
    await inbox.wait_for(1)
    assert threads == [main_thread]
    w.close()
    await manager.stop_all()


async def test_bridge_failures_are_logged(lib, inbox, tmp_socket_dir, engine_id, caplog):
    """A plain-function callback is called on a runtime thread but refused by
    asyncio; a coroutine that raises, at once or later, produces no line from
    the library nor asyncio's "never retrieved" report."""
    calls = []

    def plain(env, src):
        calls.append((env, src, threading.get_ident()))
        return 42

    async def raises(env, src):
        calls.append("raised")
        raise ValueError("boom")

    async def raises_later(env, src):
        await asyncio.sleep(0.05)
        calls.append("raised later")
        raise ValueError("boom")

    lib.capture_event_loop()
    for name, cb in (("plain", plain), ("raises", raises), ("later", raises_later)):
        manager = lib.KestrelIPCManager()
        manager.set_on_message_callback(cb)
        manager.add_local_socket(name, engine_id + name)
        assert await manager.start_all() == []
        caplog.clear()
        r, w = await asyncio.open_unix_connection(lib.local_socket_path(engine_id + name))
        w.write(b'{"k":"v"}\n' * 3)
        await w.drain()
        await asyncio.sleep(0.3)
        gc.collect()  # an exception never retrieved is reported when its task goes
        errors = [rec for rec in caplog.records if rec.levelno >= logging.ERROR
                  and rec.name.startswith(("quillmar_app_kestrel", "asyncio"))]
        if name == "plain":
            assert calls[0][0]["k"] == "v" and calls[0][1] == "plain"
            assert calls[0][2] != threading.get_ident()  # a runtime thread, not the loop's
            assert len(errors) == 3
            assert errors[0].getMessage().startswith("plain: Error scheduling message callback: TypeError")
        else:
            assert calls.count("raised" if name == "raises" else "raised later") == 3
            assert errors == []
        w.close()
        await manager.stop_all()


class AsyncCallable:
    def __init__(self, inbox):
        self.inbox = inbox

    async def __call__(self, env, src):
        await self.inbox.callback(env, src)


CALLBACK_KINDS = {
    "async def function": lambda inbox: _forward(inbox),
    "bound async method": lambda inbox: inbox.callback,
    "lambda returning a coroutine": lambda inbox: lambda env, src: inbox.callback(env, src),
    "partial of an async def": lambda inbox: functools.partial(_forward_to, inbox),
    "object with an async __call__": AsyncCallable,
}


def _forward(inbox):
    async def forward(env, src):
        await inbox.callback(env, src)
    return forward


async def _forward_to(inbox, env, src):
    await inbox.callback(env, src)


@pytest.mark.parametrize("kind", CALLBACK_KINDS)
async def test_every_kind_of_callback_gets_every_envelope_in_order(lib, inbox, tmp_socket_dir, engine_id, kind):
    """Whatever the callback is, a client's envelopes arrive whole and in
    order, across many reads and the bridge's batches."""
    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    manager.set_on_message_callback(CALLBACK_KINDS[kind](inbox))
    try:
        r, w = await asyncio.open_unix_connection(lib.local_socket_path(engine_id))
        for start in range(0, 3000, 500):
            w.write(b"".join(b'{"n":%d}\n' % n for n in range(start, start + 500)))
            await w.drain()
        got = await inbox.wait_for(3000, timeout=30)
        assert [env["n"] for env, _ in got] == list(range(3000))
        assert {src for _, src in got} == {"local"}
        w.close()
    finally:
        await manager.stop_all()


def test_envelopes_after_the_captured_loop_closed_are_refused_with_error_lines(tmp_socket_dir):
    """The captured loop is gone for good: each envelope is refused with the
    loop's own error, and senders are not held up."""
    r = run_child("""
        import asyncio, logging, sys, time
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s|%(levelname)s|%(message)s")
        from quillmar_app._kestrel import _kestrel_lib as k
        seen = []
        async def cb(env, src):
            seen.append(env)
        m = k.KestrelIPCManager()
        async def first():
            k.capture_event_loop()
            m.set_on_message_callback(cb)
            m.add_local_socket("local", "closed")
            assert await m.start_all() == []
        asyncio.run(first())
        async def second():
            r, w = await asyncio.open_unix_connection(k.local_socket_path("closed"))
            for n in range(6000):
                w.write(b'{"n":%d}\\n' % n)
            await asyncio.wait_for(w.drain(), 20)
            await asyncio.sleep(3)
            w.close()
        asyncio.run(second())
        print(f"SEEN {len(seen)}")  # one write: log lines from other threads go to stdout too
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    refused = [line for line in r.stdout.splitlines()
               if line == "quillmar_app_kestrel.drivers.local_socket.unix|ERROR|local: Error scheduling message "
                          "callback: RuntimeError: Event loop is closed"]
    assert len(refused) == 6000
    assert "SEEN 0" in r.stdout


async def test_log_level_is_cached_at_first_record(lib, inbox, tmp_socket_dir, engine_id, caplog):
    caplog.set_level(logging.DEBUG)
    logger = logging.getLogger("quillmar_app_kestrel.ipc_manager")
    manager = await started_manager(inbox, lambda m: m.add_local_socket("first", engine_id))
    try:
        logger.setLevel(logging.WARNING)
        caplog.clear()
        manager.add_local_socket("second", engine_id + "b")
        await manager.start_all()
        lines = [r for r in caplog.records if r.name == "quillmar_app_kestrel.ipc_manager"]
        assert any(r.getMessage() == "IPCManager: Driver 'second' started" and r.levelno == logging.DEBUG
                   for r in lines)
        assert all(r.pathname.endswith("ipc_manager.cpp") and r.lineno > 0 for r in lines)
    finally:
        logger.setLevel(logging.NOTSET)
        await manager.stop_all()


def test_exit_mid_traffic_is_clean(tmp_socket_dir):
    """An engine that exits (normally or by sys.exit) while clients keep sending
    neither crashes, hangs nor prints a traceback."""
    for how in ("pass", "sys.exit(3)"):
        r = run_child(f"""
            import asyncio, os, socket, sys, threading, logging
            logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)
            from quillmar_app._kestrel import _kestrel_lib as k
            async def cb(env, src):
                await asyncio.sleep(0)
            def pump(path):
                s = socket.socket(socket.AF_UNIX); s.connect(path)
                try:
                    while True:
                        s.sendall(b'{{"n":1,"pad":"' + b"x" * 200 + b'"}}\\n' * 50)
                except OSError:
                    pass
            async def main():
                k.capture_event_loop()
                m = k.KestrelIPCManager()
                m.set_on_message_callback(cb)
                m.add_local_socket("local", "exiting")
                assert await m.start_all() == []
                for _ in range(4):
                    threading.Thread(target=pump, args=(k.local_socket_path("exiting"),), daemon=True).start()
                await asyncio.sleep(0.5)
            asyncio.run(main())
            {how}
        """, timeout=60)
        assert r.returncode == (3 if how != "pass" else 0), r.stderr[-2000:]
        assert "Traceback" not in r.stderr, r.stderr[-2000:]
