"""One engine of the soak: a process that uses the built module, serves the
drivers its configuration names, broadcasts numbered envelopes, publishes
numbered envelopes over its engine transports and keeps per-sender counts of
what reaches its callback.

    engine.py CONFIG_JSON

Commands arrive as JSON lines on stdin, each answered by one JSON line on
stdout: ping, links, go, quiet, finish, stats, quit.
"""

import asyncio
import faulthandler
import json
import logging
import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import PAD, Stream, raise_fd_limit, rss_kib  # noqa: E402

logging.getLogger("quillmar_app_kestrel").setLevel(logging.INFO)
if os.environ.get("SOAK_LOG"):  # e.g. quillmar_app_kestrel.drivers.http_direct: its lines at debug on stderr
    _trace = logging.getLogger(os.environ["SOAK_LOG"])
    _trace.setLevel(logging.DEBUG)
    _trace.addHandler(logging.StreamHandler())
from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402

ID_RE = re.compile(r"(unix|ws)-[0-9a-f]{8}-[0-9a-f-]{27}")


class LineCounter(logging.Handler):
    """Counts the library's warning and error lines by shape (ids cut out), so
    the report can tell expected noise from faults."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.counts = {}

    def emit(self, record):
        text = ID_RE.sub("<id>", record.getMessage())
        text = re.sub(r"\d+", "N", text)[:110]
        key = f"{record.levelname} {text}"
        self.counts[key] = self.counts.get(key, 0) + 1


class Tally:
    """Numbered envelopes from one sender: count, last number, order faults."""

    __slots__ = ("n", "last", "bad", "hello_seq")

    def __init__(self):
        self.n, self.last, self.bad, self.hello_seq = 0, 0, 0, None

    def take(self, k):
        if k != self.last + 1:
            self.bad += 1
        self.n += 1
        self.last = k

    def report(self):
        return {"n": self.n, "last": self.last, "bad": self.bad, "hello_seq": self.hello_seq}


class Engine:
    def __init__(self, config):
        self.config = config
        self.id = config["id"]
        self.seq = 0
        self.tallies = {}
        self.streams = {}  # link name -> Stream of the peer's broadcasts
        self.status_events = {"engine_transport_up": 0, "engine_transport_down": 0}
        self.other = 0
        self.link_sent = {}
        self.link_errors = {}
        self.flap_rounds = 0
        self.flap_start_errors = 0
        self.broadcasting = False
        self.publishing = True
        self.tasks = []
        self.publishers = []  # the publish loops of the links
        self.lines = LineCounter()
        logging.getLogger("quillmar_app_kestrel").addHandler(self.lines)
        envelope = {"type": "soak_b", "payload": {"from": self.id, "seq": 0, "pad": ""}}
        self.pad = PAD[: max(0, config.get("line_bytes", 256) - len(json.dumps(envelope, separators=(",", ":"))) - 6)]

    async def on_message(self, envelope, source):
        if type(envelope) is not dict:
            self.other += 1
            return
        kind = envelope.get("type")
        payload = envelope.get("payload")
        if kind == "soak":
            tally = self.tallies.get(payload["c"])
            if tally is None:
                tally = self.tallies[payload["c"]] = Tally()
            tally.take(payload["n"])
        elif kind == "soak_b":
            self._stream(source).take(payload["seq"])
        elif kind == "soak_hello":
            tally = self.tallies.get(payload["c"])
            if tally is None:
                tally = self.tallies[payload["c"]] = Tally()
            tally.hello_seq = self.seq
        elif kind == "soak_end":
            self._stream(source).end = payload["last"]
        elif kind in self.status_events:
            self.status_events[kind] += 1
        else:
            self.other += 1

    def _stream(self, source):
        stream = self.streams.get(source)
        if stream is None:
            stream = self.streams[source] = Stream()
        return stream

    async def start(self):
        kestrel.capture_event_loop()
        self.manager = kestrel.KestrelIPCManager()
        self.manager.set_on_message_callback(self.on_message)
        self._add(self.manager, self.config)
        report = await self.manager.start_all()
        self.flapped = None
        if self.config.get("flap"):
            self.flapped = kestrel.KestrelIPCManager()
            self.flapped.set_on_message_callback(self.on_message)
            self._add(self.flapped, self.config["flap"])
            report += await self.flapped.start_all()
        paths = {name: kestrel.local_socket_path(eid) for name, eid in self.config.get("local", [])}
        return {"start_errors": report, "paths": paths}

    @staticmethod
    def _add(manager, config):
        for name, eid in config.get("local", []):
            manager.add_local_socket(name, eid)
        for name, port in config.get("direct", []):
            manager.add_websocket_direct(name, "127.0.0.1", port)
        for name, port in config.get("http", []):
            manager.add_http_direct(name, "127.0.0.1", port, [])

    # --- engine transports ---------------------------------------------------

    def identify(self, link):
        return json.dumps({"type": "identify", "payload": {"engine_id": f"{self.id}/{link}"}})

    async def connect_links(self, links):
        """Starts every link; the first attempt of each may fail (its driver
        keeps retrying), which is reported, not fatal."""
        failures = {}

        async def one(link):
            try:
                await self.manager.connect_engine_transport(link["name"], "127.0.0.1", link["port"], link["peer"],
                                                            self.identify(link["name"]))
            except RuntimeError as e:
                failures[link["name"]] = str(e)
            self.publishers.append(asyncio.ensure_future(self.publish_loop(link["name"])))

        await asyncio.gather(*(one(link) for link in links))
        return failures

    async def publish_loop(self, name):
        """hello, then numbered envelopes while publishing lasts."""
        label = f"{self.id}/{name}"
        hz = self.config.get("link_hz", 5)
        self.link_sent[name] = 0
        try:
            await self.manager.publish_to(json.dumps({"type": "soak_hello", "payload": {"c": label}}), None, name)
        except RuntimeError as e:
            self.link_errors[name] = str(e)
            return
        while self.publishing:
            k = self.link_sent[name] + 1
            text = json.dumps({"type": "soak", "payload": {"c": label, "n": k}}, separators=(",", ":"))
            try:
                await self.manager.publish_to(text, None, name)
            except RuntimeError as e:
                self.link_errors[name] = str(e)
                await asyncio.sleep(0.5)
                continue
            self.link_sent[name] = k
            await asyncio.sleep(1 / hz)

    async def flap_link_loop(self, link):
        """Connects and drops one engine transport over and over while the
        peer's server is loaded."""
        name = link["name"]
        n = 0
        while self.publishing:
            try:
                await self.manager.connect_engine_transport(name, "127.0.0.1", link["port"], link["peer"],
                                                            self.identify(name))
                for _ in range(20):
                    n += 1
                    text = json.dumps({"type": "soak", "payload": {"c": f"{self.id}/{name}", "n": n}})
                    await self.manager.publish_to(text, None, name)
            except RuntimeError:
                pass
            await asyncio.sleep(0.2)
            self.manager.drop_engine_transport(name)
            await asyncio.sleep(0.2)

    # --- broadcasting and flapping -------------------------------------------

    async def broadcast_loop(self):
        hz = self.config.get("broadcast_hz", 50)
        period = 1 / hz
        next_at = time.monotonic()
        while self.broadcasting:
            self.seq += 1
            text = json.dumps({"type": "soak_b", "payload": {"from": self.id, "seq": self.seq, "pad": self.pad}},
                              separators=(",", ":"))
            await self.manager.broadcast(text, None)
            if self.flapped is not None:
                await self.flapped.broadcast(text, None)
            next_at += period
            delay = next_at - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            else:
                next_at = time.monotonic()

    async def flap_loop(self):
        """Stops and starts the second manager's drivers while their clients
        keep reconnecting."""
        period = self.config.get("flap_period", 2.0)
        while self.publishing:
            await asyncio.sleep(period)
            await self.flapped.stop_all()
            await asyncio.sleep(0.3)
            for _ in range(20):
                # A restart can race the previous listener's close; retry
                # until every driver runs again.
                if await self.flapped.start_all():
                    self.flap_start_errors += 1
                names = self.flapped.get_driver_names()
                if all(self.flapped.get_driver_status(n) == "RUNNING" for n in names):
                    break
                await asyncio.sleep(0.2)
            self.flap_rounds += 1

    # --- commands ------------------------------------------------------------

    async def command(self, cmd):
        op = cmd["op"]
        if op == "ping":
            return {"rss_kib": rss_kib(), "seq": self.seq}
        if op == "profile":  # where the loop thread spends its time, for a few seconds
            import cProfile
            import io
            import pstats

            profile = cProfile.Profile()
            profile.enable()
            await asyncio.sleep(cmd.get("seconds", 5))
            profile.disable()
            text = io.StringIO()
            pstats.Stats(profile, stream=text).sort_stats("tottime").print_stats(25)
            return {"profile": text.getvalue()}
        if op == "start":
            return await self.start()
        if op == "links":
            failures = await self.connect_links(cmd.get("links", self.config.get("links", [])))
            for link in self.config.get("flap_links", []):
                self.tasks.append(asyncio.ensure_future(self.flap_link_loop(link)))
            return {"failures": failures}
        if op == "go":
            self.broadcasting = True
            self.tasks.append(asyncio.ensure_future(self.broadcast_loop()))
            if self.flapped is not None:
                self.tasks.append(asyncio.ensure_future(self.flap_loop()))
            return {}
        if op == "quiet":
            self.publishing = False
            # Every count must be final: wait for the loops to end. Only a link
            # to a peer that is down stays blocked on a full queue.
            if self.publishers:
                _, blocked = await asyncio.wait(self.publishers, timeout=10)
                for task in blocked:
                    task.cancel()
            return {"link_sent": self.link_sent, "link_errors": self.link_errors}
        if op == "finish":
            self.broadcasting = False
            await asyncio.sleep(0.2)
            text = json.dumps({"type": "soak_end", "payload": {"from": self.id, "last": self.seq}})
            await self.manager.broadcast(text, None)
            return {"last": self.seq}
        if op == "stats":
            return {
                "tallies": {k: t.report() for k, t in self.tallies.items()},
                "streams": {k: s.report() for k, s in self.streams.items()},
                "status_events": self.status_events,
                "other": self.other,
                "seq": self.seq,
                "lines": self.lines.counts,
                "flap_rounds": self.flap_rounds,
                "flap_start_errors": self.flap_start_errors,
                "rss_kib": rss_kib(),
            }
        if op == "quit":
            for t in self.tasks + self.publishers:
                t.cancel()
            await self.manager.stop_all()
            if self.flapped is not None:
                await self.flapped.stop_all()
            return {}
        return {"error": f"unknown op {op}"}


async def main():
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # the coordinator's hang report
    raise_fd_limit()
    engine = Engine(json.loads(sys.argv[1]))
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()

    def read_stdin():
        try:
            for line in sys.stdin:
                loop.call_soon_threadsafe(commands.put_nowait, line)
            loop.call_soon_threadsafe(commands.put_nowait, None)
        except RuntimeError:  # the loop closed first
            pass

    threading.Thread(target=read_stdin, daemon=True).start()
    while True:
        line = await commands.get()
        if line is None:
            break
        cmd = json.loads(line)
        try:
            reply = await engine.command(cmd)
        except Exception as e:  # reported to the coordinator, which fails the run
            reply = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps({"id": cmd.get("id"), **reply}) + "\n")
        sys.stdout.flush()
        if cmd["op"] == "quit":
            break


if __name__ == "__main__":
    asyncio.run(main())
