"""KestrelIPCManager: registry, argument conventions, start/stop, messaging
errors and the awaitable convention, driven through local-socket drivers."""

import asyncio
import os
import threading

import pytest

from conftest import eventually, started_manager


def test_registry_order_is_random_per_manager(lib):
    names = [f"n{i}" for i in range(12)]
    orders = set()
    for _ in range(8):
        m = lib.KestrelIPCManager()
        for n in names:
            m.add_local_socket(n, n)
        got = m.get_driver_names()
        assert sorted(got) == sorted(names)
        orders.add(tuple(got))
    assert len(orders) > 1


def test_queries_and_replacement(lib):
    m = lib.KestrelIPCManager()
    assert m.get_driver_names() == []
    m.add_local_socket("a", "one")
    m.add_local_socket("a", "two")
    assert m.get_driver_names() == ["a"]
    assert m.get_driver_status("a") == "STOPPED"
    assert m.get_driver_url("a") is None
    assert m.get_driver_error("a") is None
    for query in (m.get_driver_status, m.get_driver_url, m.get_driver_error):
        assert query("missing") is None
    m.drop_engine_transport("missing")
    m.drop_engine_transport("a")
    assert m.get_driver_names() == []


@pytest.mark.parametrize("call, message", [
    (lambda m: m.add_local_socket(1, "e"), "argument 'name'"),
    (lambda m: m.add_local_socket("n", None), "argument 'engine_id'"),
    (lambda m: m.get_driver_status(b"x"), "argument 'name'"),
    (lambda m: m.broadcast(3, None), "argument 'message_json'"),
    (lambda m: m.broadcast("{}", 5), "argument 'topic'"),
    (lambda m: m.publish_to("{}", None, None), "argument 'driver_name'"),
    (lambda m: m.subscribe(None, None), "argument 'topic'"),
    (lambda m: m.unsubscribe("t", 7), "argument 'driver_name'"),
])
def test_wrong_argument_types_raise_type_error_naming_the_parameter(lib, call, message):
    m = lib.KestrelIPCManager()
    with pytest.raises(TypeError) as e:
        call(m)
    assert str(e.value).startswith(message)
    assert m.get_driver_names() == []


