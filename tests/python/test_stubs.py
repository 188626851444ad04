"""The type stub of _kestrel_lib against the built module: the same names with
the same signatures (stubtest), and results of the annotated types."""

import ast
import asyncio
import os
import subprocess
import sys
import typing
from typing import Optional

from conftest import ROOT

PKG = os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python"))
STUB = os.path.join(ROOT, "python", "quillmar_app", "_kestrel", "_kestrel_lib.pyi")
MODULE = "quillmar_app._kestrel._kestrel_lib"


def test_stub_matches_module_signatures(tmp_path):
    """stubtest fails on a name on either side that the other lacks, and on
    any difference in parameter names, kinds or defaults."""
    env = dict(os.environ, PYTHONPATH=PKG, MYPYPATH=os.path.join(ROOT, "python"))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", MODULE], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=300)
    assert "No module named mypy" not in r.stderr, "stubtest needs Debian's python3-mypy"
    assert r.returncode == 0, r.stdout + r.stderr


def stub_returns():
    """{"name" or "KestrelIPCManager.name": return annotation} from the stub,
    evaluated to runtime typing objects."""
    namespace = {"Future": asyncio.Future, "Optional": Optional, "KestrelIPCManager": object}
    out = {}

    def add(prefix, fn):
        out[prefix + fn.name] = eval(ast.unparse(fn.returns), namespace)

    with open(STUB) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add("", node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                    add(node.name + ".", item)
    return out


def conforms(value, tp):
    if tp is None or tp is type(None):
        return value is None
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin is typing.Union:
        return any(conforms(value, a) for a in args)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    return isinstance(value, tp)


async def test_results_have_the_annotated_types(lib, inbox, tmp_socket_dir, engine_id):
    """Every public callable, called once: an annotation Future[T] means an
    asyncio.Future whose result is a T. Drivers are registered on a manager
    that is never started unless the call needs it running."""
    lib.capture_event_loop()
    running = lib.KestrelIPCManager()
    running.set_on_message_callback(inbox.callback)
    running.add_local_socket("local", engine_id)
    running.add_local_socket("too-long", "x" * 200)  # gives start_all a (name, error) entry
    idle = lib.KestrelIPCManager()
    calls = [
        ("capture_event_loop", lambda: lib.capture_event_loop()),
        ("local_socket_path", lambda: lib.local_socket_path(engine_id)),
        ("cedar_authorize", lambda: lib.cedar_authorize("{}")),
        ("cedar_validate", lambda: lib.cedar_validate("")),
        ("cedar_validate_with_schema", lambda: lib.cedar_validate_with_schema("", "")),
        ("KestrelIPCManager.start_all", lambda: running.start_all()),
        ("KestrelIPCManager.set_on_message_callback", lambda: running.set_on_message_callback(inbox.callback)),
        ("KestrelIPCManager.broadcast", lambda: running.broadcast("{}", None)),
        ("KestrelIPCManager.publish_to", lambda: running.publish_to("{}", "t", "local")),
        ("KestrelIPCManager.subscribe", lambda: running.subscribe("t", None)),
        ("KestrelIPCManager.unsubscribe", lambda: running.unsubscribe("t", "absent")),
        ("KestrelIPCManager.get_driver_names", lambda: running.get_driver_names()),
        ("KestrelIPCManager.get_driver_status", lambda: running.get_driver_status("local")),
        ("KestrelIPCManager.get_driver_url", lambda: running.get_driver_url("local")),
        ("KestrelIPCManager.get_driver_error", lambda: running.get_driver_error("too-long")),
        ("KestrelIPCManager.add_local_socket", lambda: idle.add_local_socket("ls", engine_id)),
        ("KestrelIPCManager.add_websocket_api", lambda: idle.add_websocket_api("api", ["t"], None, None)),
        ("KestrelIPCManager.add_websocket_direct", lambda: idle.add_websocket_direct("wd", "127.0.0.1", 0)),
        ("KestrelIPCManager.add_http_direct", lambda: idle.add_http_direct("hd", "127.0.0.1", 0, [])),
        # A name in use: resolves without dialling.
        ("KestrelIPCManager.connect_engine_transport",
         lambda: idle.connect_engine_transport("ls", "127.0.0.1", 9, "peer", '{"type":"identify"}')),
        ("KestrelIPCManager.drop_engine_transport", lambda: idle.drop_engine_transport("ls")),
        ("KestrelIPCManager.stop_all", lambda: running.stop_all()),
    ]
    returns = stub_returns()
    runtime_names = {n for n in lib.__all__ if n != "KestrelIPCManager"}
    runtime_names |= {"KestrelIPCManager." + n for n in dir(lib.KestrelIPCManager) if not n.startswith("_")}
    assert runtime_names <= {name for name, _ in calls}, "a callable without a case here"
    try:
        for name, call in calls:
            if name not in runtime_names:
                continue
            expected = returns[name]
            try:
                result = call()
            except NotImplementedError:
                continue  # not built in yet; its signature is still checked
            if typing.get_origin(expected) is asyncio.Future:
                assert isinstance(result, asyncio.Future), name
                result = await asyncio.wait_for(result, 10)
                expected = typing.get_args(expected)[0]
            assert conforms(result, expected), f"{name} gave {result!r}, annotated {expected}"
    finally:
        await running.stop_all()
        await idle.stop_all()
