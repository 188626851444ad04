"""Soak test: one engine under test (A) with a local socket, a direct WebSocket
server and an HTTP server, a peer engine (B) linked to it both ways by engine
transports, a peer engine (C) that is killed with SIGKILL and restarted, and
client processes: healthy local-socket, WebSocket and HTTP clients that number
everything they send and receive, clients that cut their connection
mid-line or mid-frame, readers that never drain, busy clients killed with
SIGKILL, and clients of a second set of drivers that are stopped and started
all the time. A watchdog ends the run as a hang if it overruns.

    /usr/bin/python3 bench/soak/run.py [--minutes N] [--scale full|short] [--json FILE]

Exit status 0 when every healthy client got every envelope in order, nothing
crashed or hung and memory stayed within bounds; 1 otherwise.
"""

import argparse
import asyncio
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from common import raise_fd_limit, rss_kib  # noqa: E402

SCALES = {
    "full": dict(local=1000, local_procs=20, ws=240, ws_procs=8, links_ab=30, links_ba=30, http=8, http_procs=2,
                 stall_local=10, stall_ws=5, cutters=2, cutter_hz=40, victims=2, victim_local=20, victim_ws=10,
                 victim_every=5.0, victim_period=0.1, c_links=5, a_to_c=2, c_kill_every=15.0, flap_clients=5, flap_period=2.0,
                 broadcast_hz=50, local_hz=1, ws_hz=2, link_hz=5, http_hz=20, line_bytes=512,
                 warmup=30.0, sample_every=1.0, end_timeout=90.0),
    "short": dict(local=100, local_procs=4, ws=20, ws_procs=2, links_ab=5, links_ba=5, http=4, http_procs=1,
                  stall_local=4, stall_ws=2, cutters=1, cutter_hz=40, victims=1, victim_local=10, victim_ws=5,
                  victim_every=3.0, victim_period=0.05, c_links=3, a_to_c=1, c_kill_every=6.0, flap_clients=3, flap_period=1.5,
                  broadcast_hz=50, local_hz=4, ws_hz=4, link_hz=5, http_hz=50, line_bytes=512,
                  warmup=8.0, sample_every=0.5, end_timeout=40.0),
}
# Memory that may grow after warm-up besides the queues of stalled readers
# (allocator slack, reconnecting clients' buffers), in KiB.
RSS_SLACK_KIB = {"full": 48 * 1024, "short": 24 * 1024}
# What one queued envelope may cost a stalled reader's queue beyond its bytes.
QUEUE_OVERHEAD = 256


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fault(Exception):
    """A crash, a hang or an engine error: the run cannot go on."""


class Proc:
    """One child process with a JSON-line conversation."""

    all = []

    def __init__(self, label, script, config, env):
        self.label = label
        self.script, self.config, self.env = script, config, env
        self.proc = None
        Proc.all.append(self)

    async def spawn(self):
        self.proc = await asyncio.create_subprocess_exec(
            sys.executable, os.path.join(HERE, self.script), json.dumps(self.config),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=self.env["stderr"],
            env=self.env["vars"], limit=1 << 26)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.returncode is None

    async def line(self, timeout):
        try:
            raw = await asyncio.wait_for(self.proc.stdout.readline(), timeout)
        except asyncio.TimeoutError:
            raise Fault(f"{self.label}: no answer within {timeout:.0f}s (hang)")
        if not raw:
            await self.proc.wait()
            raise Fault(f"{self.label}: exited with status {self.proc.returncode} (crash)")
        return json.loads(raw)

    def write(self, text):
        try:
            self.proc.stdin.write(text.encode())
        except (BrokenPipeError, ConnectionResetError):
            pass

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)


class EngineProc(Proc):
    def __init__(self, label, config, env):
        super().__init__(label, "engine.py", config, env)
        self.next_id = 0
        self.lock = asyncio.Lock()

    async def request(self, op, timeout=60.0, **kw):
        async with self.lock:
            self.next_id += 1
            self.write(json.dumps({"op": op, "id": self.next_id, **kw}) + "\n")
            reply = await self.line(timeout)
        if "error" in reply:
            raise Fault(f"{self.label}: {op} failed: {reply['error']}")
        return reply


