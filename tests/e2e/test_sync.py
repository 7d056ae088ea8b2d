"""The public way end to end: up-to-date decisions, fall-backs, the header policy and the lock."""

import os
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from tooltest import (ENDPOINT, HDR, HDR_BYTES, LIB, LIB_BYTES, WINDOWS, StoreTest, exit_status, gzip_bytes,
                      interrupted_status, md5_hex, native_path, object_route, require_peer, tool_binary,
                      windows_gap, wine_diagnostics)


class SyncTest(StoreTest):
    def fetch(self, *args, env=None):
        return self.run_tool("-dest", str(self.dest), *args, env=env)

    def sidecar(self, name=LIB):
        return self.dest / (name + ".etag")

    def bodies(self):
        return [r["path"] for r in self.requests("GET")]


class FreshAndUpToDate(SyncTest):
    def test_fresh_install_then_up_to_date_by_sidecar(self):
        self.publish()
        run = self.fetch()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"saved {native_path(self.dest / LIB)}",
            f"processing {HDR}...", f"saved {native_path(self.dest / HDR)}",
        ])
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)
        self.assertEqual(self.sidecar().read_text(), md5_hex(gzip_bytes(LIB_BYTES)))
        self.assertNoLeftovers()

        for content in (None, "{}\n", "  {}  ", "\u00a0{}\t\r\n"):
            with self.subTest(sidecar=content):
                if content is not None:
                    for name in (LIB, HDR):
                        etag = md5_hex(gzip_bytes(LIB_BYTES if name == LIB else HDR_BYTES))
                        self.sidecar(name).write_text(content.format(etag))
                self.store.clear_requests()
                run = self.fetch("-version", "1.2.0")
                self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} is up-to-date",
                                             f"processing {HDR}...", f"{HDR} is up-to-date"])
                self.assertEqual(self.bodies(), [])
                heads = self.requests("HEAD")
                self.assertEqual([h["path"] for h in heads],
                                 [f"/release/v1.2.0/lib/{LIB}.gz", f"/release/v1.2.0/lib/{HDR}.gz"])
                self.assertNoLeftovers()

    def test_up_to_date_by_md5_without_sidecar(self):
        self.publish(gz=False)
        self.assertEqual(self.fetch("-version", "1.2.0").rc, 0)
        os.unlink(self.sidecar())
        self.store.clear_requests()
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} is up-to-date"])
        self.assertEqual(self.bodies(), [])

    def test_up_to_date_by_size_with_a_multipart_etag(self):
        self.publish(gz=False, etag="multipart")
        self.assertEqual(self.fetch("-version", "1.2.0").rc, 0)
        os.unlink(self.sidecar())
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.lines, [f"processing {LIB}...",
                                     f"{LIB} verified by size only (multipart ETag, no sidecar)",
                                     f"{LIB} is up-to-date"], run)

    def test_sidecar_alone_decides_even_when_the_md5_matches(self):
        self.publish(gz=False)
        self.dest.mkdir()
        (self.dest / LIB).write_bytes(LIB_BYTES)
        self.sidecar().write_text("stale-etag")
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                                     f"saved {native_path(self.dest / LIB)}"])
        self.assertEqual(self.sidecar().read_text(), md5_hex(LIB_BYTES))

    def test_changed_release_is_downloaded_again(self):
        self.publish()
        self.assertEqual(self.fetch("-version", "1.2.0").rc, 0)
        self.publish(files={LIB: LIB_BYTES + b"v2", HDR: HDR_BYTES})
        run = self.fetch("-version", "1.2.0")
        self.assertIn(f"{LIB} differs from remote, re-downloading", run.lines)
        self.assertIn(f"{HDR} is up-to-date", run.lines)
        self.assertInstalled(LIB, LIB_BYTES + b"v2")

    def test_response_without_etag_is_never_up_to_date(self):
        self.publish(gz=False, etag=None)
        self.assertEqual(self.fetch("-version", "1.2.0", "-header=false").rc, 0)
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertIn(f"{LIB} differs from remote, re-downloading", run.lines)


