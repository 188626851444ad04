"""Load client for the local-socket benchmark (one process per client).

    send PATH COUNT   write COUNT envelopes as fast as the socket takes them
    recv PATH COUNT   connect, print "ready", read COUNT lines, print "done"
    idle PATH         connect, print "ready", wait until stdin closes
"""

import socket
import sys


def main():
    mode, path = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    if mode == "send":
        count = int(sys.argv[3])
        line = b'{"type":"event","topic":"bench","payload":{"n":1,"text":"hello world"}}\n'
        batch = line * 100
        for _ in range(count // 100):
            s.sendall(batch)
        s.sendall(line * (count % 100))
        sys.stdin.read()
    elif mode == "recv":
        count = int(sys.argv[3])
        print("ready", flush=True)
        f = s.makefile("rb", buffering=1 << 20)
        for _ in range(count):
            if not f.readline():
                break
        print("done", flush=True)
    else:
        print("ready", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
