#!/usr/bin/env python3
"""A TCP relay for bench/peers that adds a round-trip time in user space.

  delay_relay.py TARGET_PORT RTT_MS PORT_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens) and relays each
connection to 127.0.0.1:TARGET_PORT, holding every byte for RTT/2 in each direction. The
handshake is modelled too: a connection's first bytes towards the target leave no earlier than
1.5 round trips after it was accepted, as a request sent after a real three-way handshake
arrives. Bytes keep their order; nothing limits the rate or the window, so the relay adds
latency only.
"""

import asyncio
import collections
import os
import socket
import sys

TARGET_PORT = int(sys.argv[1])
DELAY = float(sys.argv[2]) / 2000.0  # one way, in seconds
PORT_FILE = sys.argv[3]

_EOF = object()


class Direction:
    """Bytes on their way to one side, each released at its time."""

    def __init__(self, loop, not_before=0.0):
        self.loop = loop
        self.not_before = not_before
        self.queue = collections.deque()
        self.timer = None
        self.transport = None  # where they go; set once connected

    def push(self, data):
        due = max(self.loop.time() + DELAY, self.not_before)
        self.queue.append((due, data))
        if self.timer is None and self.transport is not None:
            self.timer = self.loop.call_at(self.queue[0][0], self.release)

    def attach(self, transport):
        self.transport = transport
        if self.queue and self.timer is None:
            self.timer = self.loop.call_at(self.queue[0][0], self.release)

    def release(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            if self.transport.is_closing():
                self.queue.clear()
                return
            if data is _EOF:
                if self.transport.can_write_eof():
                    self.transport.write_eof()
                else:
                    self.transport.close()
            elif data is None:
                self.transport.close()
            else:
                self.transport.write(data)
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.release)


class Side(asyncio.Protocol):
    """One end of a relayed connection: what it receives goes into `out`."""

    def __init__(self, out, on_made=None):
        self.out = out
        self.on_made = on_made
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.on_made:
            self.on_made(self, transport)

    def data_received(self, data):
        self.out.push(data)

    def eof_received(self):
        self.out.push(_EOF)
        return True  # keep the other half open

    def connection_lost(self, exc):
        self.out.push(None)


def accepted_factory(loop):
    def make():
        up = Direction(loop)  # client -> target
        down = Direction(loop)  # target -> client
        client = Side(up)

        def client_made(_, transport):
            up.not_before = loop.time() + 3 * DELAY
            down.attach(transport)
            loop.create_task(connect_target(transport))

        async def connect_target(client_transport):
            try:
                target_transport, _ = await loop.create_connection(
                    lambda: Side(down), "127.0.0.1", TARGET_PORT)
            except OSError:
                client_transport.close()
                return
            up.attach(target_transport)

        client.on_made = client_made
        return client

    return make


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(accepted_factory(loop), "127.0.0.1", 0, backlog=128)
    port = server.sockets[0].getsockname()[1]
    with open(PORT_FILE + ".tmp", "w") as out:
        out.write("%d\n" % port)
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