class NonRegularArtifact(SyncTest):
    def test_directory_or_link_at_the_name_differs_even_when_the_sidecar_matches(self):
        self.publish(gz=False)
        elsewhere = self.tmp / "elsewhere"
        elsewhere.write_bytes(LIB_BYTES)
        for kind in ("directory", "link"):
            with self.subTest(kind):
                if WINDOWS and kind == "link":
                    self.skipTest("Wine shows a Linux symbolic link to Windows programs as the file it leads to")
                shutil.rmtree(self.dest, ignore_errors=True)
                self.dest.mkdir()
                artifact = self.dest / LIB
                if kind == "directory":
                    artifact.mkdir()
                    (artifact / "inside").write_bytes(b"kept")
                else:
                    artifact.symlink_to(elsewhere)
                self.sidecar().write_text(md5_hex(LIB_BYTES))
                run = self.fetch("-version", "1.2.0", "-header=false")
                # An artifact counts as present by its size; a directory has one on Linux but
                # none on Windows, where it counts as absent and is downloaded over at once.
                if WINDOWS and kind == "directory":
                    self.assertEqual(run.lines[0], f"processing {LIB}...")
                    self.assertNotIn(f"{LIB} differs from remote, re-downloading", run.lines)
                else:
                    self.assertEqual(run.lines[:2], [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading"])
                if kind == "directory":
                    # Every attempt fetches the body and fails to put it in the directory's place.
                    self.assertEqual(run.rc, 1, run)
                    failures = [line for line in run.lines if line.startswith("download attempt failed: ")]
                    self.assertEqual(len(failures), 3, run)
                    self.assertTrue(all("rename" in line for line in failures), run)
                    self.assertEqual((artifact / "inside").read_bytes(), b"kept")
                else:
                    self.assertEqual(run.lines[2:], [f"saved {native_path(artifact)}"])
                    self.assertInstalled(LIB, LIB_BYTES)
                self.assertEqual(elsewhere.read_bytes(), LIB_BYTES)
                self.assertNoLeftovers()


class Unreachable(SyncTest):
    def test_present_file_is_kept_with_the_raw_requests_error(self):
        self.dest.mkdir()
        (self.dest / LIB).write_bytes(b"old")
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.rc, 0)
        raw = f"{ENDPOINT}/release/v1.2.0/lib/{LIB}"
        self.assertEqual(run.lines, [f"processing {LIB}...",
                                     f"keeping existing {LIB} (could not check remote: HTTP 404: {raw})"])
        self.assertEqual((self.dest / LIB).read_bytes(), b"old")

    def test_absent_or_empty_file_fails_naming_the_raw_url(self):
        raw = f"{ENDPOINT}/release/v1.2.0/lib/{LIB}"
        for empty_file in (False, True):
            with self.subTest(empty_file=empty_file):
                self.dest.mkdir(exist_ok=True)
                if empty_file:
                    (self.dest / LIB).write_bytes(b"")
                run = self.fetch("-version", "1.2.0")
                self.assertEqual(run.rc, 1)
                self.assertEqual(run.lines, [f"processing {LIB}...",
                                             f"failed to download {LIB}: could not reach {raw}: HTTP 404: {raw}"])
                self.assertNotIn(f"processing {HDR}...", run.lines)

    def test_store_behind_a_dead_proxy(self):
        self.dest.mkdir()
        (self.dest / LIB).write_bytes(b"old")
        run = self.fetch("-version", "1.2.0", "-header=false", env={"HTTPS_PROXY": "http://127.0.0.1:9"})
        self.assertEqual(run.rc, 0)
        self.assertTrue(run.lines[1].startswith(f"keeping existing {LIB} (could not check remote: HEAD "), run)


class CopiesAndFallBack(SyncTest):
    def test_missing_gz_chooses_the_raw_copy_without_fall_back(self):
        self.publish(gz=False)
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.bodies(), [f"/release/v1.2.0/lib/{LIB}"])

        # A raw copy that fails gets no fall-back.
        routes = self.publish(gz=False)
        routes[self.key(LIB)]["status"] = 200
        routes[self.key(LIB)]["truncate_after"] = 10
        self.store.set_routes(routes)
        os.unlink(self.sidecar())
        (self.dest / LIB).write_bytes(b"x")
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.rc, 1)
        self.assertFalse(any("falling back" in line for line in run.lines), run)
        self.assertEqual((self.dest / LIB).read_bytes(), b"x")

    def test_failed_compressed_attempts_fall_back_to_raw_without_another_head(self):
        routes = self.publish()
        routes[self.key(LIB) + ".gz"]["truncate_after"] = 50
        self.store.set_routes(routes)
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.rc, 0, run)
        self.assertIn(f"compressed download of {LIB} failed after 3 attempts; falling back to raw", run.lines)
        self.assertEqual([h["path"] for h in self.requests("HEAD")], [f"/release/v1.2.0/lib/{LIB}.gz"])
        self.assertEqual(self.bodies(), [f"/release/v1.2.0/lib/{LIB}.gz"] * 3 + [f"/release/v1.2.0/lib/{LIB}"])
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertEqual(self.sidecar().read_text(), md5_hex(LIB_BYTES))


class HeaderPolicy(SyncTest):
    def test_header_failure_is_a_warning(self):
        routes = self.publish()
        for suffix in ("", ".gz"):
            del routes[self.key(HDR) + suffix]
        self.store.set_routes(routes)
        run = self.fetch("-version", "1.2.0")
        self.assertEqual(run.rc, 0, run)
        raw = self.url(HDR)
        self.assertEqual(run.lines[-1],
                         f"warning: could not fetch header {HDR}: could not reach {raw}: HTTP 404: {raw}")
        self.assertInstalled(LIB, LIB_BYTES)

    def test_library_failure_is_fatal_and_the_header_untried(self):
        routes = self.publish()
        for suffix in ("", ".gz"):
            del routes[self.key(LIB) + suffix]
        self.store.set_routes(routes)
        run = self.fetch("-version", "1.2.0")
        self.assertEqual(run.rc, 1)
        self.assertTrue(run.lines[-1].startswith(f"failed to download {LIB}: could not reach "), run)
        self.assertFalse(any(HDR in r["path"] for r in self.requests()))


