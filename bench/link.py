#!/usr/bin/python3
"""Benchmarks corvath-download over a simulated link against single-stream pipelines.

The store of bench.py (nginx, HTTPS, the 256 MiB library of real shared libraries and its .gz)
sits behind a delay line: every byte crosses it RTT/2 late each way, and each connection is a
link of --rate bytes per second, as one S3 stream is capped, from its first byte on. (nginx's own
limit_rate lets the first second's worth of every response through at once, so it would leave
ranges and the start of every stream uncapped.) The delay line is delay_line.c, compiled with
`cc` into the work directory on every run: a CONNECT proxy in C that behaves as tunnel.py
--delay-ms --rate but costs little CPU, so the client being measured, not the emulation, sets
the pace on a small machine. Without a C compiler tunnel.py's Python delay line stands in (with
a note).
For each RTT it times the tool's fresh .gz and raw copies, the single-stream pipelines
`curl | tee >(md5sum) | gunzip` and `curl -o && md5sum`, and the bound: the same objects as
parallel `curl -r` ranges, then digested (and decompressed). Nothing leaves the loopback
interface; every server started here is stopped on the way out.

A last row runs at RTT 0 without a cap worth the name (--uncapped-rate, 4 GB/s per connection):
there one stream is as fast as the client can take it, and parallel ranges must not cost time.

    link.py --tool build-bench/corvath-download [--rtt 0 20 40 80] [--runs 3] [--out FILE]
"""

import argparse
import datetime
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import bench as B

CONNECTIONS = 8


HEADERS_MORE = B.HEADERS_MORE


def one_server():
    """Whether LinkStore is one nginx server (with headers-more) rather than a front and a store."""
    return B.conditional_ranges()


def store_shape():
    """How LinkStore serves, for the table's heading."""
    if one_server():
        return "one nginx server that checks If-Match, then clears it (headers-more)"
    return "an nginx front that strips If-Match on its way to the store"


class LinkStore(B.Store):
    """bench.py's store, serving ranges (each connection is capped by the link in front of it:
    see put_behind_link).

    nginx checks If-Match against its own ETag before add_header sets the store's MD5 one, so
    every conditional request would fail. With the headers-more module the store checks If-Match
    against the MD5 ETag itself (412 for another) and then clears it (see bench.Store): one nginx
    server. Without it, an nginx front strips If-Match on its way to the store (the condition is
    then not checked): one more hop over loopback, whose CPU the client being measured then
    shares (a note says so)."""

    def nginx_conf(self, port):
        listen = f"listen 127.0.0.1:{port} ssl;"
        if one_server():
            return super().nginx_conf(port)
        inner = B.free_port()
        conf = super().nginx_conf(inner).replace(f"listen 127.0.0.1:{inner} ssl;", f"listen 127.0.0.1:{inner};")
        front = f"""
  server {{
    {listen}
    server_name {B.HOST};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {self.work}/tls/server.pem;
    ssl_certificate_key {self.work}/tls/server.key;
    location / {{
      proxy_pass http://127.0.0.1:{inner};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header If-Match "";
      proxy_max_temp_file_size 0;
    }}
  }}
}}
"""
        return conf[:conf.rstrip().rfind("}")] + front


def build_delay_line(work):
    """Compiles delay_line.c into `work`; None without a C compiler."""
    cc = shutil.which("cc")
    if cc is None:
        return None
    binary = Path(work) / "delay_line"
    subprocess.run([cc, "-O2", "-pthread", "-o", str(binary), str(B.HERE / "delay_line.c")], check=True)
    return binary


def put_behind_link(store, delay_line, rtt, rate):
    """Puts `store` behind a link of `rtt` ms round trip and `rate` bytes a second per connection:
    the C delay line `delay_line`, or tunnel.py's when that is None."""
    store.tunnel_args = ["--delay-ms", str(rtt / 2), "--rate", str(rate)]
    if delay_line:
        store.tunnel_cmd = [str(delay_line)]


def parallel_ranges(curl, url, size, parts_dir, out, finish):
    """8 `curl -r` ranges at once into part files, then `finish` over their concatenation."""
    share = size // CONNECTIONS
    cmds = []
    parts = []
    for i in range(CONNECTIONS):
        last = size - 1 if i == CONNECTIONS - 1 else (i + 1) * share - 1
        part = shlex.quote(str(parts_dir / f"part{i}"))
        parts.append(part)
        cmds.append(f"{curl} -r {i * share}-{last} -o {part} {shlex.quote(url)} &")
    return " ".join(cmds) + f" wait && cat {' '.join(parts)} | {finish}"


