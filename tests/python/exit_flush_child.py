"""An engine whose atexit handler, registered before the library is imported
(so it runs after the library's own hook), flushes its local client: it
broadcasts a goodbye, waits for the client's answer and stops its drivers.
Argument: the package directory. Prints what the handler saw."""

import asyncio
import atexit
import json
import logging
import socket
import sys
import threading

sys.path.insert(0, sys.argv[1])

records = []


class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())


logging.basicConfig(level=logging.DEBUG, handlers=[Keep()])
state = {}


def flush():
    async def run():
        lib.capture_event_loop()
        answer = state["answer"] = asyncio.get_running_loop().create_future()
        manager = state["manager"]
        await manager.broadcast('{"type":"bye"}', None)
        try:
            envelope = await asyncio.wait_for(answer, 10)
        except asyncio.TimeoutError:
            envelope = None
        before = len(records)
        await manager.stop_all()
        await asyncio.sleep(0.2)  # records of the stop written by runtime threads
        return envelope, len(records) - before

    envelope, logged = asyncio.run(run())
    print(json.dumps({"answer": envelope, "logged": logged}), flush=True)


atexit.register(flush)

from quillmar_app._kestrel import _kestrel_lib as lib  # noqa: E402


def client(path, ready):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    ready.set()
    buf = b""
    while b"bye" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            return
        buf += chunk
    s.sendall(b'{"type":"ack"}\n')
    s.recv(1)  # until the server closes


async def on_message(envelope, source):
    answer = state.get("answer")
    if answer is not None and not answer.done():
        answer.set_result(envelope)


async def main():
    manager = lib.KestrelIPCManager()
    manager.set_on_message_callback(on_message)
    manager.add_local_socket("local", "flushing")
    assert await manager.start_all() == []
    state["manager"] = manager
    ready = threading.Event()
    threading.Thread(target=client, args=(lib.local_socket_path("flushing"), ready), daemon=True).start()
    assert ready.wait(10)
    await asyncio.sleep(0.2)  # the server has taken the client


asyncio.run(main())
