#!/usr/bin/python3
"""Checks by hand that link.py's delay line delays for real and moves bytes intact.

Compiles delay_line.c (as link.py does) and puts it in front of a local echo server, then for
each one-way delay D: the answer to CONNECT takes at least 2 D, a small message's round trip
takes at least 2 D (and not wildly more), 100 MB sent while the echo comes back arrive intact
both ways (MD5) with the end of the stream passed on, bytes sent together with the CONNECT head
reach the server, a request other than CONNECT gets 405, an unreachable upstream 502, and what a
client that stops reading leaves in the line stays bounded. With --rate R the line also caps each
connection: 16 MB that the server sends at once arrive intact at R bytes a second (within 10 %),
from the first byte on.
Nothing leaves the loopback interface; every server started here is stopped on the way out.

    cd bench && python3 check_delay_line.py [--delay-ms 0 20] [--size-mb 100] [--rate 40000000]
                                            [--python | --binary B]

--python checks tunnel.py instead (the same behaviour, in Python); --binary checks a delay line
built by hand (e.g. with -fsanitize=thread). Exits 1 on any failure.
"""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench as B
import link

failures = []


def check(ok, what):
    print(("ok     " if ok else "FAILED ") + what, flush=True)
    if not ok:
        failures.append(what)


def echo(conn):
    """Sends back what it receives until the client ends its side."""
    while data := conn.recv(1 << 18):
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)


def flood(conn):
    """Sends until the client goes away."""
    block = bytes(1 << 20)
    while True:
        conn.sendall(block)


RATE_CHECK_DATA = os.urandom(16_000_000)
PACE = 32 << 10  # the piece a line under --rate sends on at once (PACE in delay_line.c and tunnel.py)


def source(conn):
    """Sends RATE_CHECK_DATA at once, then ends its side."""
    conn.sendall(RATE_CHECK_DATA)
    conn.shutdown(socket.SHUT_WR)


def server(handler):
    """A loopback server running `handler` on every connection; returns (socket, port)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def handle(conn):
        with conn:
            try:
                handler(conn)
            except OSError:
                pass

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return  # closed on the way out
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener, listener.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def start_proxy(cmd, upstream_port, delay_ms, rate=None):
    extra = ["--rate", str(rate)] if rate else []
    proc = subprocess.Popen([*cmd, "--upstream-port", str(upstream_port), "--delay-ms", str(delay_ms), *extra],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("PORT "):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"the delay line did not start: {line!r}")
    return proc, int(line.split()[1])


def answer(sock):
    """The proxy's answer head, read byte by byte so nothing after it is consumed."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = sock.recv(1)
        if not b:
            break
        head += b
    return head


def open_tunnel(port, extra=b""):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    start = time.monotonic()
    sock.sendall(b"CONNECT bucket.s3.example:443 HTTP/1.1\r\nHost: bucket.s3.example:443\r\n\r\n" + extra)
    head = answer(sock)
    return sock, head, time.monotonic() - start


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def check_round_trips(port, d):
    sock, head, took = open_tunnel(port)
    with sock:
        check(head.startswith(b"HTTP/1.1 200 "), f"D={d} ms: CONNECT answered 200 ({head[:40]!r})")
        check(took >= 2 * d / 1000, f"D={d} ms: CONNECT answer after {took * 1000:.1f} ms, at least 2 D")
        times = []
        for i in range(5):
            msg = b"ping %d" % i
            start = time.monotonic()
            sock.sendall(msg)
            got = recv_exactly(sock, len(msg))
            times.append(time.monotonic() - start)
            if got != msg:
                check(False, f"D={d} ms: echo of {msg!r} came back as {got!r}")
                return
        low, high = min(times) * 1000, max(times) * 1000
        check(low >= 2 * d and high < 2 * d + 200,
              f"D={d} ms: round trips {low:.1f}-{high:.1f} ms, at least 2 D and under 2 D + 200 ms")


def check_bulk(port, d, size):
    """`size` pseudo-random bytes out while the echo comes back; both ends' MD5 must match."""
    block = os.urandom(1 << 20)
    sent, got = hashlib.md5(), hashlib.md5()
    received = [0]
    sock, head, _ = open_tunnel(port)
    with sock:
        sock.settimeout(120)

        def send():
            left = size
            while left:
                piece = block[:min(left, len(block))]
                sock.sendall(piece)
                sent.update(piece)
                left -= len(piece)
            sock.shutdown(socket.SHUT_WR)

        start = time.monotonic()
        sender = threading.Thread(target=send)
        sender.start()
        try:
            while data := sock.recv(1 << 20):
                got.update(data)
                received[0] += len(data)
        except OSError as e:
            check(False, f"D={d} ms: bulk transfer broke off: {e}")
        sender.join()
        took = time.monotonic() - start
    check(received[0] == size and got.hexdigest() == sent.hexdigest(),
          f"D={d} ms: {size / 1e6:g} MB echoed through, {received[0]} bytes back, MD5 "
          f"{'matches' if got.hexdigest() == sent.hexdigest() else 'differs'}, end passed on ({took:.2f} s)")


