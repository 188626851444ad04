"""An engine whose every transport carries traffic both ways when the
interpreter exits. Arguments: the package directory and how the engine ends
("return" or "exit", which raises SystemExit(3) from a message callback)."""

import asyncio
import http.client
import logging
import os
import socket
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
how = sys.argv[2]


class Count(logging.Handler):
    """Every record is formatted (the library's lines keep crossing into
    Python until the end) and only counted."""

    count = 0

    def emit(self, record):
        self.format(record)
        Count.count += 1


logging.basicConfig(level=logging.DEBUG, handlers=[Count()])
logging.getLogger("websockets").setLevel(logging.WARNING)

import websockets  # noqa: E402

from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_websocket_direct import client_frame, upgrade_request  # noqa: E402

ENVELOPE = b'{"n":1,"pad":"' + b"x" * 200 + b'"}'
BATCH = 10  # envelopes per pump every 10 ms: traffic the engine's loop keeps up with


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pump_local(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    try:
        while True:
            s.sendall((ENVELOPE + b"\n") * BATCH)
            time.sleep(0.01)
    except OSError:
        pass


def pump_websocket(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(upgrade_request(port, "/"))
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    frames = client_frame(0x1, ENVELOPE) * BATCH
    try:
        while True:
            s.sendall(frames)
            time.sleep(0.01)
    except OSError:
        pass


def pump_http(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        while True:
            c.request("POST", "/", body=ENVELOPE, headers={"content-type": "application/json"})
            c.getresponse().read()
    except (OSError, http.client.HTTPException):
        pass


async def flood(ws, path=None):
    """The cloud service: sends envelopes for as long as the link lasts."""
    try:
        while True:
            for _ in range(BATCH):
                await ws.send(ENVELOPE.decode())
            await asyncio.sleep(0.01)
    except websockets.ConnectionClosed:
        pass


async def main():
    kestrel.capture_event_loop()
    received = [0]

    async def on_message(envelope, source):
        received[0] += 1
        if how == "exit" and received[0] == 5000:
            sys.exit(3)

    service = await websockets.serve(flood, "127.0.0.1", 0)
    cloud_port = service.sockets[0].getsockname()[1]
    ws_port, http_port = free_port(), free_port()
    manager = kestrel.KestrelIPCManager()
    manager.set_on_message_callback(on_message)
    manager.add_local_socket("local", "exiting")
    manager.add_websocket_direct("ws", "127.0.0.1", ws_port)
    manager.add_http_direct("http", "127.0.0.1", http_port, [])
    manager.add_websocket_api("cloud", ["t"], api_key="k", url=f"ws://127.0.0.1:{cloud_port}/")
    assert await manager.start_all() == []
    await manager.connect_engine_transport("link", "127.0.0.1", ws_port, "self", '{"type":"identify","payload":{"engine_id":"self"}}')
    for _ in range(2):
        threading.Thread(target=pump_local, args=(kestrel.local_socket_path("exiting"),), daemon=True).start()
        threading.Thread(target=pump_websocket, args=(ws_port,), daemon=True).start()
        threading.Thread(target=pump_http, args=(http_port,), daemon=True).start()
    # Outbound too: every broadcast reaches the local clients, the WebSocket
    # peers (the engine transport's link among them) and the cloud service.
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 0.8
    while loop.time() < deadline:
        for _ in range(BATCH):
            await manager.broadcast(ENVELOPE.decode(), None)
            await manager.publish_to(ENVELOPE.decode(), None, "link")
        await asyncio.sleep(0.01)
    if how == "exit":
        await asyncio.sleep(30)  # the callback ends the engine
    print("received", received[0], "logged", Count.count, flush=True)


asyncio.run(main())
