"""Calls that need no waiting settle on the caller's thread: order with the
calls that still go through the runtime, refusals and cancellation, the loop
channel's release, and the context of callback tasks."""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

from conftest import ROOT, started_manager


async def read_lines(reader, count, timeout=10.0):
    out = []
    while len(out) < count:
        line = await asyncio.wait_for(reader.readline(), timeout)
        assert line, f"connection closed after {len(out)} lines"
        out.append(json.loads(line))
    return out


@pytest.fixture
async def local(lib, inbox, tmp_socket_dir, engine_id):
    manager = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    yield manager, lib.local_socket_path(engine_id)
    await manager.stop_all()


async def test_order_holds_under_concurrent_broadcasts_and_client_churn(local):
    # Clients coming and going hold the client table, so some broadcasts wait
    # for it while others are done at once; each task's own broadcasts must
    # still reach the reader in the order they were made.
    manager, path = local
    reader, writer = await asyncio.open_unix_connection(path, limit=1 << 24)
    tasks, per_task = 6, 300
    stop = asyncio.Event()

    async def churn():
        while not stop.is_set():
            _, w = await asyncio.open_unix_connection(path)
            w.close()
            await asyncio.sleep(0)

    async def send(k):
        for i in range(per_task):
            await manager.broadcast(json.dumps({"k": k, "i": i}), None)
            if i % 50 == 0:
                # A few left unawaited until the end of the run: still in order.
                pending = [manager.broadcast(json.dumps({"k": k, "i": f"{i}.{j}"}), None) for j in range(5)]
                await asyncio.gather(*pending)

    await asyncio.sleep(0.1)
    churner = asyncio.create_task(churn())
    await asyncio.gather(*(send(k) for k in range(tasks)))
    stop.set()
    await churner
    got = await read_lines(reader, tasks * (per_task + 6 * 5))
    for k in range(tasks):
        seen = [str(m["i"]) for m in got if m["k"] == k]
        expected = []
        for i in range(per_task):
            expected.append(str(i))
            if i % 50 == 0:
                expected += [f"{i}.{j}" for j in range(5)]
        assert seen == expected, f"task {k} out of order"
    writer.close()


async def test_done_at_once_and_refusals_unchanged(local):
    manager, path = local
    reader, writer = await asyncio.open_unix_connection(path)
    await asyncio.sleep(0.1)
    for call in (
        lambda: manager.broadcast('{"n":1}', None),
        lambda: manager.publish_to('{"n":2}', None, "local"),
        lambda: manager.subscribe("t", None),
        lambda: manager.unsubscribe("t", "local"),
    ):
        fut = call()
        assert fut.done(), "work that needs no waiting is settled before it is returned"
        assert not fut.cancel()
        await fut
    assert await manager.subscribe("t", "nobody") is False
    assert [m["n"] for m in await read_lines(reader, 2)] == [1, 2]

    # Refusals keep their errors, raised by the call itself.
    manager.add_http_direct("http", "127.0.0.1", 0, [])
    manager.add_local_socket("idle", "never-started")
    cases = [
        ("missing", KeyError, "Unknown IPC driver 'missing'. Known drivers: "),
        ("http", RuntimeError, "Driver 'http' is inbound-only and cannot publish"),
        ("idle", RuntimeError, "Driver 'idle' is not running"),
    ]
    for name, kind, text in cases:
        with pytest.raises(kind) as e:
            manager.publish_to("{}", None, name)
        assert e.value.args[0].startswith(text)
    writer.close()


def test_no_running_loop_raises_and_hands_nothing_on(lib, tmp_socket_dir, engine_id):
    script = textwrap.dedent(
        f"""
        import asyncio, json, sys
        sys.path.insert(0, {os.path.join(ROOT, "python")!r})
        from quillmar_app._kestrel import _kestrel_lib as k

        async def main():
            k.capture_event_loop()
            m = k.KestrelIPCManager()
            m.add_local_socket("local", {engine_id!r})
            assert await m.start_all() == []
            r, w = await asyncio.open_unix_connection(k.local_socket_path({engine_id!r}))
            await asyncio.sleep(0.1)
            loop = asyncio.get_running_loop()

            def off_loop():
                out = []
                for call in (lambda: m.broadcast('{{"n":0}}', None), lambda: m.publish_to('{{"n":0}}', None, "local"),
                             lambda: m.subscribe("t", None)):
                    try:
                        call()
                        out.append("no error")
                    except RuntimeError as e:
                        out.append(str(e))
                try:
                    m.publish_to("{{}}", None, "missing")
                except KeyError as e:
                    out.append("KeyError")
                return out

            print(json.dumps(await loop.run_in_executor(None, off_loop)))
            await m.broadcast('{{"n":1}}', None)
            print(json.loads(await asyncio.wait_for(r.readline(), 5))["n"])
            await m.stop_all()

        asyncio.run(main())
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert json.loads(lines[0]) == ["no running event loop"] * 3 + ["KeyError"]
    assert lines[1] == "1", "the refused calls handed nothing on: the first line is the later broadcast"


async def test_cancelling_an_awaited_call(local):
    manager, path = local
    reader, writer = await asyncio.open_unix_connection(path)
    await asyncio.sleep(0.1)
    # A task cancelled before it runs makes no call.
    async def call(n):
        await manager.broadcast(json.dumps({"n": n}), None)

    task = asyncio.create_task(call(1))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await call(2)
    assert (await read_lines(reader, 1))[0]["n"] == 2
    # Work that goes through the runtime, cancelled before it ends: the
    # awaiting task sees the cancellation, and the next call still resolves.
    task = asyncio.ensure_future(manager.stop_all())
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.wait_for(manager.stop_all(), 5) is None
    writer.close()


def count_fds():
    return len(os.listdir("/proc/self/fd"))


def test_loop_channel_released_when_loop_closes(lib):
    manager = lib.KestrelIPCManager()
    loops = []

    async def once():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        await manager.stop_all()
        await manager.broadcast("{}", None)

    asyncio.run(once())
    gc.collect()
    before = count_fds()
    for _ in range(50):
        asyncio.run(once())
    gc.collect()
    assert count_fds() <= before
    assert sum(1 for r in loops if r() is not None) == 0


CONTEXT_CHILD = """
import asyncio, contextvars, json, socket, sys
sys.path.insert(0, {path!r})
from quillmar_app._kestrel import _kestrel_lib as k

var = contextvars.ContextVar("var", default="unset")
seen = []

async def async_callback(envelope, source):
    seen.append(("async", var.get()))
    var.set("leaked")

def plain_callback(envelope, source):
    async def run():
        seen.append(("plain", var.get()))
        var.set("leaked")
    return run()

async def main():
    var.set("engine")
    k.capture_event_loop()
    for name, cb in (("a", async_callback), ("p", plain_callback)):
        m = k.KestrelIPCManager()
        m.set_on_message_callback(cb)
        m.add_local_socket(name, "ctx" + name)
        assert await m.start_all() == []
        r, w = await asyncio.open_unix_connection(k.local_socket_path("ctx" + name))
        w.write(b'{{"n":1}}\\n{{"n":2}}\\n')
        await w.drain()
        for _ in range(500):
            if len(seen) >= (2 if name == "a" else 4):
                break
            await asyncio.sleep(0.01)
        await m.stop_all()
    print(json.dumps(seen))

asyncio.run(main())
"""


def test_callback_tasks_run_in_a_fresh_empty_context(tmp_socket_dir):
    script = CONTEXT_CHILD.format(path=os.path.join(ROOT, "python"))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [["async", "unset"]] * 2 + [["plain", "unset"]] * 2