def check_protocol(port, closed_port, cmd, d):
    sock, head, _ = open_tunnel(port, extra=b"sent with the head")
    with sock:
        got = recv_exactly(sock, len(b"sent with the head"))
        check(got == b"sent with the head", f"D={d} ms: bytes sent with the CONNECT head reach the server")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET http://bucket.s3.example/ HTTP/1.1\r\nHost: bucket.s3.example\r\n\r\n")
        head = answer(sock)
        check(head.startswith(b"HTTP/1.1 405 "), f"D={d} ms: GET answered 405 ({head[:40]!r})")
    proc, port = start_proxy(cmd, closed_port, d)
    try:
        sock, head, _ = open_tunnel(port)
        sock.close()
        check(head.startswith(b"HTTP/1.1 502 "), f"D={d} ms: unreachable upstream answered 502 ({head[:40]!r})")
    finally:
        proc.kill()
        proc.wait()


def check_in_flight_bound(cmd, flood_port, d):
    """A client that stops reading: the line holds what is in flight, not all the server sends."""
    proc, port = start_proxy(cmd, flood_port, d)
    try:
        sock, head, _ = open_tunnel(port)
        with sock:
            before = rss_mib(proc.pid)
            time.sleep(1)  # the server could send gigabytes meanwhile
            grew = rss_mib(proc.pid) - before
        check(grew < 40, f"D={d} ms: a client that stops reading: the line grew by {grew:.1f} MiB, under 40 MiB")
    finally:
        proc.kill()
        proc.wait()


def check_rate(cmd, source_port, d, rate):
    """What the server sends at once arrives at the line's rate, with no burst at the start."""
    proc, port = start_proxy(cmd, source_port, d, rate)
    try:
        sock, head, _ = open_tunnel(port)
        with sock:
            sock.settimeout(60)
            received, first, got = 0, None, hashlib.md5()
            while data := sock.recv(1 << 20):
                first = first or time.monotonic()
                received += len(data)
                got.update(data)
            took = time.monotonic() - first if first else 0
        # The first piece is there at once; the rest follows at the rate.
        measured = (received - PACE) / took if took > 0 else float("inf")
        intact = got.digest() == hashlib.md5(RATE_CHECK_DATA).digest()
        check(intact and 0.9 <= measured / rate <= 1.1,
              f"D={d} ms: {received / 1e6:g} MB sent at once arrived {'intact' if intact else 'damaged'} at "
              f"{measured / 1e6:.1f} MB/s, within 10 % of --rate {rate / 1e6:g} MB/s")
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--delay-ms", type=float, nargs="+", default=[0, 20])
    ap.add_argument("--size-mb", type=float, default=100)
    ap.add_argument("--rate", type=float, default=40e6, help="bytes per second for the rate check (0: skip it)")
    ap.add_argument("--python", action="store_true", help="check tunnel.py instead")
    ap.add_argument("--binary", help="check this build of delay_line.c instead of compiling one")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvath-delay-line-") as work:
        if args.python:
            cmd = ["/usr/bin/python3", str(B.HERE / "tunnel.py")]
        elif args.binary:
            cmd = [str(Path(args.binary).resolve())]
        else:
            binary = link.build_delay_line(work)
            if binary is None:
                sys.exit("check_delay_line: no C compiler (cc) found")
            cmd = [str(binary)]
        echo_listener, upstream = server(echo)
        flood_listener, flood_port = server(flood)
        source_listener, source_port = server(source)
        closed_port = B.free_port()  # nothing listens there
        try:
            for d in args.delay_ms:
                proc, port = start_proxy(cmd, upstream, d)
                try:
                    check_round_trips(port, d)
                    check_bulk(port, d, int(args.size_mb * 1e6))
                    check_protocol(port, closed_port, cmd, d)
                finally:
                    proc.kill()
                    proc.wait()
                check_in_flight_bound(cmd, flood_port, d)
                if args.rate:
                    check_rate(cmd, source_port, d, args.rate)
        finally:
            echo_listener.close()
            flood_listener.close()
            source_listener.close()
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
