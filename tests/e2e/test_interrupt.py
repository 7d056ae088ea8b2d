"""Runs killed with SIGKILL at every stage never leave a mixed or truncated artifact.

The store throttles the new artifact's body, so that a kill can land before the body, inside
it, at its end (close, verification, rename), just after the rename, during a retry pause,
while the body is stalled or while a stale lock is reclaimed. After each kill the artifacts
must be the old or the new file whole; then a repair run, after the abandoned lock has been
made stale, must bring everything in line.
"""

import gzip
import os
import random
import signal
import subprocess
import time
import unittest

from types import SimpleNamespace

from tooltest import HDR, LIB, Run, StoreTest, md5_hex, native_path
from store_tools import file_route  # noqa: E402  (on the path that tooltest sets)

SIZE = 2 << 20
BODY_SECONDS = 1.0
MODES = ["start", "body", "body-end", "renamed", "random", "retry-pause", "stall", "header", "reclaim"]
KILLS = 40


def make_bytes(rng, label):
    block = rng.randbytes(64 << 10)
    return block * (SIZE * 3 // 4 // len(block)) + rng.randbytes(SIZE // 4) + label.encode()


class Store:
    """The versions being served, written as files that the fake store streams."""

    def __init__(self, test):
        self.test = test
        self.files = {}      # name -> bytes currently published
        self.etags = {}      # name -> sidecar that an install of the published copy records
        self.routes = {}     # route key -> route (without throttling)
        self.paths = {}      # name -> files of the published copies

    def publish(self, name, data, gz, serial):
        for stale in self.paths.pop(name, []):
            stale.unlink()
        path = self.test.store.path(f"{serial}-{name}")
        path.write_bytes(data)
        self.paths[name] = [path]
        key = self.test.key(name)
        self.routes.pop(key + ".gz", None)
        self.routes[key] = file_route(path)
        self.etags[name] = md5_hex(data)
        if gz:
            blob = gzip.compress(data, compresslevel=1, mtime=0)
            gz_path = self.test.store.path(f"{serial}-{name}.gz")
            gz_path.write_bytes(blob)
            self.paths[name].append(gz_path)
            self.routes[key + ".gz"] = file_route(gz_path)
            self.etags[name] = md5_hex(blob)
        self.files[name] = data

    def serve(self, slow=None, fault=None):
        """Sets the routes. The copies of `slow` are throttled; `fault` "reset" breaks their
        first response a quarter into the body, "stall" stops their body halfway."""
        routes = {}
        for key, route in self.routes.items():
            route = dict(route)
            if slow is not None and key.rsplit("/", 1)[1] in (slow, slow + ".gz"):
                size = os.path.getsize(route["body_file"])
                route["body_rate"] = max(1, int(size / BODY_SECONDS))
                if fault == "reset":
                    route["responses"] = [{"reset_after": size // 4}, {}]
                elif fault == "stall":
                    route["stall_after"] = size // 2
            routes[key] = route
        self.test.store.set_routes(routes)


class Interruption(StoreTest):
    def start_run(self):
        env = self.env(**self.store.env())
        return subprocess.Popen(self.tool_command("-dest", self.dest, "-version", "1.2.0"), env=env,
                                cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run_to_end(self):
        proc = self.start_run()
        out, err = proc.communicate(timeout=120)
        return Run(SimpleNamespace(returncode=proc.returncode, stdout=out, stderr=err))

    def parts(self, name):
        return {p.name for p in self.dest.iterdir() if p.name.startswith(f".{name}.part-")} \
            if self.dest.exists() else set()

    def part_sizes(self, name, ignore):
        sizes = []
        for part in self.parts(name) - ignore:
            try:
                sizes.append((self.dest / part).stat().st_size)
            except FileNotFoundError:
                pass
        return sizes

    def inode(self, name):
        try:
            return (self.dest / name).stat().st_ino
        except FileNotFoundError:
            return None

    def wait_until(self, proc, condition, timeout=20):
        """Polls `condition` until it holds; False when the run ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            if proc.poll() is not None:
                return False
            time.sleep(0.002)
        self.fail("the kill point was never reached")

    def kill_at(self, proc, mode, target, size, rng):
        """Kills the run at the point that `mode` names; True when the kill hit a live run."""
        ignore = self.parts(target)
        old_inode = self.inode(target)
        if mode == "start":
            time.sleep(rng.uniform(0, 0.08))
        elif mode == "reclaim":
            time.sleep(rng.uniform(0.002, 0.04))  # around the reclaim of a stale lock
        elif mode in ("body", "header"):
            at = size * rng.uniform(0.05, 0.95)
            if not self.wait_until(proc, lambda: any(s >= at for s in self.part_sizes(target, ignore))):
                return False
        elif mode == "stall":
            # Wait until the temporary file has stopped growing for a while.
            seen = {"sizes": None, "since": time.monotonic()}

            def stalled():
                sizes = self.part_sizes(target, ignore)
                if sizes != seen["sizes"]:
                    seen["sizes"], seen["since"] = sizes, time.monotonic()
                return bool(sizes) and sizes[0] > 0 and time.monotonic() - seen["since"] > 0.5
            if not self.wait_until(proc, stalled):
                return False
        elif mode == "body-end":
            # The last bytes: then come the close, the verification and the rename.
            at = size - rng.randint(0, 32 << 10)
            if not self.wait_until(proc, lambda: any(s >= at for s in self.part_sizes(target, ignore))):
                return False
        elif mode == "renamed":
            if not self.wait_until(proc, lambda: self.inode(target) != old_inode):
                return False
        elif mode == "random":
            time.sleep(rng.uniform(0, BODY_SECONDS + 0.4))
        elif mode == "retry-pause":
            # The first attempt's temporary file appears, then goes when the attempt fails.
            if not self.wait_until(proc, lambda: self.part_sizes(target, ignore)):
                return False
            if not self.wait_until(proc, lambda: not self.part_sizes(target, ignore)):
                return False
            time.sleep(rng.uniform(0.1, 1.5))
        if proc.poll() is not None:
            return False
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        # The run may end between the poll and the signal: then the kill hit nothing.
        return proc.returncode == -signal.SIGKILL

    def test_kills_at_random_points_leave_old_or_new_whole_and_the_next_run_repairs(self):
        rng = random.Random(77)
        store = Store(self)
        store.publish(LIB, make_bytes(rng, "lib 0"), True, 0)
        store.publish(HDR, b"#pragma once\n/* header 0 */\n", True, 0)
        kills = finished = 0
        leftovers = set()
        for number in range(1, KILLS + 1):
            mode = MODES[number % len(MODES)] if number <= 2 * len(MODES) else rng.choice(MODES)
            target = HDR if mode == "header" else LIB
            gz = number % 3 != 0
            with self.subTest(iteration=number, mode=mode, gz=gz):
                for lock in self.dest.glob("*.lock"):
                    lock.unlink()  # left only by a failed iteration; keeps failures from cascading
                old = {name: self.current(name) for name in (LIB, HDR)}
                old_sidecar = {name: self.sidecar(name) for name in (LIB, HDR)}
                new = make_bytes(rng, f"{target} {number}")
                store.publish(target, new, gz, number)
                store.serve(target, {"retry-pause": "reset", "stall": "stall"}.get(mode))
                if mode == "reclaim":
                    self.dest.mkdir(exist_ok=True)
                    (self.dest / (LIB + ".lock")).write_bytes(b"")
                    stale = time.time() - 901
                    os.utime(self.dest / (LIB + ".lock"), (stale, stale))

                proc = self.start_run()
                try:
                    killed = self.kill_at(proc, mode, target, len(new), rng)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    proc.communicate()
                kills += killed
                finished += not killed
                if killed:
                    self.assertEqual(proc.returncode, -signal.SIGKILL)

                # Whatever the moment of the kill: the old file or the new one, whole.
                for name in (LIB, HDR):
                    now = self.current(name)
                    allowed = [old[name], store.files[name]]
                    self.assertTrue(now in allowed, f"{name} is neither version: "
                                    f"{None if now is None else len(now)} bytes")
                    # The sidecar is written after the rename, so it never names a copy that
                    # is not installed.
                    if self.sidecar(name) == store.etags[name] and old_sidecar[name] != store.etags[name]:
                        self.assertEqual(now, store.files[name])
                # A reclaim guard outlives a holder killed between the removal of the stale lock
                # and its own; like temporary files, it must then disturb no later run.
                guards = {p.name for p in self.dest.iterdir() if p.name.endswith(".reclaim")}
                if mode != "reclaim":
                    self.assertEqual(guards - leftovers, set())
                leftovers |= self.parts(LIB) | self.parts(HDR) | guards

                # The repair run: an abandoned lock is made stale first, as the lock rules require.
                store.serve()
                locks = [name for name in (LIB, HDR) if (self.dest / (name + ".lock")).exists()]
                stale = time.time() - 901
                for name in locks:
                    os.utime(self.dest / (name + ".lock"), (stale, stale))
                if not killed:
                    self.assertEqual(locks, [], "a run that ended released its locks")
                before = {name: (self.current(name), self.sidecar(name)) for name in (LIB, HDR)}
                run = self.run_to_end()
                self.assertEqual(run.rc, 0, run)
                for name in (LIB, HDR):
                    reclaim = f"reclaiming stale lock {native_path(self.dest / (name + '.lock'))}"
                    self.assertEqual(reclaim in run.lines, name in locks, run)
                    self.assertEqual(self.current(name), store.files[name])
                    self.assertEqual(self.sidecar(name), store.etags[name])
                    self.assertInstalled(name, store.files[name])
                    if before[name] == (store.files[name], store.etags[name]):
                        self.assertIn(f"{name} is up-to-date", run.lines, run)
                    else:
                        self.assertIn(f"saved {native_path(self.dest / name)}", run.lines, run)
                expected = {LIB, HDR, LIB + ".etag", HDR + ".etag"} | leftovers
                stray = [p.name for p in self.dest.iterdir() if p.name not in expected]
                self.assertEqual(stray, [], "only what killed runs left behind may stay")
        self.assertGreaterEqual(kills, KILLS * 3 // 4, f"{finished} runs ended before their kill")

    def current(self, name):
        try:
            return (self.dest / name).read_bytes()
        except FileNotFoundError:
            return None

    def sidecar(self, name):
        try:
            return (self.dest / (name + ".etag")).read_text(encoding="utf-8")
        except FileNotFoundError:
            return None

    def test_closed_standard_error_does_not_end_a_run_that_holds_a_lock(self):
        # As in `corvath-download 2>&1 | head -n1`: the reader goes away after the first line.
        rng = random.Random(11)
        store = Store(self)
        store.publish(LIB, make_bytes(rng, "lib"), True, 0)
        store.publish(HDR, b"#pragma once\n", True, 0)
        store.serve()
        read_end, write_end = os.pipe()
        try:
            proc = subprocess.Popen(self.tool_command("-dest", self.dest, "-version", "1.2.0"),
                                    env=self.env(**self.store.env()), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=write_end)
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            self.assertEqual(reader.readline(), f"[corvath-download] processing {LIB}...\n".encode())
        self.assertEqual(proc.wait(timeout=60), 0)
        for name in (LIB, HDR):
            self.assertEqual(self.current(name), store.files[name])
            self.assertEqual(self.sidecar(name), store.etags[name])
        self.assertEqual(sorted(p.name for p in self.dest.iterdir()),
                         sorted([LIB, HDR, LIB + ".etag", HDR + ".etag"]))

    def test_abandoned_lock_blocks_until_it_is_stale(self):
        rng = random.Random(5)
        store = Store(self)
        old = make_bytes(rng, "old")
        store.publish(LIB, old, False, 0)
        store.publish(HDR, b"#pragma once\n", False, 0)
        store.serve()
        self.assertEqual(self.run_to_end().rc, 0)

        new = make_bytes(rng, "new")
        store.publish(LIB, new, False, 1)
        store.serve(LIB)
        proc = self.start_run()
        self.assertTrue(self.kill_at(proc, "body", LIB, len(new), rng))
        proc.communicate()
        lock = self.dest / (LIB + ".lock")
        self.assertTrue(lock.exists(), "a killed holder leaves its lock behind")
        self.assertEqual(self.current(LIB), old)

        # A fresh abandoned lock is not stale: the next run waits and asks the store nothing.
        store.serve()
        self.store.clear_requests()
        waiter = self.start_run()
        try:
            time.sleep(2.0)
            self.assertIsNone(waiter.poll(), "the run must wait for the abandoned lock")
            self.assertEqual(self.requests(), [])
            # Once the lock is older than the staleness age, the waiter reclaims it, long before
            # its ten-minute wait limit: how soon depends on the machine, so it is not timed.
            stale = time.time() - 901
            os.utime(lock, (stale, stale))
            out, err = waiter.communicate(timeout=60)
        finally:
            if waiter.poll() is None:
                waiter.kill()
                waiter.communicate()
        run = Run(SimpleNamespace(returncode=waiter.returncode, stdout=out, stderr=err))
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines[:3], [f"processing {LIB}...", f"reclaiming stale lock {native_path(lock)}",
                                         f"{LIB} differs from remote, re-downloading"])
        self.assertEqual(self.current(LIB), new)
        self.assertFalse(lock.exists())


if __name__ == "__main__":
    unittest.main()
