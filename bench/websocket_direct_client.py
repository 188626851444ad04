"""Load client for the direct WebSocket benchmark (one process per client),
on a raw socket so the client side stays cheap.

    recv PORT COUNT   connect, print "ready", read COUNT text messages, print "done"
    send PORT COUNT   connect, send COUNT envelopes as fast as the socket takes them
"""

import base64
import os
import socket
import struct
import sys

ENVELOPE = b'{"type":"event","topic":"bench","payload":{"n":1,"text":"hello world"}}'


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    head, rest = head.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s, rest


def masked(payload):
    # A zero masking key leaves the payload as it is.
    n = len(payload)
    if n < 126:
        return bytes([0x81, 0x80 | n]) + b"\0\0\0\0" + payload
    return bytes([0x81, 0x80 | 126]) + struct.pack("!H", n) + b"\0\0\0\0" + payload


def receive(s, buf, count):
    got = 0
    pos = 0
    while got < count:
        while True:
            if len(buf) - pos < 2:
                break
            b1 = buf[pos + 1] & 0x7F
            off = 2
            if b1 == 126:
                if len(buf) - pos < 4:
                    break
                b1 = struct.unpack_from("!H", buf, pos + 2)[0]
                off = 4
            elif b1 == 127:
                if len(buf) - pos < 10:
                    break
                b1 = struct.unpack_from("!Q", buf, pos + 2)[0]
                off = 10
            if len(buf) - pos < off + b1:
                break
            if buf[pos] & 0x0F == 1:
                got += 1
            pos += off + b1
        buf = buf[pos:]
        pos = 0
        if got >= count:
            break
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        buf += chunk
    return got


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    count = int(sys.argv[3])
    s, rest = connect(port)
    if mode == "recv":
        print("ready", flush=True)
        got = receive(s, rest, count)
        print("done" if got >= count else f"short {got}", flush=True)
    else:
        frame = masked(ENVELOPE)
        batch = frame * 200
        for _ in range(count // 200):
            s.sendall(batch)
        s.sendall(frame * (count % 200))
    sys.stdin.read()
    s.close()


if __name__ == "__main__":
    main()
