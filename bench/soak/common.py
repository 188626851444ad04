"""Pieces shared by the soak's processes."""

import base64
import os
import resource
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from websocket_direct_client import masked  # noqa: E402,F401  (one unmasked-key text frame)

PAD = "x" * 65536
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib(pid="self"):
    """Resident size of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE // 1024
    except OSError:
        return None


class Stream:
    """The broadcast numbers one receiver saw: each must follow the last."""

    def __init__(self):
        self.first = self.last = self.end = None
        self.n = self.bad = 0

    def take(self, seq):
        if self.first is None:
            self.first = seq
        elif seq != self.last + 1:
            self.bad += 1
        self.last = seq
        self.n += 1

    def report(self):
        return {"first": self.first, "last": self.last, "n": self.n, "bad": self.bad, "end": self.end}


def raise_fd_limit():
    """Soft descriptor limit up to the hard one: an engine here holds well over
    a thousand sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def upgrade_request(port, path="/"):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()