class Locking(SyncTest):
    def test_waits_for_a_held_lock_and_proceeds_after_its_release(self):
        self.publish()
        self.dest.mkdir()
        lock = self.dest / (LIB + ".lock")
        lock.write_bytes(b"")
        env = self.env(**self.store.env())
        proc = subprocess.Popen(self.tool_command("-dest", str(self.dest), "-version", "1.2.0", "-header=false"),
                                env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        time.sleep(1.5)
        self.assertIsNone(proc.poll(), "the run must wait while the lock is held")
        self.assertEqual(self.requests(), [], "no request before the lock is taken")
        released = time.monotonic()
        os.unlink(lock)
        _, err = proc.communicate(timeout=30)
        self.assertLess(time.monotonic() - released, 3.0)
        self.assertEqual(exit_status(proc.returncode), 0, err)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertNoLeftovers()

    def test_stale_lock_is_reclaimed_at_once(self):
        self.publish()
        self.dest.mkdir()
        lock = self.dest / (LIB + ".lock")
        lock.write_bytes(b"")
        old = time.time() - 901
        os.utime(lock, (old, old))
        started = time.monotonic()
        run = self.fetch("-version", "1.2.0", "-header=false")
        self.assertEqual(run.rc, 0, run)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(run.lines[:2], [f"processing {LIB}...", f"reclaiming stale lock {native_path(lock)}"])
        self.assertNoLeftovers()

    def test_cancelled_run_leaves_neither_lock_nor_temporary_file(self):
        import signal
        routes = self.publish()
        routes[self.key(LIB) + ".gz"]["body_rate"] = 2000
        self.store.set_routes(routes)
        self.dest.mkdir()
        (self.dest / LIB).write_bytes(b"old")
        env = self.env(**self.store.env())
        # Under Wine a SIGINT reaches the program as Ctrl+C, and it ends with the status Windows
        # gives an interrupted program. SIGTERM and SIGHUP end the Wine process as TerminateProcess
        # would, with no clean-up on Windows: the killed runs of test_interrupt cover those.
        for sig in (signal.SIGINT,) if WINDOWS else (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                proc = subprocess.Popen(self.tool_command("-dest", str(self.dest), "-version", "1.2.0"), env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while not any(".part-" in p.name for p in self.dest.iterdir()):
                    self.assertLess(time.monotonic(), deadline, "the download never started")
                    time.sleep(0.05)
                proc.send_signal(sig)
                self.assertEqual(exit_status(proc.wait(timeout=20)), interrupted_status(sig),
                                 "ends as an interrupted program")
                self.assertNoLeftovers()
                self.assertEqual((self.dest / LIB).read_bytes(), b"old")

    def test_interrupt_just_after_the_lock_is_made_removes_it(self):
        # strace holds the run at its first look at the lock it has just created, before the
        # lock's clean-up could be registered were interrupts not held off, and the run is
        # interrupted there. A lock left behind would make every later run wait it out.
        import signal
        if WINDOWS or os.environ.get("CORVATH_BIN_EMULATOR"):
            self.skipTest("strace holds the tool's own calls only when it runs natively on Linux")
        strace = shutil.which("strace")
        require_peer(strace is not None, "strace, which holds the run")
        self.publish()
        self.dest.mkdir()
        lock = self.dest / (LIB + ".lock")
        proc = subprocess.Popen([strace, "-f", "-o", os.devnull, "-P", str(lock), "-e", "trace=%fstat",
                                 "-e", "inject=%fstat:delay_enter=1000000", tool_binary(), "-dest", str(self.dest),
                                 "-version", "1.2.0", "-header=false"],
                                env=self.env(**self.store.env()), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not lock.exists():
                self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
                self.assertLess(time.monotonic(), deadline, "the run never made its lock")
                time.sleep(0.005)
            (tool,) = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
            os.kill(int(tool), signal.SIGTERM)
            proc.communicate(timeout=60)
        finally:
            proc.kill()
            proc.wait()
        self.assertFalse(lock.exists(), "the interrupted run left its lock")
        self.assertNoLeftovers()

    def test_concurrent_runs_end_with_whole_artifacts(self):
        self.publish()
        env = self.env(**self.store.env())
        for round_number in range(3):
            data = LIB_BYTES * (round_number + 1)
            self.publish(files={LIB: data, HDR: HDR_BYTES + bytes([round_number])})
            procs = [subprocess.Popen(self.tool_command("-dest", str(self.dest), "-version", "1.2.0"), env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(6)]
            for proc in procs:
                _, err = proc.communicate(timeout=120)
                self.assertEqual(exit_status(proc.returncode), 0, err + wine_diagnostics(proc.pid).encode())
            self.assertInstalled(LIB, data)
            self.assertInstalled(HDR, HDR_BYTES + bytes([round_number]))
            self.assertEqual(self.sidecar().read_text(), md5_hex(gzip_bytes(data)))
            self.assertNoLeftovers()


if __name__ == "__main__":
    unittest.main()