def split(names, parts):
    return [names[i::parts] for i in range(parts) if names[i::parts]]


class Soak:
    def __init__(self, scale, seconds, memory_bound=True, overrides=()):
        self.s = dict(SCALES[scale])
        for item in overrides:
            key, value = item.split("=", 1)
            self.s[key] = type(self.s[key])(float(value))
        self.memory_bound = memory_bound
        self.scale = scale
        self.seconds = seconds
        self.phase = "setup"
        self.tmp = tempfile.mkdtemp(prefix="soak-", dir="/tmp")
        stderr = open(os.path.join(self.tmp, "stderr.log"), "wb")
        env = dict(os.environ, TMPDIR=self.tmp)
        pkg = os.environ.get("KESTREL_PACKAGE_DIR")
        paths = [pkg] if pkg else []
        paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p] or [os.path.join(ROOT, "python")]
        env["PYTHONPATH"] = os.pathsep.join(paths)
        self.env = {"vars": env, "stderr": stderr}
        self.ports = {k: free_port() for k in ("a_direct", "a_http", "b_direct", "c_direct", "f_direct", "f_http")}
        self.samples = []  # (seconds since go, resident KiB of engine A, its broadcasts so far)
        self.ping_ms = []
        self.stall_stacks = None  # stacks of engine A the first time its loop stalled
        self.kills = {"victims": 0, "peer_engine": 0}

    # --- processes ---------------------------------------------------------

    def engine_configs(self):
        s, p = self.s, self.ports
        common = dict(broadcast_hz=s["broadcast_hz"], link_hz=s["link_hz"], line_bytes=s["line_bytes"])
        a = dict(common, id="A", local=[["local", "soakA"]], direct=[["direct", p["a_direct"]]],
                 http=[["http", p["a_http"]]], flap_period=s["flap_period"],
                 flap=dict(local=[["local-flap", "soakF"]], direct=[["direct-flap", p["f_direct"]]],
                           http=[["http-flap", p["f_http"]]]),
                 links=[{"name": f"ab-{i}", "port": p["b_direct"], "peer": "B"} for i in range(s["links_ab"])]
                 + [{"name": f"ac-{i}", "port": p["c_direct"], "peer": "C"} for i in range(s["a_to_c"])],
                 flap_links=[{"name": "flap-link", "port": p["b_direct"], "peer": "B"}])
        b = dict(common, id="B", direct=[["direct", p["b_direct"]]],
                 links=[{"name": f"ba-{i}", "port": p["a_direct"], "peer": "A"} for i in range(s["links_ba"])])
        c = dict(common, id="C", direct=[["direct", p["c_direct"]]],
                 links=[{"name": f"ca-{i}", "port": p["a_direct"], "peer": "A"} for i in range(s["c_links"])])
        return a, b, c

    async def start_engine(self, label, config):
        engine = await EngineProc(label, config, self.env).spawn()
        reply = await engine.request("start")
        if reply["start_errors"]:
            raise Fault(f"{label}: drivers failed to start: {reply['start_errors']}")
        return engine, reply

    async def start_c(self):
        self.c, _ = await self.start_engine("engine C", self.c_config)
        await self.c.request("links")
        await self.c.request("go")

    async def clients(self, kind, config):
        return await Proc(f"{kind} clients", "clients.py", dict(config, kind=kind), self.env).spawn()

    async def setup(self):
        a_cfg, b_cfg, self.c_config = self.engine_configs()
        s, p = self.s, self.ports
        self.b, _ = await self.start_engine("engine B", b_cfg)
        self.a, reply = await self.start_engine("engine A", a_cfg)
        self.path = reply["paths"]["local"]
        flap_path = os.path.join(os.path.dirname(self.path), "soakF.sock")
        await self.start_c()
        failures = (await self.a.request("links"))["failures"]
        failures.update((await self.b.request("links"))["failures"])
        healthy_failures = {k: v for k, v in failures.items() if not k.startswith("ac-")}
        if healthy_failures:
            raise Fault(f"engine transports failed to connect: {healthy_failures}")

        base = dict(path=self.path, port=p["a_direct"], http_port=p["a_http"], end_timeout=s["end_timeout"])
        self.local_names = [f"local-{i}" for i in range(s["local"])]
        self.ws_names = [f"ws-{i}" for i in range(s["ws"])]
        self.http_names = [f"http-{i}" for i in range(s["http"])]
        self.healthy = []
        for names in split(self.local_names, s["local_procs"]):
            self.healthy.append(await self.clients("local", dict(base, names=names, hz=s["local_hz"])))
        for names in split(self.ws_names, s["ws_procs"]):
            self.healthy.append(await self.clients("ws", dict(base, names=names, hz=s["ws_hz"])))
        for names in split(self.http_names, s["http_procs"]):
            self.healthy.append(await self.clients("http", dict(base, names=names, hz=s["http_hz"])))
        self.staller = await self.clients("staller", dict(base, local=s["stall_local"], ws=s["stall_ws"]))
        await self.staller.line(60)
        self.others = [self.staller]
        for _ in range(s["cutters"]):
            self.others.append(await self.clients("cutter", dict(base, hz=s["cutter_hz"])))
        self.victim_cfg = dict(base, local=s["victim_local"], ws=s["victim_ws"], period=s["victim_period"])
        self.victims = [await self.clients("victim", self.victim_cfg) for _ in range(s["victims"])]
        self.others.append(await self.clients("flapper", dict(path=flap_path, port=p["f_direct"],
                                                              http_port=p["f_http"], n=s["flap_clients"])))

    # --- the run -------------------------------------------------------------

    def check_engines(self):
        for engine in (self.a, self.b):
            if not engine.alive():
                raise Fault(f"{engine.label}: exited with status {engine.proc.returncode} (crash)")

    async def run(self):
        self.phase = "load"
        for engine in (self.a, self.b):
            await engine.request("go")
        started = time.monotonic()
        self.go_at = started
        next_victim = started + self.s["victim_every"]
        next_c = started + self.s["c_kill_every"]
        while (now := time.monotonic()) < started + self.seconds:
            self.check_engines()
            t0 = time.monotonic()
            ping = asyncio.ensure_future(self.a.request("ping", timeout=30))
            try:
                reply = await asyncio.wait_for(asyncio.shield(ping), 5)
            except asyncio.TimeoutError:  # a stalled loop: keep its stacks once, then wait on
                if self.stall_stacks is None:
                    self.stall_stacks = await asyncio.to_thread(self.stacks, self.a)
                reply = await ping
            self.ping_ms.append((time.monotonic() - t0) * 1000)
            self.samples.append((time.monotonic() - started, rss_kib(self.a.pid) or reply["rss_kib"], reply["seq"]))
            if now >= next_victim and self.victims:
                victim = self.victims.pop(0)
                victim.kill()
                self.kills["victims"] += 1
                self.victims.append(await self.clients("victim", self.victim_cfg))
                next_victim = now + self.s["victim_every"]
            if now >= next_c:
                self.c.kill()
                await self.c.proc.wait()
                self.kills["peer_engine"] += 1
                await asyncio.sleep(0.2)
                await self.start_c()
                next_c = now + self.s["c_kill_every"]
            if os.environ.get("SOAK_PROFILE") and not hasattr(self, "profile") and now > started + self.s["warmup"]:
                self.profile = (await self.a.request("profile", seconds=5))["profile"]
                print(self.profile, file=sys.stderr)
            await asyncio.sleep(self.s["sample_every"])

    async def finish(self):
        self.phase = "drain"
        for proc in self.healthy:
            proc.write("stop\n")
        quiet = {}
        for engine in (self.a, self.b):
            quiet[engine.label] = await engine.request("quiet")
        await asyncio.sleep(1.0)
        self.last = {}
        for engine in (self.a, self.b):
            self.last[engine.label] = (await engine.request("finish"))["last"]
        reports = {}
        for proc in self.healthy:
            reports.update((await proc.line(self.s["end_timeout"] + 30))["report"])
        self.phase = "settle"
        # Wait for the engines to take in what is still on its way, as long as
        # they keep making progress.
        expected = self.expected_counts(reports, quiet)
        progress, still_since = None, time.monotonic()
        while True:
            stats = {e.label: await e.request("stats") for e in (self.a, self.b)}
            got = [stats[eng]["tallies"].get(name, {}).get("n", 0) for eng, name, _ in expected]
            ends = [s["end"] for st in stats.values() for k, s in st["streams"].items() if k[:3] in ("ab-", "ba-")]
            if all(g >= n for g, (_, _, n) in zip(got, expected)) and None not in ends:
                break
            if sum(got) != progress:
                progress, still_since = sum(got), time.monotonic()
            elif time.monotonic() - still_since > 10:
                break
            await asyncio.sleep(0.5)
        self.phase = "teardown"
        other_reports = {}
        for proc in self.others:
            proc.write("stop\n")
        for proc in self.others:
            try:
                other_reports[proc.label] = (await proc.line(30))["report"]
            except Fault:
                proc.kill()
        for victim in self.victims:
            victim.kill()
        self.c.kill()
        self.check_engines()
        exits = {}
        for engine in (self.a, self.b):
            await engine.request("quit", timeout=60)
            engine.proc.stdin.close()
            try:
                exits[engine.label] = await asyncio.wait_for(engine.proc.wait(), 60)
            except asyncio.TimeoutError:
                raise Fault(f"{engine.label}: did not exit after quit (hang)")
        return reports, quiet, stats, other_reports, exits

    def expected_counts(self, reports, quiet):
        out = [("engine A", n, reports[n]["sent"]) for n in self.local_names + self.ws_names + self.http_names]
        out += [("engine B", f"A/{k}", v) for k, v in quiet["engine A"]["link_sent"].items() if k.startswith("ab-")]
        out += [("engine A", f"B/{k}", v) for k, v in quiet["engine B"]["link_sent"].items()]
        return out

    # --- verdict -------------------------------------------------------------

    def verdict(self, reports, quiet, stats, others, exits):
        A, B = stats["engine A"], stats["engine B"]
        last_a, last_b = self.last["engine A"], self.last["engine B"]
        faults = []
        sent, received = [], []

        def check(label, tally, n_sent, stream, last, error=None):
            problems = []
            if error:
                problems.append(f"client error {error}")
            if tally is None:
                problems.append("nothing reached the engine")
                tally = {"n": 0, "bad": 0, "last": 0, "hello_seq": None}
            if tally["n"] != n_sent or tally["last"] != n_sent:
                problems.append(f"sent {n_sent}, engine got {tally['n']} (last {tally['last']})")
            if tally["bad"]:
                problems.append(f"{tally['bad']} envelopes out of order at the engine")
            if stream is not None:
                hello = tally.get("hello_seq")
                if hello is None:
                    problems.append("hello never reached the engine")
                elif stream["end"] != last:
                    problems.append(f"end marker {stream['end']} != {last}")
                elif stream["bad"] or (hello < last and (stream["last"] != last
                                                         or (stream["first"] or last + 1) > hello + 1)):
                    problems.append(f"broadcasts {stream} after hello at {hello}, last {last}")
                received.append(stream["n"])
            sent.append(n_sent)
            if problems:
                faults.append(f"{label}: " + "; ".join(problems))

        for name in self.local_names + self.ws_names:
            r = reports[name]
            check(name, A["tallies"].get(name), r["sent"], r, last_a, r["error"])
        for name in self.http_names:
            r = reports[name]
            check(name, A["tallies"].get(name), r["sent"], None, None, r["error"])
        for link, n in quiet["engine A"]["link_sent"].items():
            if link.startswith("ab-"):
                err = quiet["engine A"]["link_errors"].get(link)
                check(f"A/{link}", B["tallies"].get(f"A/{link}"), n, A["streams"].get(link), last_b, err)
        for link, n in quiet["engine B"]["link_sent"].items():
            err = quiet["engine B"]["link_errors"].get(link)
            check(f"B/{link}", A["tallies"].get(f"B/{link}"), n, B["streams"].get(link), last_a, err)
        for label, code in exits.items():
            if code != 0:
                faults.append(f"{label}: exit status {code}")

        memory = self.memory_figures()
        if self.memory_bound and memory["growth_kib"] > memory["allowed_kib"]:
            faults.append(f"engine A memory grew {memory['growth_kib']} KiB after warm-up, "
                          f"allowed {memory['allowed_kib']} KiB")
        return {
            "ok": not faults,
            "faults": faults[:50],
            "fault_count": len(faults),
            "seconds": self.seconds,
            "healthy_clients": len(sent),
            "sent_per_client": spread(sent),
            "received_per_client": spread(received),
            "envelopes_in": sum(sent),
            "broadcasts": {"A": last_a, "B": last_b},
            "memory": memory,
            "ping_ms": spread([round(x, 1) for x in self.ping_ms]),
            "stall_stacks": self.stall_stacks,
            "kills": self.kills,
            "status_events_at_A": A["status_events"],
            "flap_rounds": A["flap_rounds"],
            "flap_start_retries": A["flap_start_errors"],
            "disruptors": others,
            "log_lines_A": dict(sorted(A["lines"].items(), key=lambda kv: -kv[1])[:25]),
            "exits": exits,
        }

    def memory_figures(self):
        s = self.s
        warm = [sample for sample in self.samples if sample[0] >= s["warmup"]]
        if len(warm) < 4:
            warm = self.samples[len(self.samples) // 2:]
        start_kib = statistics.median(kib for _, kib, _ in warm[:3])
        end_kib = statistics.median(kib for _, kib, _ in warm[-3:])
        queued = warm[-1][2] - warm[0][2]  # broadcasts since warm-up: what each stalled reader queues
        stallers = s["stall_local"] + s["stall_ws"]
        line = s["line_bytes"] + 1
        queue_kib = stallers * queued * (line + QUEUE_OVERHEAD) // 1024
        growth = int(end_kib - start_kib)
        return {
            "samples": len(self.samples),
            "first_kib": self.samples[0][1],
            "after_warmup_kib": int(start_kib),
            "peak_kib": max(k for _, k, _ in self.samples),
            "end_kib": int(end_kib),
            "growth_kib": growth,
            "stalled_readers": stallers,
            "envelopes_queued_per_stalled_reader": queued,
            "growth_per_stalled_reader_kib": round(growth / stallers, 1) if stallers else None,
            "bytes_per_queued_envelope": round(growth * 1024 / (stallers * queued), 1) if stallers and queued else None,
            "allowed_kib": queue_kib + RSS_SLACK_KIB[self.scale],
            "trace_kib": [k for _, k, _ in self.samples[:: max(1, len(self.samples) // 20)]],
        }

    def stacks(self, engine):
        """Stacks of a wedged engine, written to a file: Python's (faulthandler,
        on the shared stderr log) and the native threads' (gdb)."""
        text = f"--- {engine.label} threads: state, kernel wait, syscall\n"
        for tid in sorted(os.listdir(f"/proc/{engine.pid}/task")):
            try:
                task = f"/proc/{engine.pid}/task/{tid}"
                state = open(f"{task}/stat").read().rsplit(")", 1)[1].split()[0]
                text += f"{tid} {state} {open(task + '/wchan').read()} {open(task + '/syscall').read().split()[0]}\n"
            except OSError:
                pass
        os.kill(engine.pid, signal.SIGUSR1)
        time.sleep(1)
        text += f"--- {engine.label} native threads\n"
        if shutil.which("gdb"):
            try:
                bt = subprocess.run(["gdb", "-p", str(engine.pid), "-batch", "-nx", "-ex", "set pagination off",
                                     "-ex", "thread apply all bt 30"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
                text += bt.stdout.decode(errors="replace")
            except subprocess.TimeoutExpired:
                text += "gdb timed out\n"
        path = os.path.join(tempfile.gettempdir(), f"soak-stacks-{os.getpid()}-{engine.pid}.txt")
        with open(path, "w") as f:
            f.write(text)
        return path

    def engines(self):
        """The engines that are still running (C only between its restarts)."""
        found = (getattr(self, name, None) for name in ("a", "b", "c"))
        return [e for e in found if e is not None and e.alive()]

    def diagnose(self, fault):
        return [self.stacks(e) for e in self.engines() if e.label in fault]

    async def cleanup(self):
        for proc in Proc.all:
            proc.kill()
        for proc in Proc.all:
            if proc.proc is not None:
                try:
                    await asyncio.wait_for(proc.proc.wait(), 10)
                except asyncio.TimeoutError:
                    pass
        if not os.environ.get("SOAK_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)


def spread(values):
    if not values:
        return None
    return {"min": min(values), "median": statistics.median(values), "max": max(values), "total": sum(values)}


def watchdog(seconds, soak, out):
    """Hard time-out: report a hang, kill every child and leave."""

    def fire():
        result = {"ok": False, "faults": [f"watchdog: run still in phase '{soak.phase}' after {seconds:.0f}s (hang)"],
                  "hang": True}
        try:  # whichever engine wedged the run, its stacks are kept
            result["stacks"] = [soak.stacks(e) for e in soak.engines()]
        except Exception as e:  # noqa: BLE001 - the hang is reported all the same
            result["stacks_error"] = repr(e)
        emit(result, out)
        for proc in Proc.all:
            proc.kill()
        os._exit(2)

    timer = threading.Timer(seconds, fire)
    timer.daemon = True
    timer.start()
    return timer


def summary(r):
    """The figures in a few lines."""
    if "sent_per_client" not in r:
        return ""
    m, sent, got = r["memory"], r["sent_per_client"], r["received_per_client"]
    return "\n".join([
        f"soak {'PASSED' if r['ok'] else 'FAILED'} after {r['seconds']:.0f}s: {r['healthy_clients']} healthy clients, "
        f"{r['fault_count']} with a lost, extra or misordered envelope",
        f"  sent per client (to the engine): min {sent['min']} median {sent['median']} max {sent['max']}, "
        f"{sent['total']} in all",
        f"  received per client (broadcasts): min {got['min']} median {got['median']} max {got['max']}, "
        f"{got['total']} in all; engine A broadcast {r['broadcasts']['A']} "
        f"({r['broadcasts']['A'] / r['seconds']:.1f}/s), engine B {r['broadcasts']['B']}",
        f"  engine A loop answered pings in median {r['ping_ms']['median']} ms, max {r['ping_ms']['max']} ms",
        f"  engine A resident: {m['first_kib']} KiB at start, {m['after_warmup_kib']} after warm-up, "
        f"{m['end_kib']} at the end (peak {m['peak_kib']}); growth {m['growth_kib']} KiB, allowed {m['allowed_kib']}",
        f"  per stalled reader ({m['stalled_readers']}): {m['growth_per_stalled_reader_kib']} KiB for "
        f"{m['envelopes_queued_per_stalled_reader']} queued envelopes, {m['bytes_per_queued_envelope']} bytes each",
        f"  killed: {r['kills']}; flap rounds {r['flap_rounds']}; exits {r['exits']}",
    ])


def emit(result, out):
    if out:
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))
    print(summary(result), flush=True)


async def soak_main(args):
    raise_fd_limit()
    seconds = args.seconds if args.seconds else args.minutes * 60
    soak = Soak(args.scale, seconds, memory_bound=not args.no_memory_bound, overrides=args.set)
    timer = watchdog(seconds + args.grace, soak, args.json)
    try:
        await soak.setup()
        await soak.run()
        result = soak.verdict(*await soak.finish())
    except Fault as e:
        result = {"ok": False, "faults": [str(e)], "phase": soak.phase,
                  "memory": soak.memory_figures() if len(soak.samples) > 4 else None}
        if "hang" in str(e):
            result["stacks"] = soak.diagnose(str(e))
    finally:
        timer.cancel()
        stderr_path = os.path.join(soak.tmp, "stderr.log")
        tail = open(stderr_path, "rb").read()[-20000:].decode(errors="replace") if os.path.exists(stderr_path) else ""
        await soak.cleanup()
    if not result["ok"] and tail:
        result["stderr_tail"] = tail
    emit(result, args.json)
    return 0 if result["ok"] else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--seconds", type=float, help="run length in seconds (overrides --minutes)")
    parser.add_argument("--scale", choices=sorted(SCALES), default="full")
    parser.add_argument("--grace", type=float, default=240.0, help="watchdog margin beyond the run length")
    parser.add_argument("--json", help="also write the result to this file")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="override one figure of the scale, e.g. --set local=500")
    parser.add_argument("--no-memory-bound", action="store_true",
                        help="report memory but do not fail on it (sanitizer builds keep freed memory)")
    args = parser.parse_args()
    random.seed()
    sys.exit(asyncio.run(soak_main(args)))


if __name__ == "__main__":
    main()
