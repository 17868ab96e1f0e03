#!/usr/bin/env python3
"""An HTTP/1.1 origin for bench/peers whose one connection is slow.

  slow_origin.py ROOT PORT_FILE [RATE]

Serves the files of ROOT on 127.0.0.1 (a free port, written to PORT_FILE once it listens) with
ranges, an ETag and Last-Modified, keep-alive:
  /fast/TOKEN/NAME   ROOT/NAME at full speed
  /slow/TOKEN/NAME   the same, except that the first connection of each TOKEN whose request
                     starts in the middle fifth of the file, [2/5, 3/5) of its size, is served
                     at RATE bytes a second (100000 when not given) for as long as it lives;
                     every other connection, one that asks for a later part of that fifth
                     included, runs at full speed.
A five-connection client that splits the file into fifths thus gets one slow connection, as it
would from a mirror pool with one congested member; a single-connection client starting at byte
0 gets none. Each run uses a new TOKEN, so each run meets the slow connection once.
"""

import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
PORT_FILE = sys.argv[2]
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 100000

_lock = threading.Lock()
_slow_given = set()  # tokens whose slow connection has been handed out

RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    slow = False  # this connection is the slow one

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def serve(self, head):
        parts = self.path.split("?", 1)[0].split("/")
        # ['', mode, token, name]
        if len(parts) != 4 or parts[1] not in ("fast", "slow") or "/" in parts[3] or \
                parts[3] in ("", ".", ".."):
            self.send_error(404)
            return
        mode, token, name = parts[1], parts[2], parts[3]
        path = os.path.join(ROOT, name)
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (st.st_mtime_ns, size)
            first, last = 0, size - 1
            status = 200
            want = self.headers.get("Range")
            if_range = self.headers.get("If-Range")
            if want and (if_range is None or if_range == etag):
                m = RANGE.match(want.strip())
                if m and (m.group(1) or m.group(2)):
                    if m.group(1):
                        first = int(m.group(1))
                        if m.group(2):
                            last = min(int(m.group(2)), size - 1)
                    else:
                        first = max(0, size - int(m.group(2)))
                    if first >= size or first > last:
                        self.send_response(416)
                        self.send_header("Content-Range", "bytes */%d" % size)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    status = 206
            count = last - first + 1
            if mode == "slow" and not head and not self.slow and \
                    2 * size // 5 <= first < 3 * size // 5:
                with _lock:
                    if token not in _slow_given:
                        _slow_given.add(token)
                        self.slow = True
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(count))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", self.date_time_string(int(st.st_mtime)))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.end_headers()
            if head or count <= 0:
                return
            self.wfile.flush()
            try:
                if self.slow:
                    self.send_slowly(f, first, count)
                else:
                    self.send_fast(f, first, count)
            except OSError:
                self.close_connection = True

    def send_fast(self, f, offset, count):
        sock = self.connection
        while count > 0:
            sent = os.sendfile(sock.fileno(), f.fileno(), offset, min(count, 1 << 22))
            if sent == 0:
                raise OSError("file ended early")
            offset += sent
            count -= sent

    def send_slowly(self, f, offset, count):
        # RATE/10 bytes every 100 ms, paced against the clock.
        piece = max(1, RATE // 10)
        start = time.monotonic()
        done = 0
        while done < count:
            n = min(piece, count - done)
            self.connection.sendall(os.pread(f.fileno(), n, offset + done))
            done += n
            delay = start + done / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-reply is normal here


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with open(PORT_FILE + ".tmp", "w") as out:
        out.write("%d\n" % server.server_address[1])
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
