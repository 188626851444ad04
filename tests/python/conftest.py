"""Shared fixtures for the end-to-end suite: the built module, a manager wired
to a recording callback, and helpers for waiting on envelopes."""

import asyncio
import logging
import os
import sys
import uuid

import pytest

# The log bridge keeps each logger's level from its first record, so the
# library's loggers must admit debug before anything is imported.
logging.getLogger("quillmar_app_kestrel").setLevel(logging.DEBUG)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("KESTREL_PACKAGE_DIR", os.path.join(ROOT, "python")))

from quillmar_app._kestrel import _kestrel_lib as kestrel  # noqa: E402


# Set by scripts/test.sh: a test marked real_peer(name) that skips because its
# peer (a program, a package, the IPv6 loopback) is missing fails instead.
REQUIRE_PEERS = bool(os.environ.get("KESTREL_REQUIRE_PEERS"))
IPV6_LOOPBACK = "IPv6 loopback"


def has_ipv6_loopback():
    """Whether the kernel has ::1 on an interface; only then is it a peer a
    test may count on."""
    try:
        with open("/proc/net/if_inet6") as f:
            return any(line.split()[0] == "0" * 31 + "1" for line in f if line.strip())
    except OSError:
        return False


def pytest_configure(config):
    config.addinivalue_line("markers", "real_peer(name): the test needs this real peer; with KESTREL_REQUIRE_PEERS "
                            "set, its skip is a failure")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    marker = item.get_closest_marker("real_peer")
    if not (REQUIRE_PEERS and marker and report.skipped) or hasattr(report, "wasxfail"):
        return
    peer = marker.args[0]
    if peer == IPV6_LOOPBACK and not has_ipv6_loopback():
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = f"needs {peer}, which is missing ({reason}), and KESTREL_REQUIRE_PEERS is set"


@pytest.fixture(scope="session")
def event_loop():
    """One loop for the whole session: the module captures a single loop per
    process, and it must outlive every test."""
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


@pytest.fixture
def lib():
    return kestrel


class Inbox:
    """Records (envelope, source) pairs delivered to the message callback."""

    def __init__(self):
        self.items = []
        self._changed = asyncio.Event()

    async def callback(self, envelope, source):
        self.items.append((envelope, source))
        self._changed.set()

    async def wait_for(self, count, timeout=5.0):
        async def until():
            while len(self.items) < count:
                self._changed.clear()
                await self._changed.wait()

        await asyncio.wait_for(until(), timeout)
        return self.items


@pytest.fixture
def inbox():
    return Inbox()


@pytest.fixture
def tmp_socket_dir(tmp_path, monkeypatch):
    """A short private TMPDIR so socket paths stay under the length limit."""
    base = f"/tmp/kt-{uuid.uuid4().hex[:8]}"
    os.mkdir(base)
    monkeypatch.setenv("TMPDIR", base)
    yield base
    import shutil

    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def engine_id():
    return f"e{uuid.uuid4().hex[:10]}"


async def started_manager(inbox, add):
    """A manager with inbox's callback, the drivers that add() registers, all
    started; the event loop is captured first."""
    kestrel.capture_event_loop()
    manager = kestrel.KestrelIPCManager()
    manager.set_on_message_callback(inbox.callback)
    add(manager)
    report = await manager.start_all()
    assert report == []
    return manager


async def eventually(predicate, timeout=5.0, interval=0.01):
    """Polls predicate until it holds; fails the test on time-out."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(interval)
