#!/usr/bin/python3
"""Peak RSS of corvath-download with the system trust store and parallel ranges on.

bench.py and link.py hand the clients a one-certificate CA file (SSL_CERT_FILE), which hides
what loading the system's trust store costs. Here the tool runs as a user's build runs it: no
CA variable set, so libcurl's built-in trust store (/etc/ssl/certs) is used. The benchmark's CA
is added to a copy of that directory (to the bundle and as a hash link), and each run sees the
copy bind-mounted over /etc/ssl/certs in a mount namespace of its own (unshare -m), so the
machine's trust store is never changed. Needs root and unshare(1).

The store is link.py's (nginx serving byte ranges, each connection a link of --rate bytes a
second), without delay. For the .gz and raw copies of the 256 MiB and the 1 GiB library, with
the default 8 connections, it reports the largest peak RSS of --runs runs (/usr/bin/time's
maximum resident set size) and whether it stays flat between the two sizes.

    footprint.py --tool build-bench/corvath-download [--runs 3] [--out FILE]
"""

import argparse
import datetime
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import bench as B
import link as L

SYSTEM_CERTS = Path("/etc/ssl/certs")
LIMIT_KIB = 14 * 1024


def trust_store_copy(work, ca):
    """/etc/ssl/certs with the benchmark's CA added, as update-ca-certificates would add it."""
    copy = Path(work) / "system-certs"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(SYSTEM_CERTS, copy, symlinks=True)
    pem = Path(ca).read_text()
    with open(copy / "ca-certificates.crt", "a") as bundle:
        bundle.write(pem)
    (copy / "corvath-bench-ca.pem").write_text(pem)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)], check=True,
                            capture_output=True, text=True).stdout.strip()
    os.symlink("corvath-bench-ca.pem", copy / f"{digest}.0")
    return copy


def peak_kib(tool, certs, env, dest):
    shutil.rmtree(dest, ignore_errors=True)
    dest.mkdir(parents=True)
    script = (f"mount --bind {shlex.quote(str(certs))} {SYSTEM_CERTS} && "
              f"exec /usr/bin/time -f 'PEAK %M' {shlex.quote(tool)} -dest {shlex.quote(str(dest))} -header=false")
    proc = subprocess.run(["unshare", "-m", "sh", "-c", script], env=env, capture_output=True, text=True)
    lines = [line for line in proc.stderr.splitlines() if line.startswith("PEAK ")]
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"run failed ({proc.returncode}):\n{proc.stderr}")
    return int(lines[-1].split()[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--rate", type=int, default=40_000_000, help="cap per connection, bytes/s")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", help="work directory, kept and reused (default: a new one, removed)")
    ap.add_argument("--out", help="also write the table to this file")
    args = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        sys.exit("footprint.py: needs root and unshare(1), to show the tool a trust store with the benchmark's CA")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    tool = str(Path(args.tool).resolve())
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="corvath-footprint-", dir="/var/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    base = B.artifact_base(tool)
    rows = []
    try:
        store = L.LinkStore(work, (base + ".so", base + ".h"))
        L.put_behind_link(store, L.build_delay_line(work), 0, args.rate)
        store.build()
        store.make_certs()
        certs = trust_store_copy(work, store.ca)
        try:
            store.start()
            env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": str(work), "LANG": "C.UTF-8",
                   "HTTPS_PROXY": store.proxy}
            for copy, folders in (("gzip copy", ("gz", "gz-1g")), ("raw copy", ("raw", "raw-1g"))):
                peaks = []
                for folder in folders:
                    run_env = dict(env, INT_LIBRARY_PATH=store.folder(folder))
                    B.log(f"footprint: {copy}, {folder}")
                    peaks.append(max(peak_kib(tool, certs, run_env, work / "dest") for _ in range(args.runs)))
                rows.append((copy, peaks))
        finally:
            store.stop()
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    lines = [f"Peak RSS with the system trust store, measured {datetime.date.today()}: no CA variable set, "
             f"/etc/ssl/certs plus the benchmark's CA; {B.cpu_model()}; parallel ranges on (8 connections), "
             f"each capped at {args.rate / 1e6:g} MB/s; largest of {args.runs} runs.",
             "",
             "| copy | 256 MiB | 1 GiB | flat (≤ 1 MiB apart) and < 14 MiB |",
             "|---|---:|---:|---|"]
    for copy, (small, large) in rows:
        met = abs(large - small) <= 1024 and max(small, large) < LIMIT_KIB
        lines.append(f"| {copy} | {small / 1024:.1f} MiB | {large / 1024:.1f} MiB | {'met' if met else 'missed'} |")
    B.emit_table(lines, args.out)


if __name__ == "__main__":
    main()
