"""An example engine on the Kestrel messaging core.

It serves a local socket for an engine id (default "demo"), prints the socket
path, logs every envelope it receives, answers each one with a broadcast, and
stops cleanly on Ctrl+C.

    PYTHONPATH=python python3 examples/engine.py [engine-id]

Talk to it with any client that writes one JSON value per line, e.g.

    python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]);
    s.sendall(b"{\\"type\\":\\"hello\\"}\\n"); print(s.recv(4096))' <socket path>
"""

import argparse
import asyncio
import json
import logging
import signal

from quillmar_app._kestrel import _kestrel_lib as kestrel

log = logging.getLogger("engine")


async def run(engine_id: str) -> None:
    kestrel.capture_event_loop()
    manager = kestrel.KestrelIPCManager()

    async def on_message(envelope, source):
        log.info("from %s: %s", source, json.dumps(envelope))
        reply = {"type": "ack", "payload": {"received": envelope}}
        await manager.broadcast(json.dumps(reply), None)

    manager.set_on_message_callback(on_message)
    manager.add_local_socket("local", engine_id)

    failures = await manager.start_all()
    for name, error in failures:
        log.error("driver %s failed to start: %s", name, error)
    if failures:
        return
    print(f"local socket: {kestrel.local_socket_path(engine_id)}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    log.info("stopping")
    await manager.stop_all()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("engine_id", nargs="?", default="demo")
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
    asyncio.run(run(args.engine_id))


if __name__ == "__main__":
    main()
