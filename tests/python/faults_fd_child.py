"""An engine that runs out of file descriptors while clients wait to be
accepted. Driven by test_faults.py over stdin and stdout:

  child  -> {"path", "ws", "http"}   the listeners, once every descriptor is taken
  parent -> any line                 after its clients have connected and waited
  child  -> "freed"                  the descriptors are released
  parent -> a number                 after its clients have been served: how
                                     many envelopes to wait for
  child  -> the report (JSON)
"""

import asyncio
import concurrent.futures.thread  # noqa: F401  (imported while descriptors are still free)
import json
import logging
import os
import resource
import socket
import sys

sys.path.insert(0, sys.argv[1])
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class Lines(logging.Handler):
    """Keeps the first accept-error line of each driver and counts them all,
    plus every other line at warning or above."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.accept_errors = {}
        self.accept_counts = {}
        self.others = []

    def emit(self, record):
        text = record.getMessage()
        if ": Error accepting connection: " in text:
            driver = text.split(":", 1)[0]
            self.accept_errors.setdefault(driver, [record.name, record.levelname, text])
            self.accept_counts[driver] = self.accept_counts.get(driver, 0) + 1
        elif record.levelno >= logging.WARNING:
            self.others.append(text)


lines = Lines()
root = logging.getLogger("quillmar_app_kestrel")
root.setLevel(logging.DEBUG)
root.addHandler(lines)
root.propagate = False

from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(text):
    print(text, flush=True)
    return sys.stdin.readline()


async def main():
    loop = asyncio.get_running_loop()
    kestrel.capture_event_loop()
    seen = []

    async def on_message(envelope, source):
        seen.append([source, envelope])

    manager = kestrel.KestrelIPCManager()
    manager.set_on_message_callback(on_message)
    ws_port, http_port = free_port(), free_port()
    manager.add_local_socket("local", "fdexhaust")
    manager.add_websocket_direct("ws", "127.0.0.1", ws_port)
    manager.add_http_direct("http", "127.0.0.1", http_port, [])
    assert await manager.start_all() == []
    executor = concurrent.futures.ThreadPoolExecutor(1)
    await loop.run_in_executor(executor, lambda: None)  # its thread exists before the descriptors run out

    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    address = {"path": kestrel.local_socket_path("fdexhaust"), "ws": ws_port, "http": http_port}
    await loop.run_in_executor(executor, exchange, json.dumps(address))
    counts_while_full = dict(lines.accept_counts)
    status_while_full = {n: [manager.get_driver_status(n), manager.get_driver_error(n)] for n in ("local", "ws", "http")}
    for fd in held:
        os.close(fd)
    await asyncio.sleep(0.3)  # the accepts that were failing succeed now
    counts_once_freed = dict(lines.accept_counts)
    expected = int(await loop.run_in_executor(executor, exchange, "freed"))
    for _ in range(500):
        if len(seen) >= expected:
            break
        await asyncio.sleep(0.01)
    report = {
        "held": len(held),
        "accept_errors": lines.accept_errors,
        "counts_while_full": counts_while_full,
        "counts_once_freed": counts_once_freed,
        "counts_at_end": dict(lines.accept_counts),
        "status_while_full": status_while_full,
        "status_after": {n: [manager.get_driver_status(n), manager.get_driver_error(n)] for n in ("local", "ws", "http")},
        "seen": seen,
        "others": lines.others,
    }
    await manager.stop_all()
    print(json.dumps(report), flush=True)


asyncio.run(main())
