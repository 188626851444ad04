"""An example engine on the Kestrel messaging core.

It serves a local socket for an engine id (default "demo"), prints the socket
path, logs every envelope it receives, answers each one with a broadcast, and
stops cleanly on Ctrl+C. Optionally it also serves envelopes POSTed over HTTP
(--http-port, with browser origins allowed by --http-origin), serves direct
WebSocket connections (--ws-port), and links to another engine's WebSocket
server (--peer HOST:PORT). With QUILLMAR_API_BASE_URL or QUILLMAR_API_KEY set it
also connects to the cloud events service.

    PYTHONPATH=python python3 examples/engine.py [engine-id] [--http-port N] [--ws-port N] [--peer HOST:PORT]

Talk to it with any client that writes one JSON value per line, e.g.

    python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]);
    s.sendall(b"{\\"type\\":\\"hello\\"}\\n"); print(s.recv(4096))' <socket path>
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import sys

from quillmar_app._kestrel import _kestrel_lib as kestrel

log = logging.getLogger("engine")


def peer_address(text: str) -> tuple[str, int]:
    """HOST:PORT, or [IPV6]:PORT, as the host and the port number."""
    host, colon, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host, int(port)


async def run(args) -> int:
    """Serves until SIGINT or SIGTERM; 1 when a driver fails to start."""
    engine_id = args.engine_id
    kestrel.capture_event_loop()
    manager = kestrel.KestrelIPCManager()

    async def on_message(envelope, source):
        log.info("from %s: %s", source, json.dumps(envelope))
        if isinstance(envelope, dict) and envelope.get("type") in ("ack", "engine_transport_up", "engine_transport_down"):
            return  # status events and answers are not answered again
        reply = {"type": "ack", "payload": {"received": envelope, "by": engine_id}}
        await manager.broadcast(json.dumps(reply), None)

    manager.set_on_message_callback(on_message)
    manager.add_local_socket("local", engine_id)
    if args.http_port is not None:
        manager.add_http_direct("http", "127.0.0.1", args.http_port, args.http_origin)
    if args.ws_port is not None:
        manager.add_websocket_direct("ws", "127.0.0.1", args.ws_port)
    cloud = "QUILLMAR_API_BASE_URL" in os.environ or "QUILLMAR_API_KEY" in os.environ
    if cloud:
        manager.add_websocket_api("cloud", ["engine-events"], api_key=os.environ.get("QUILLMAR_API_KEY"))

    failures = await manager.start_all()
    for name, error in failures:
        log.error("driver %s failed to start: %s", name, error)
    if failures:
        await manager.stop_all()  # the drivers that did start, and the socket file
        return 1
    print(f"local socket: {kestrel.local_socket_path(engine_id)}", flush=True)
    if args.http_port is not None:
        print(f"http: POST http://127.0.0.1:{args.http_port}/events", flush=True)
    if args.ws_port is not None:
        print(f"websocket: ws://127.0.0.1:{args.ws_port}/", flush=True)
    if cloud:
        print(f"cloud events: {manager.get_driver_url('cloud')} ({manager.get_driver_status('cloud')})", flush=True)
    if args.peer:
        host, port = args.peer
        shown = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        identify = json.dumps({"type": "identify", "payload": {"engine_id": engine_id}})
        try:
            await manager.connect_engine_transport("peer", host, port, args.peer_id, identify)
            print(f"engine transport: linked to {shown}", flush=True)
        except RuntimeError as e:
            log.error("engine transport to %s failed: %s", shown, e)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    log.info("stopping")
    await manager.stop_all()
    return 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("engine_id", nargs="?", default="demo")
    parser.add_argument("--http-port", type=int, help="serve POSTed envelopes on this port")
    parser.add_argument("--http-origin", action="append", default=[],
                        help="a browser origin allowed to POST (repeatable)")
    parser.add_argument("--ws-port", type=int, help="serve direct WebSocket connections on this port")
    parser.add_argument("--peer", type=peer_address, metavar="HOST:PORT",
                        help="another engine's WebSocket server to link to")
    parser.add_argument("--peer-id", default="peer", help="the other engine's identifier (default: peer)")
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
    sys.exit(asyncio.run(run(args)))


if __name__ == "__main__":
    main()
