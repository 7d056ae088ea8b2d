"""Many processes installing into one directory at once while the store's release changes.

Each round starts PROCESSES runs together. Between rounds the release is replaced (other bytes,
with or without .gz copies, other ETag forms); in some rounds it is replaced while the runs are
still waiting for each other. Every round must end with whole artifacts of a served version,
sidecars that name the installed copy, and nothing else left in the directory.
"""

import os
import random
import subprocess
import time
import unittest
from types import SimpleNamespace

from tooltest import (HDR, LIB, Run, StoreTest, gzip_bytes, md5_hex, object_route, tool_binary)

PROCESSES = 8

# name, gz copies (0: none, n: n gzip members), ETag form, what happens during the round
ROUNDS = [
    ("fresh", 1, "md5", None),
    ("new bytes", 1, "md5", None),
    ("raw only", 0, "md5", None),
    ("gz back, three members", 3, "md5", None),
    ("multipart etags", 1, "multipart", None),
    ("raw multipart", 0, "multipart", None),
    ("changed mid-round", 1, "md5", "change"),
    ("stale locks at the start", 1, "md5", "stale"),
    ("gz dropped mid-round", 1, "md5", "drop-gz"),
    ("slow body, changed mid-round", 1, "md5", "slow-change"),
    ("same bytes again", 1, "md5", "same"),
    ("stale locks, raw only", 0, "md5", "stale"),
    ("changed mid-round, raw", 0, "md5", "change"),
    ("last", 2, "md5", None),
]


def make_release(rng, label):
    """Library and header bytes: part compressible, part random, of varying size."""
    block = rng.randbytes(4096)
    lib = block * rng.randint(20, 120) + rng.randbytes(rng.randint(50_000, 400_000)) + label.encode()
    hdr = b"#pragma once\n/* " + label.encode() + b" */\n" + rng.randbytes(rng.randint(10, 3000)).hex().encode()
    return {LIB: lib, HDR: hdr}


def etag_of(stored, form):
    digest = md5_hex(stored)
    return digest if form == "md5" else digest + "-2"


class Release:
    """One served version: its routes and the (bytes, sidecar) pairs that may end up installed."""

    def __init__(self, key, files, gz, form):
        self.files = files
        self.routes = {}
        self.installs = {}
        for name, data in files.items():
            raw = object_route(data, etag=f'"{etag_of(data, form)}"')
            self.routes[key(name)] = raw
            if gz:
                blob = gzip_bytes(data, gz)
                self.routes[key(name) + ".gz"] = object_route(blob, etag=f'"{etag_of(blob, form)}"')
                self.installs[name] = (data, etag_of(blob, form))
            else:
                self.installs[name] = (data, etag_of(data, form))

    def throttled(self, rate):
        return {k: dict(v, body_rate=rate) for k, v in self.routes.items()}


class ConcurrentInstalls(StoreTest):
    def start_runs(self, count):
        env = self.env(**self.store.env())
        args = [tool_binary(), "-dest", str(self.dest), "-version", "1.2.0"]
        return [subprocess.Popen(args, env=env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(count)]

    def finish(self, procs):
        runs = []
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=180)
            except subprocess.TimeoutExpired:
                for p in procs:
                    p.kill()
                    p.wait()
                raise
            runs.append(Run(SimpleNamespace(returncode=proc.returncode, stdout=out, stderr=err)))
        return runs

    def installed(self, name):
        data = (self.dest / name).read_bytes()
        sidecar = (self.dest / (name + ".etag")).read_text(encoding="utf-8")
        return data, sidecar

    def wait_for_install(self, name, data, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if (self.dest / name).read_bytes() == data:
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.fail(f"{name} was not installed within {timeout} s")

    def assertCleanDirectory(self):
        names = sorted(p.name for p in self.dest.iterdir())
        self.assertEqual(names, sorted([LIB, HDR, LIB + ".etag", HDR + ".etag"]))
        for name in (LIB, HDR):
            self.assertEqual((self.dest / name).stat().st_mode & 0o777, 0o644)

    def test_rounds_of_concurrent_runs_end_whole_and_consistent(self):
        rng = random.Random(20240611)
        key = self.key
        previous = None
        for number, (label, gz, form, during) in enumerate(ROUNDS):
            with self.subTest(round=number, label=label):
                files = previous.files if during == "same" else make_release(rng, f"round {number}")
                release = Release(key, files, gz, form)
                served = [release]
                self.store.clear_requests()
                if during == "stale":
                    self.dest.mkdir(exist_ok=True)
                    old = time.time() - 901
                    for name in (LIB, HDR):
                        lock = self.dest / (name + ".lock")
                        lock.write_bytes(b"")
                        os.utime(lock, (old, old))
                self.store.set_routes(release.throttled(2_000_000) if during == "slow-change" else release.routes)

                procs = self.start_runs(PROCESSES)
                if during in ("change", "drop-gz", "slow-change"):
                    # Replace the release once the first process has installed the library,
                    # while the others still wait for its lock.
                    if during != "slow-change":
                        self.wait_for_install(LIB, files[LIB])
                    else:
                        time.sleep(0.3)
                    changed = Release(key, make_release(rng, f"round {number}, second"),
                                      0 if during == "drop-gz" else gz, form)
                    self.store.set_routes(changed.routes)
                    served.append(changed)
                runs = self.finish(procs)

                for run in runs:
                    self.assertEqual(run.rc, 0, run)
                    self.assertEqual(run.out, "")
                    for line in run.lines:
                        self.assertFalse(line.startswith("warning: "), run)
                        if line.startswith("download attempt failed: "):
                            # Only a .gz copy removed between a run's HEAD and its GET may fail.
                            self.assertEqual(during, "drop-gz", run)
                            self.assertRegex(line, r"^download attempt failed: HTTP 404: https://.*\.gz$")

                for name in (LIB, HDR):
                    got = self.installed(name)
                    self.assertIn(got, [r.installs[name] for r in served],
                                  f"{name}: {len(got[0])} bytes, sidecar {got[1]!r}")
                    saves = sum(run.lines.count(f"saved {self.dest / name}") for run in runs)
                    paths = (f"/release/v1.2.0/lib/{name}", f"/release/v1.2.0/lib/{name}.gz")
                    gets = [r for r in self.requests("GET") if r["path"] in paths]
                    if during in ("change", "drop-gz", "slow-change"):
                        self.assertIn(saves, (1, 2))
                    elif during == "same":
                        self.assertEqual((saves, gets), (0, []), "an unchanged release is not fetched again")
                    else:
                        # The lock lets exactly one run fetch; the others find it up to date.
                        self.assertEqual(saves, 1)
                        self.assertEqual(len(gets), 1, gets)
                        up_to_date = sum(run.lines.count(f"{name} is up-to-date") for run in runs)
                        self.assertEqual(up_to_date, PROCESSES - 1)
                    reclaims = [line for run in runs for line in run.lines
                                if line == f"reclaiming stale lock {self.dest / (name + '.lock')}"]
                    self.assertEqual(len(reclaims), 1 if during == "stale" else 0)
                self.assertCleanDirectory()

                if len(served) > 1:
                    # One more run brings a directory left at the first version up to the second.
                    run = self.finish(self.start_runs(1))[0]
                    self.assertEqual(run.rc, 0, run)
                    for name in (LIB, HDR):
                        self.assertEqual(self.installed(name), served[-1].installs[name])
                    self.assertCleanDirectory()
                previous = served[-1]


if __name__ == "__main__":
    unittest.main()
