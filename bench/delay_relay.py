#!/usr/bin/env python3
"""A TCP relay for bench/peers that adds a round-trip time in user space.

  delay_relay.py TARGET_PORT RTT_MS PORT_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens) and relays each
connection to 127.0.0.1:TARGET_PORT, holding every byte for RTT/2 in each direction. The
handshake is modelled too: a connection's first bytes towards the target leave no earlier than
1.5 round trips after it was accepted, as a request sent after a real three-way handshake
arrives. Bytes keep their order; nothing limits the rate or the window, so the relay adds
latency only. Each connection is set up, and each direction of it relayed, by threads of its
own, so connections do not wait for each other.
"""

import collections
import os
import socket
import sys
import threading
import time

TARGET_PORT = int(sys.argv[1])
DELAY = float(sys.argv[2]) / 2000.0  # one way, in seconds
PORT_FILE = sys.argv[3]
CHUNK = 1 << 20


class Direction:
    """Bytes from `src` to `dst`, each sent at its time; EOF passed on as a half close."""

    def __init__(self, src, dst, not_before, done):
        self.src, self.dst = src, dst
        self.not_before = not_before
        self.done = done  # called by the writer when this direction has ended
        self.queue = collections.deque()
        self.cond = threading.Condition()

    def start(self):
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.src.recv(CHUNK)
            except OSError:
                data = b""
            due = max(time.monotonic() + DELAY, self.not_before)
            with self.cond:
                self.queue.append((due, data))
                self.cond.notify()
            if not data:
                return

    def write(self):
        try:
            while True:
                with self.cond:
                    while not self.queue:
                        self.cond.wait()
                    due, data = self.queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
        except OSError:
            pass
        finally:
            self.done()


def relay(client, accepted):
    try:
        target = socket.create_connection(("127.0.0.1", TARGET_PORT))
    except OSError:
        client.close()
        return
    for s in (client, target):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ended = []
    lock = threading.Lock()

    def done():
        with lock:
            ended.append(1)
            if len(ended) == 2:
                client.close()
                target.close()

    Direction(client, target, accepted + 3 * DELAY, done).start()
    Direction(target, client, 0.0, done).start()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    with open(PORT_FILE + ".tmp", "w") as out:
        out.write("%d\n" % server.getsockname()[1])
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    while True:
        client, _ = server.accept()
        # Set up on a thread of its own, so that the next connection is accepted at once.
        threading.Thread(target=relay, args=(client, time.monotonic()), daemon=True).start()


if __name__ == "__main__":
    main()
