"""Large artifacts as parallel ranges, driven through the real binary and the fake store.

The store serves byte ranges (and says so in Accept-Ranges); the fake store is also the proxy
in the way. Checked: the installed bytes and sidecar, the requests made, CORVATH_CONNECTIONS and
the descriptor limit, weak and missing ETags, an object replaced after its HEAD, a HEAD claiming
an enormous length, that an interrupted ranged run leaves neither its temporary file nor its
spool behind, and that a killed one leaves no spool and is repaired by the next run.
"""

import gzip
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import time
import unittest

from tooltest import (BUCKET, HDR, LIB, REGION, WINDOWS, Run, StoreTest, exit_status, interrupted_status,
                      md5_hex, native_path, release_routes, tool_binary)
from store_tools import file_route  # noqa: E402

SIZE = (9 << 20) + 5


def library_bytes(seed):
    rng = random.Random(seed)
    block = rng.randbytes(1 << 16)
    return block * (SIZE // 2 // len(block)) + rng.randbytes(SIZE - SIZE // 2 // len(block) * len(block))


# A test build's setting: every connection at once. On loopback the download would measure one
# connection as fast as the pipeline and fetch the object in one request; these cases are about
# the parts.
ALL_AT_ONCE = {"CORVATH_TEST_RANGE_PROBE_MS": "0"}


class RangedTest(StoreTest):
    def run_tool(self, *args, env=None, **kwargs):
        return super().run_tool(*args, env={**ALL_AT_ONCE, **(env or {})}, **kwargs)

    def serve(self, data, gz=True, etag="md5", **extra):
        """The release with a large library, ranges offered and served."""
        routes = release_routes(BUCKET, REGION, "v1.2.0", {HDR: b"#pragma once\n"}, gz=gz)
        objects = {LIB: data}
        if gz:
            objects[LIB + ".gz"] = gzip.compress(data, compresslevel=1, mtime=0)
        for name, body in objects.items():
            path = self.store.path(name)
            path.write_bytes(body)
            route = file_route(path, etag=etag, headers=[["Accept-Ranges", "bytes"]], ranges=True)
            route.update(extra)
            routes[self.key(name)] = route
        self.store.set_routes(routes)
        self.routes = routes
        return objects

    def serve_also(self, key, **changes):
        """Adds a route at `key` (e.g. "HEAD <key of an object>"): the object's route with `changes`."""
        route = dict(self.routes[key.split(" ", 1)[1]])
        route.update(changes)
        self.routes[key] = route
        self.store.set_routes(self.routes)

    def ranged_gets(self):
        return [r for r in self.requests("GET") if "Range" in r["headers"]]

    def test_pin_is_checked_on_the_ranged_way(self):
        # The follower digests a raw copy's ranges in order, the decoder's output a .gz copy's:
        # replaced bytes are refused before the rename, the released ones installed.
        data, other = library_bytes(1), library_bytes(2)
        pin = self.tmp / "pin.json"
        entry = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        pin.write_text(json.dumps({"artifacts": {LIB: entry}, "version": "v1.2.0"}))
        env = {"CORVATH_TEST_PAUSE_UNIT_MS": "1"}
        for gz, etag in ((True, "md5"), (False, "md5"), (False, "multipart")):
            with self.subTest(gz=gz, etag=etag):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.store.clear_requests()
                self.serve(other, gz=gz, etag=etag)
                run = self.run_tool("-pin", str(pin), "-header=false", "-dest", str(self.dest), env=env)
                self.assertEqual(run.rc, 1, run)
                self.assertIn(f"download attempt failed: {LIB}: SHA-256 {hashlib.sha256(other).hexdigest()} "
                              f"does not match the pin {entry['sha256']}", run.lines)
                self.assertTrue(self.ranged_gets())
                self.assertFalse((self.dest / LIB).exists())
                self.assertNoLeftovers()
                self.serve(data, gz=gz, etag=etag)
                run = self.run_tool("-pin", str(pin), "-header=false", "-dest", str(self.dest), env=env)
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, data)

    def test_gzip_and_raw_copies_come_as_ranges_and_install_whole(self):
        data = library_bytes(1)
        for gz in (True, False):
            with self.subTest(gz=gz):
                self.store.clear_requests()
                objects = self.serve(data, gz=gz)
                served = objects[LIB + ".gz"] if gz else objects[LIB]
                run = self.run_tool("-version", "1.2.0", "-dest", str(self.dest))
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, data)
                self.assertEqual((self.dest / (LIB + ".etag")).read_text(), md5_hex(served))
                self.assertNoLeftovers()
                ranged = self.ranged_gets()
                self.assertEqual(len(ranged), 8, run)
                self.assertTrue(all(r["headers"]["If-Match"] == f'"{md5_hex(served)}"' for r in ranged))
                # The small header comes in one stream.
                self.assertEqual([r["path"].rsplit("/", 1)[1] for r in self.requests("GET") if "Range" not in r["headers"]],
                                 [HDR + ".gz" if gz else HDR])
                for name in (LIB, HDR):
                    (self.dest / name).unlink()

    def test_connections_setting(self):
        data = library_bytes(2)
        cases = [("1", 0, None), ("3", 3, None), ("many", 8, 'ignoring CORVATH_CONNECTIONS="many"')]
        for value, ranges, warning in cases:
            with self.subTest(value=value):
                self.store.clear_requests()
                self.serve(data)
                run = self.run_tool("-version", "1.2.0", "-dest", str(self.dest), "-header=false",
                                    env={"CORVATH_CONNECTIONS": value})
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, data)
                self.assertEqual(len(self.ranged_gets()), ranges, run)
                self.assertEqual(any(warning in line for line in run.lines) if warning else
                                 any("CORVATH_CONNECTIONS" in line for line in run.lines), bool(warning), run)
                (self.dest / LIB).unlink()

    def run_limited(self, limit, value, env=None):
        """A run with the resource limit `limit` set to `value`."""
        def preexec():
            resource.setrlimit(limit, (value, value))
        with open(self.tmp / "out", "w+b") as out, open(self.tmp / "err", "w+b") as err:
            proc = subprocess.Popen(self.tool_command("-version", "1.2.0", "-dest", str(self.dest), "-header=false"),
                                    env=self.env(**self.store.env(), **ALL_AT_ONCE, **(env or {})), cwd=self.tmp,
                                    preexec_fn=preexec, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            proc.wait(timeout=120)
            out.seek(0)
            err.seek(0)
            done = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
        return Run(done)

    def test_weak_or_missing_etag_takes_one_stream_as_a_single_get_would(self):
        data = library_bytes(5)
        for name, etag in (("weak", lambda md5: f'W/"{md5}"'), ("missing", None)):
            for gz in (True, False):
                with self.subTest(etag=name, gz=gz):
                    results = []
                    for connections in ("8", "1"):
                        shutil.rmtree(self.dest, ignore_errors=True)
                        self.store.clear_requests()
                        self.serve(data, gz=gz, etag=etag)
                        run = self.run_tool("-version", "1.2.0", "-dest", str(self.dest), "-header=false",
                                            env={"CORVATH_CONNECTIONS": connections})
                        self.assertEqual(run.rc, 0, run)
                        self.assertInstalled(LIB, data)
                        self.assertEqual(self.ranged_gets(), [], run)
                        self.assertFalse([r for r in self.requests("GET") if "If-Match" in r["headers"]])
                        sidecar = self.dest / (LIB + ".etag")
                        lines = [re.sub(r"\.part-\d+", ".part-N", line) for line in run.lines]
                        results.append((lines, sidecar.read_text() if sidecar.exists() else None))
                    self.assertEqual(results[0], results[1])

    def test_object_replaced_after_its_head_is_learned_again(self):
        old, new = library_bytes(6), library_bytes(7)
        cases = [
            # The server refuses the ranges' condition; the next attempt's HEAD describes the new
            # object, which then comes as ranges.
            ("412", {}, {}),
            # ... or ignores the condition and sends the new object's ETag.
            ("other ETag", {"ignore_if_match": True}, {}),
            # The next attempt's HEAD fails: that attempt takes one stream.
            ("HEAD fails", {}, {"status": 503}),
        ]
        for case, extra, second_head in cases:
            for gz in (True, False):
                with self.subTest(case, gz=gz):
                    shutil.rmtree(self.dest, ignore_errors=True)
                    self.store.clear_requests()
                    objects = self.serve(new, gz=gz, **extra)
                    name = LIB + ".gz" if gz else LIB
                    stale = gzip.compress(old, compresslevel=1, mtime=0) if gz else old
                    # The HEAD that chooses the copy still describes the old object.
                    self.serve_also("HEAD " + self.key(name), responses=[
                        {"headers": [["ETag", f'"{md5_hex(stale)}"'], ["Accept-Ranges", "bytes"]]}, second_head, {}])
                    run = self.run_tool("-version", "1.2.0", "-dest", str(self.dest), "-header=false")
                    self.assertEqual(run.rc, 0, run)
                    self.assertInstalled(LIB, new)
                    self.assertEqual((self.dest / (LIB + ".etag")).read_text(), md5_hex(objects[name]))
                    self.assertNoLeftovers()
                    self.assertEqual(sum("download attempt failed" in line for line in run.lines), 1, run)
                    heads = [r for r in self.requests("HEAD") if r["path"].endswith("/" + name)]
                    self.assertEqual(len(heads), 2, run)
                    if second_head:
                        self.assertEqual(len([r for r in self.requests("GET") if "Range" not in r["headers"]]), 1)
                    else:
                        # The second attempt is ranged again, on condition of the new ETag.
                        self.assertIn(f'"{md5_hex(objects[name])}"',
                                      {r["headers"].get("If-Match") for r in self.ranged_gets()})

    @unittest.skipIf(WINDOWS, "Windows has no descriptor limit like RLIMIT_NOFILE, and Wine needs its own descriptors")
    def test_connections_fit_the_descriptor_limit(self):
        data = library_bytes(8)
        self.serve(data, gz=False)
        run = self.run_limited(resource.RLIMIT_NOFILE, 64, env={"CORVATH_CONNECTIONS": "64"})
        self.assertEqual(run.rc, 0, run)
        self.assertInstalled(LIB, data)
        self.assertFalse([line for line in run.lines if "attempt failed" in line], run)
        ranged = self.ranged_gets()
        self.assertGreaterEqual(len(ranged), 2, run)
        self.assertLess(len({r["conn"] for r in ranged}), 48)

    def test_claimed_length_does_not_size_memory(self):
        with open(tool_binary(), "rb") as f:
            binary = f.read()
        if b"__asan_init" in binary or b"__tsan_init" in binary:
            self.skipTest("a sanitizer reserves more address space than the limit of this test")
        if os.environ.get("CORVATH_BIN_EMULATOR"):
            self.skipTest("an emulator reserves the guest's whole address space, more than the limit of this test")
        # A HEAD offering ranges of 256 TiB: the ranges say otherwise and every attempt fails,
        # within an address space far smaller than a plan of all its parts would take.
        data = library_bytes(9)
        self.serve(data, gz=False)
        self.serve_also("HEAD " + self.key(LIB), content_length=1 << 48)
        run = self.run_limited(resource.RLIMIT_AS, 1 << 30)
        self.assertEqual(run.rc, 1, run)
        self.assertIn("changed during the download", run.lines[-1])
        self.assertFalse((self.dest / LIB).exists())
        self.assertNoLeftovers()

    def signal_mid_ranges(self, data, gz, sig, *args):
        """Starts a run against a slow store and sends `sig` while ranges arrive; its exit status."""
        self.store.clear_requests()
        self.serve(data, gz=gz, body_rate=400_000)
        self.dest.mkdir(exist_ok=True)
        proc = subprocess.Popen(self.tool_command("-version", "1.2.0", "-dest", str(self.dest), *args),
                                env=self.env(**self.store.env()), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not any(".part-" in p.name for p in self.dest.iterdir()) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(1.0)  # ranges arrive into the file (or the spool)
            self.assertIsNone(proc.poll())
            self.assertGreater(len(self.ranged_gets()), 0)
            proc.send_signal(sig)
            proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        return exit_status(proc.returncode)

    def test_interrupted_ranged_run_leaves_nothing_behind(self):
        data = library_bytes(3)
        for gz in (True, False):
            with self.subTest(gz=gz):
                self.assertEqual(self.signal_mid_ranges(data, gz, signal.SIGINT), interrupted_status(signal.SIGINT))
                self.assertEqual(sorted(p.name for p in self.dest.iterdir()), [])

    def test_killed_ranged_run_leaves_no_spool_and_the_next_run_repairs(self):
        data = library_bytes(4)
        lock = self.dest / (LIB + ".lock")
        for gz in (True, False):
            with self.subTest(gz=gz):
                self.assertEqual(self.signal_mid_ranges(data, gz, signal.SIGKILL, "-header=false"), -signal.SIGKILL)
                # A killed run leaves its lock and its temporary file; the spool never had a name.
                # Windows has no unnamed files: there the spool goes with the killed process's last
                # handle, which Wine's server closes only after the process is gone.
                deadline = time.monotonic() + 10
                while WINDOWS and time.monotonic() < deadline and \
                        any(p.name.startswith(".corvath-unnamed-") for p in self.dest.iterdir()):
                    time.sleep(0.05)
                names = sorted(p.name for p in self.dest.iterdir())
                parts = [name for name in names if name.startswith(f".{LIB}.part-")]
                self.assertEqual(len(parts), 1, names)
                self.assertEqual(sorted(set(names) - set(parts)), [lock.name])

                stale = time.time() - 901
                os.utime(lock, (stale, stale))
                objects = self.serve(data, gz=gz)
                run = self.run_tool("-version", "1.2.0", "-dest", str(self.dest), "-header=false")
                self.assertEqual(run.rc, 0, run)
                self.assertIn(f"reclaiming stale lock {native_path(lock)}", run.lines)
                self.assertInstalled(LIB, data)
                served = objects[LIB + ".gz"] if gz else objects[LIB]
                self.assertEqual((self.dest / (LIB + ".etag")).read_text(), md5_hex(served))
                shutil.rmtree(self.dest)


if __name__ == "__main__":
    unittest.main()