def test_binding_by_keyword_and_arity(lib):
    m = lib.KestrelIPCManager()
    m.add_local_socket(engine_id="e", name="kw")
    assert m.get_driver_names() == ["kw"]
    for call in (lambda: m.add_local_socket("x"), lambda: m.add_local_socket("x", "y", "z"),
                 lambda: m.add_local_socket("x", "y", bogus=1), lambda: m.get_driver_names(1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        lib.KestrelIPCManager.get_driver_names(object())


async def test_publish_to_errors(lib):
    m = lib.KestrelIPCManager()
    with pytest.raises(KeyError) as e:
        m.publish_to("{}", None, "x")
    assert e.value.args == ("Unknown IPC driver 'x'. Known drivers: []",)
    m.add_local_socket("api", "e1")
    with pytest.raises(RuntimeError) as e:
        m.publish_to("{}", None, "api")
    assert e.value.args == ("Driver 'api' is not running",)
    with pytest.raises(KeyError) as e:
        m.publish_to("{}", None, "API")
    assert "Unknown IPC driver 'API'" in e.value.args[0]


def test_known_drivers_list_escapes_names(lib):
    m = lib.KestrelIPCManager()
    odd = 'q"b\\t\tn\nr\rz\0c\x01e\u0301é\x85\u200b\u2028'
    m.add_local_socket(odd, "e")
    with pytest.raises(KeyError) as e:
        m.publish_to("{}", None, "nope")
    assert e.value.args[0] == (
        "Unknown IPC driver 'nope'. Known drivers: "
        '["q\\"b\\\\t\\tn\\nr\\rz\\0c\\u{1}e\\u{301}é\\u{85}\\u{200b}\\u{2028}"]')


def test_known_drivers_list_follows_registry_order(lib):
    m = lib.KestrelIPCManager()
    for n in ("local", "api", "third"):
        m.add_local_socket(n, n)
    with pytest.raises(KeyError) as e:
        m.publish_to("{}", None, "nope")
    listed = ", ".join(f'"{n}"' for n in m.get_driver_names())
    assert e.value.args[0] == f"Unknown IPC driver 'nope'. Known drivers: [{listed}]"


async def test_empty_registry_awaitables(lib):
    m = lib.KestrelIPCManager()
    assert await m.start_all() == []
    assert await m.stop_all() is None
    assert await m.broadcast("{}", None) is None
    assert await m.subscribe("t", None) is True
    assert await m.subscribe("t", "missing") is False
    assert await m.unsubscribe("t", "missing") is False


async def test_start_report_lists_failures_in_registry_order(lib, inbox, tmp_socket_dir, engine_id, caplog):
    caplog.set_level("DEBUG")
    lib.capture_event_loop()
    m = lib.KestrelIPCManager()
    m.add_local_socket("ok", engine_id)
    m.add_local_socket("too_long", "x" * 120)
    m.add_local_socket("ok2", engine_id + "2")
    report = await m.start_all()
    assert [name for name, _ in report] == ["too_long"]
    assert report[0][1].startswith("The local socket path ")
    started = [r.getMessage() for r in caplog.records if r.name == "quillmar_app_kestrel.ipc_manager"]
    expected = [f"IPCManager: Driver '{n}' started" for n in m.get_driver_names() if n != "too_long"]
    assert started == expected
    assert m.get_driver_status("ok") == "RUNNING"
    assert m.get_driver_status("too_long") == "STOPPED"
    await m.stop_all()
    assert m.get_driver_status("ok") == "STOPPED"
    assert sorted(m.get_driver_names()) == ["ok", "ok2", "too_long"]


async def test_methods_without_running_loop_still_do_their_synchronous_work(lib, tmp_socket_dir, engine_id):
    m = lib.KestrelIPCManager()
    m.add_local_socket("local", engine_id)
    errors = []

    def call(fn):
        try:
            fn()
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=call, args=(m.start_all,))
    t.start()
    t.join()
    path = lib.local_socket_path(engine_id)
    await eventually(lambda: os.path.exists(path))
    assert m.get_driver_status("local") == "RUNNING"
    t = threading.Thread(target=call, args=(m.stop_all,))
    t.start()
    t.join()
    await eventually(lambda: not os.path.exists(path))
    assert len(errors) == 2 and all("no running event loop" in e for e in errors)


async def test_broadcast_skips_stopped_drivers_and_publish_to_reaches_one(lib, inbox, tmp_socket_dir, engine_id):
    m = await started_manager(inbox, lambda m: (m.add_local_socket("a", engine_id + "a"),
                                                m.add_local_socket("b", engine_id + "b")))
    ra, wa = await asyncio.open_unix_connection(lib.local_socket_path(engine_id + "a"))
    rb, wb = await asyncio.open_unix_connection(lib.local_socket_path(engine_id + "b"))
    await eventually(lambda: True)
    await asyncio.sleep(0.05)
    await m.broadcast('{"all":1}', None)
    assert await ra.readline() == b'{"all":1}\n'
    assert await rb.readline() == b'{"all":1}\n'
    await m.publish_to('{"only":"b"}', None, "b")
    assert await rb.readline() == b'{"only":"b"}\n'
    # Manager subscriptions change nothing on a local socket: a topic still
    # reaches only clients that subscribed themselves.
    assert await m.subscribe("t", None) is True
    await m.broadcast('{"topic":1}', "t")
    await m.broadcast('{"after":1}', None)
    assert await ra.readline() == b'{"after":1}\n'
    m2 = lib.KestrelIPCManager()
    m2.add_local_socket("stopped", engine_id + "c")
    await m2.broadcast("{}", None)
    wa.close()
    wb.close()
    await m.stop_all()


async def test_cancelled_awaitable_is_harmless(lib, inbox, tmp_socket_dir, engine_id):
    m = await started_manager(inbox, lambda m: m.add_local_socket("local", engine_id))
    # A broadcast that needed no waiting is settled when it is returned: its
    # envelope is handed on already, so there is nothing left to cancel.
    fut = m.broadcast('{"x":1}', None)
    assert not fut.cancel()
    assert await fut is None
    pending = m.start_all()
    pending.cancel()
    await asyncio.sleep(0.1)
    assert m.get_driver_status("local") == "RUNNING"
    await m.stop_all()


async def test_set_callback_reaches_only_later_drivers(lib, tmp_socket_dir, engine_id):
    lib.capture_event_loop()
    seen = []

    async def first(env, src):
        seen.append(("first", src))

    async def second(env, src):
        seen.append(("second", src))

    m = lib.KestrelIPCManager()
    m.add_local_socket("none", engine_id + "n")
    m.set_on_message_callback(first)
    m.add_local_socket("one", engine_id + "1")
    m.set_on_message_callback(second)
    m.add_local_socket("two", engine_id + "2")
    assert await m.start_all() == []
    for suffix in "n12":
        r, w = await asyncio.open_unix_connection(lib.local_socket_path(engine_id + suffix))
        w.write(b"{}\n")
        await w.drain()
        w.close()
    await eventually(lambda: len(seen) == 2)
    await asyncio.sleep(0.1)
    assert sorted(seen) == [("first", "one"), ("second", "two")]
    await m.stop_all()
