#!/usr/bin/python3
"""A CONNECT proxy for the benchmark that costs the machine little.

Every CONNECT, whatever host it names, is tunnelled to 127.0.0.1:<upstream port>, so clients
that believe they talk to the S3 host reach the local nginx. The tunnel moves bytes with
splice(2) through a pipe, inside the kernel, so the proxy's CPU time does not crowd the
clients being measured on a small machine. Prints "PORT <n>" once it listens; runs until
killed.

With --delay-ms D the tunnel is a simulated link instead: every byte reaches the other side D
milliseconds after it was read (both ways, so a round trip costs 2 D), and the answer to
CONNECT waits 2 D as the TCP handshake with a distant server would. What is in flight per
direction is bounded, as a TCP window bounds it. The kernel here has no netem, so this delay
line stands in for it. With --rate R each direction of each connection is also a link of R bytes
a second: bytes cross it one after the other, from the first byte of a connection on.
"""

import argparse
import collections
import fcntl
import os
import socket
import threading
import time

F_SETPIPE_SZ = 1031
PIPE_SIZE = 1 << 20


def pump(src, dst):
    r, w = os.pipe()
    try:
        try:
            fcntl.fcntl(w, F_SETPIPE_SZ, PIPE_SIZE)
        except OSError:
            pass  # the default pipe size works, only with more calls
        while True:
            n = os.splice(src.fileno(), w, PIPE_SIZE)
            if n == 0:
                break
            while n > 0:
                n -= os.splice(r, dst.fileno(), n)
    except OSError:
        pass
    finally:
        os.close(r)
        os.close(w)
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


IN_FLIGHT = 16 << 20
PACE = 32 << 10  # under a rate, reads go on in pieces of this size, each once it has crossed


def delayed_pump(src, dst, delay, rate=0.0):
    """Moves bytes from src to dst, each `delay` seconds after it arrived, and after the bytes
    before it have crossed a link of `rate` bytes a second (0: no limit)."""
    queue = collections.deque()
    cond = threading.Condition()
    state = {"bytes": 0, "eof": False}

    def writer():
        try:
            while True:
                with cond:
                    while not queue and not state["eof"]:
                        cond.wait()
                    if not queue:
                        break
                    due, data = queue.popleft()
                    state["bytes"] -= len(data)
                    cond.notify_all()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    link_free = 0.0
    try:
        while True:
            data = src.recv(256 << 10)
            if not data:
                break
            with cond:
                while state["bytes"] > IN_FLIGHT:
                    cond.wait()
                now = time.monotonic()
                if rate > 0:
                    for at in range(0, len(data), PACE):
                        piece = data[at:at + PACE]
                        link_free = max(link_free, now) + len(piece) / rate
                        queue.append((link_free + delay, piece))
                else:
                    queue.append((now + delay, data))
                state["bytes"] += len(data)
                cond.notify_all()
    except OSError:
        pass
    finally:
        with cond:
            state["eof"] = True
            cond.notify_all()
        thread.join()


def handle(conn, upstream_port, delay=0.0, rate=0.0):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk or len(head) > 65536:
                return
            head += chunk
        end = head.index(b"\r\n\r\n") + 4
        head, rest = head[:end], head[end:]
        parts = head.split(b"\r\n", 1)[0].split()
        if len(parts) != 3 or parts[0] != b"CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", upstream_port), timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            for s in (conn, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if delay > 0:
                time.sleep(2 * delay)  # the TCP handshake across the link
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            move = (lambda a, b: delayed_pump(a, b, delay, rate)) if delay > 0 or rate > 0 else pump
            back = threading.Thread(target=move, args=(upstream, conn), daemon=True)
            back.start()
            move(conn, upstream)
            back.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=0.0, help="one-way delay of a simulated link")
    parser.add_argument("--rate", type=float, default=0.0, help="bytes a second per direction of a connection")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, args.upstream_port, args.delay_ms / 1000.0, args.rate),
                         daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
