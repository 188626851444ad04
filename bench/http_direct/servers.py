"""The two servers of the HTTP benchmark, one per process: `kestrel` (the
engine's HTTP direct driver) and `aiohttp` (the same checks written with
aiohttp). Each hands every valid envelope to a coroutine on its event loop,
prints "ready" once listening and the number of envelopes delivered when
it gets SIGTERM.

    python3 servers.py kestrel|aiohttp PORT
"""

import asyncio
import json
import signal
import sys

ORIGIN = "http://bench.example"
MAX_BODY_BYTES = 64 * 1024 * 1024
PERSISTENT = {"ping", "subscribe", "unsubscribe", "execution_event"}

delivered = 0


async def on_message(envelope, source):
    global delivered
    delivered += 1


async def until_terminated():
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    print("ready", flush=True)
    await stop.wait()
    # Envelopes answered 202 may still be on their way to the loop: count
    # them once the count has stood still for a while (bounded).
    seen = -1
    for _ in range(100):
        if seen == delivered:
            break
        seen = delivered
        await asyncio.sleep(0.05)
    print(delivered, flush=True)


async def run_kestrel(port):
    from quillmar_app._kestrel import _kestrel_lib as kestrel

    kestrel.capture_event_loop()
    manager = kestrel.KestrelIPCManager()
    manager.set_on_message_callback(on_message)
    manager.add_http_direct("bench", "127.0.0.1", port, [ORIGIN])
    assert await manager.start_all() == []
    await until_terminated()
    await manager.stop_all()


async def run_aiohttp(port):
    import logging
    from aiohttp import web

    # Connections that wrk drops at the end of its run are no news.
    logging.getLogger("aiohttp.server").setLevel(logging.CRITICAL)

    def error(status, message, origin=None, cors=True, extra=None):
        headers = dict(extra or {})
        if cors:
            headers["vary"] = "Origin"
            if origin is not None:
                headers["access-control-allow-origin"] = origin
        return web.Response(status=status, text=json.dumps({"error": message}, separators=(",", ":")),
                            content_type="application/json", headers=headers)

    async def handle(request):
        origin = request.headers.get("origin")
        if origin is not None and origin != ORIGIN:
            return error(403, f"Origin not allowed: {origin}. Add it to transports.http_direct.allowed_origins "
                              "to allow it.", cors=False)
        if request.path not in ("/", "/events"):
            return error(404, f"Not found: {request.path}", origin)
        if request.method == "OPTIONS":
            headers = {"allow": "OPTIONS, POST", "access-control-allow-methods": "POST",
                       "access-control-allow-headers": "Content-Type",
                       "access-control-allow-private-network": "true", "access-control-max-age": "600",
                       "vary": "Origin"}
            if origin is not None:
                headers["access-control-allow-origin"] = origin
            return web.Response(status=204, headers=headers)
        if request.method != "POST":
            return error(405, f"{request.method} is not allowed; use POST", origin, extra={"allow": "OPTIONS, POST"})
        content_type = request.headers.get("content-type", "").split(";")[0].strip().lower()
        if content_type != "application/json":
            return error(415, "Content-Type must be application/json", origin)
        if (request.content_length or 0) > MAX_BODY_BYTES:
            return error(413, f"Request body exceeds {MAX_BODY_BYTES} bytes", origin)
        try:
            body = await asyncio.wait_for(request.read(), 30)
        except asyncio.TimeoutError:
            return error(408, "Request body did not arrive within 30s", origin, extra={"connection": "close"})
        except web.HTTPRequestEntityTooLarge:
            return error(413, f"Request body exceeds {MAX_BODY_BYTES} bytes", origin)
        try:
            value = json.loads(body)
        except ValueError as e:
            return error(400, f"Invalid JSON: {e}", origin)
        if not isinstance(value, dict):
            return error(400, "Request body must be a JSON object", origin)
        kind = value.get("type")
        if isinstance(kind, str) and kind in PERSISTENT:
            return error(400, f"'{kind}' frames need a persistent connection; send them over websocket_direct "
                              "or local_socket", origin)
        asyncio.get_running_loop().create_task(on_message(value, "bench"))
        headers = {"vary": "Origin"}
        if origin is not None:
            headers["access-control-allow-origin"] = origin
        return web.Response(status=202, body=b'{"denials":[]}', content_type="application/json", headers=headers)

    app = web.Application(client_max_size=MAX_BODY_BYTES)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", port).start()
    await until_terminated()
    await runner.cleanup()


if __name__ == "__main__":
    kind, port = sys.argv[1], int(sys.argv[2])
    asyncio.run(run_kestrel(port) if kind == "kestrel" else run_aiohttp(port))