def link_name(rtt, rate, capped_rate):
    """The RTT column of a row: "40 ms", or "0 ms, no cap" for a link at another rate."""
    return f"{rtt} ms" if rate == capped_rate else f"{rtt} ms, no cap"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--rtt", type=int, nargs="+", default=[0, 20, 40, 80], help="round-trip times, ms")
    ap.add_argument("--rate", type=int, default=40_000_000, help="cap per connection, bytes/s")
    ap.add_argument("--uncapped-rate", type=int, default=4_000_000_000,
                    help="cap per connection of the last row, at RTT 0, bytes/s (0: no such row)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--work", help="work directory, kept and reused (default: a new one, removed)")
    ap.add_argument("--out", help="also write the table to this file")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="corvath-link-", dir="/var/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    base = B.artifact_base(args.tool)
    rows = []
    load = [os.getloadavg()[0]]
    try:
        delay_line = build_delay_line(work)
        if delay_line is None:
            print("link.py: no C compiler (cc) found: the delay line is tunnel.py's, in Python", file=sys.stderr)
        if not one_server():
            print(f"link.py: no {HEADERS_MORE} (Debian's libnginx-mod-http-headers-more-filter): the store "
                  "is an nginx front and the store behind it", file=sys.stderr)
        links = [(rtt, args.rate) for rtt in args.rtt]
        if args.uncapped_rate:
            links.append((0, args.uncapped_rate))
        for rtt, rate in links:
            store = LinkStore(work, (base + ".so", base + ".h"))
            put_behind_link(store, delay_line, rtt, rate)
            store.build()
            store.make_certs()
            try:
                store.start()
                bench = B.Bench(args, store, work)
                d = work / "dest"
                out = d / store.lib
                o = shlex.quote(str(out))
                parts = work / "parts"
                clean = (f"rm -rf {shlex.quote(str(d))} {shlex.quote(str(parts))} && "
                         f"mkdir -p {shlex.quote(str(d))} {shlex.quote(str(parts))}")
                check = bench.expect_file(out, store.digest["256m"])
                md5_out = shlex.quote(str(work / "peer.md5"))
                gz_url = store.url("gz", store.lib + ".gz")
                raw_url = store.url("raw", store.lib)
                link = link_name(rtt, rate, args.rate)
                case = f"RTT {link}"
                r = bench.measure(case + ", gzip copy", [
                    ("tool", "corvath-download", bench.tool_cmd("gz", d), check),
                    ("pipe", "curl | tee >(md5sum) | gunzip",
                     f"{bench.curl} {shlex.quote(gz_url)} | tee >(md5sum > {md5_out}) | gunzip > {o}", check),
                    ("bound", f"{CONNECTIONS} × curl -r, then md5sum + gunzip",
                     parallel_ranges(bench.curl, gz_url, store.sizes["256m.gz"], parts, o,
                                     f"tee >(md5sum > {md5_out}) | gunzip > {o}"), check),
                ], args.runs, clean)
                rows.append((link, "gzip copy", r))
                r = bench.measure(case + ", raw copy", [
                    ("tool", "corvath-download", bench.tool_cmd("raw", d), check),
                    ("pipe", "curl -o && md5sum", f"{bench.curl} -o {o} {shlex.quote(raw_url)} && md5sum {o}", check),
                    ("bound", f"{CONNECTIONS} × curl -r, then md5sum",
                     parallel_ranges(bench.curl, raw_url, store.sizes["256m"], parts, o, f"tee {o} | md5sum"),
                     check),
                ], args.runs, clean)
                rows.append((link, "raw copy", r))
            finally:
                store.stop()
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    load.append(os.getloadavg()[0])

    behind = "delay_line.c (C)" if delay_line else "tunnel.py (Python)"
    lines = [f"Simulated link, measured {datetime.date.today()} on {os.cpu_count()} cores: bench.py's store "
             f"({store_shape()}) behind {behind} --delay-ms RTT/2 --rate {args.rate}: each connection a link of "
             f"{args.rate / 1e6:g} MB/s from its first byte on (\"no cap\": --rate {args.uncapped_rate}); "
             f"256 MiB library of real shared libraries, .gz by gzip -6. Wall: median of {args.runs} runs after "
             f"a warm-up; peak RSS: one run. 1-minute load average {load[0]:.2f} before, {load[1]:.2f} after.",
             "",
             "| RTT | copy | command | wall | peak RSS | peer ÷ corvath (wall) |",
             "|---:|---|---|---:|---:|---:|"]
    for link, copy, r in rows:
        tool = r["tool"]["median"]
        for key in ("tool", "pipe", "bound"):
            e = r[key]
            ratio = "" if key == "tool" else f"{e['median'] / tool:.2f}"
            lines.append(f"| {link} | {copy} | {B.code_cell(e['name'])} | {B.fmt_time(e['median'])} | "
                         f"{e['rss_kib'] / 1024:.1f} MiB | {ratio} |")
    B.emit_table(lines, args.out)


if __name__ == "__main__":
    main()
