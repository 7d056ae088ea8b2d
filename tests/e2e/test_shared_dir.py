"""The tool as root in a destination that every user may write, and in a hostile environment.

Another user of a 0777 directory can plant links at the names the tool uses, swap its
temporary file, rename the directory, or start it under limits and signals. A canary file
outside the destination (mode 0600, known content) is the target of every planted link: after
each run it must be exactly as it was.
"""

import os
import random
import resource
import signal
import stat
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
from pathlib import Path

from tooltest import LIB, LIB_BYTES, Run, StoreTest, md5_hex, object_route, tool_binary
from test_private import FakeAws

CANARY = b"root's secret, not to be touched\n"
SLOW = random.Random(11).randbytes(200_000)  # does not compress: its body takes its time
SIDECAR_LIMIT = 100 * 1024 + 64 * 1024  # the longest ETag (a response header) and 64 KiB of space


class SharedDirectory(StoreTest):
    def setUp(self):
        super().setUp()
        self.dest.mkdir()
        os.chmod(self.dest, 0o777)
        self.canary = self.tmp / "canary"
        self.canary.write_bytes(CANARY)
        os.chmod(self.canary, 0o600)

    def assertCanaryIntact(self):
        st = os.lstat(self.canary)
        self.assertTrue(stat.S_ISREG(st.st_mode), "the canary was replaced")
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, "the canary's mode was changed")
        self.assertEqual(self.canary.read_bytes(), CANARY, "the canary was written")

    def start(self, *args, env=None, limits=None, umask=0o022, private=False):
        """Starts the tool on the library alone; `limits` are (resource, value) pairs."""
        def prepare():
            os.umask(umask)
            for which, value in limits or ():
                resource.setrlimit(which, (value, value))
        extra = dict(env or {})
        full_env = extra if private else self.env(**self.store.env(), **extra)
        return subprocess.Popen([tool_binary(), "-dest", str(self.dest), "-version", "1.2.0", "-header=false",
                                 *args], env=full_env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=prepare)

    def finish(self, proc, timeout=120):
        out, err = proc.communicate(timeout=timeout)
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))

    def run_tool_here(self, *args, **kwargs):
        return self.finish(self.start(*args, **kwargs))

    def publish_library(self, data=LIB_BYTES, **route):
        routes = self.publish({LIB: data})
        if route:
            for key in (self.key(LIB), self.key(LIB) + ".gz"):
                routes[key] = dict(routes[key], **route)
            self.store.set_routes(routes)
        return routes

    def served_etag(self, routes, key):
        return dict(routes[key]["headers"])["ETag"].strip('"')


@unittest.skipUnless(os.geteuid() == 0, "planted links matter where the tool runs as root")
class PlantedLinks(SharedDirectory):
    def test_links_at_the_tools_names_are_replaced_never_followed(self):
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        cases = [
            # (label, name of the link, its target, sidecar written beside it)
            ("sidecar", LIB + ".etag", self.canary, None),
            # A link at the artifact is not a file that can be up to date, even when the sidecar
            # vouches for it; it is never read (a FIFO would hang the run).
            ("artifact", LIB, self.canary, "gz"),
            ("artifact naming a FIFO", LIB, fifo, None),
            ("stale lock", LIB + ".lock", self.canary, None),
            ("dangling sidecar", LIB + ".etag", self.tmp / "created-by-root", None),
        ]
        for label, name, target, sidecar in cases:
            with self.subTest(label):
                for entry in self.dest.iterdir():
                    entry.unlink()
                routes = self.publish_library()
                etag = self.served_etag(routes, self.key(LIB) + ".gz")
                if name != LIB:
                    (self.dest / LIB).write_bytes(b"old build")
                link = self.dest / name
                link.symlink_to(target)
                if name.endswith(".lock"):
                    old = time.time() - 3600
                    os.utime(link, (old, old), follow_symlinks=False)
                    os.utime(self.canary, (old, old))
                if sidecar:
                    (self.dest / (LIB + ".etag")).write_text(etag)
                run = self.finish(self.start(), timeout=60)
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertFalse(os.path.islink(self.dest / (LIB + ".etag")))
                self.assertEqual((self.dest / (LIB + ".etag")).read_text(), etag)
                self.assertNoLeftovers()
                self.assertCanaryIntact()
                self.assertFalse((self.tmp / "created-by-root").exists())

    def test_sidecar_replaced_whole_keeps_the_bits_of_a_regular_one(self):
        cases = [
            # (label, what stands at the sidecar's name, umask, mode afterwards)
            ("regular 0600", "file", 0o022, 0o600),
            ("regular 0664", "file", 0o077, 0o664),
            ("link", "link", 0o022, 0o644),
            ("link under umask 077", "link", 0o077, 0o600),
            ("none", None, 0o027, 0o640),
        ]
        for label, planted, umask, mode in cases:
            with self.subTest(label):
                for entry in self.dest.iterdir():
                    entry.unlink()
                routes = self.publish_library()
                sidecar = self.dest / (LIB + ".etag")
                if planted == "file":
                    sidecar.write_text("old-etag")
                    os.chmod(sidecar, mode)
                elif planted == "link":
                    sidecar.symlink_to(self.canary)
                run = self.run_tool_here(umask=umask)
                self.assertEqual(run.rc, 0, run)
                st = os.lstat(sidecar)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                self.assertEqual(sidecar.read_text(), self.served_etag(routes, self.key(LIB) + ".gz"))
                self.assertCanaryIntact()

    def test_temporary_file_swapped_for_a_link_is_neither_chmodded_nor_installed(self):
        # The body is slow, so that another user sees each attempt's temporary file and puts a
        # link to the canary in its place while the tool still writes it.
        self.publish_library(SLOW, body_rate=len(SLOW) * 2)
        stop = threading.Event()
        swapped = []

        def swap_temporary_files():
            while not stop.is_set():
                for entry in os.scandir(self.dest):
                    if entry.name.startswith(f".{LIB}.part-") and entry.is_file(follow_symlinks=False):
                        planted = self.dest / f"planted-{len(swapped)}"
                        planted.symlink_to(self.canary)
                        os.rename(planted, entry.path)
                        swapped.append(entry.name)
                time.sleep(0.001)

        racer = threading.Thread(target=swap_temporary_files)
        racer.start()
        try:
            run = self.run_tool_here()
        finally:
            stop.set()
            racer.join()
        refused = [line for line in run.lines if line.endswith("is no longer the file this run wrote")]
        self.assertGreater(len(refused), 0, run)
        # An attempt whose file was left alone may still install it; a swapped one never is.
        if run.rc == 0:
            self.assertInstalled(LIB, SLOW)
            self.assertEqual(run.lines[-1], f"saved {self.dest / LIB}")
        else:
            self.assertEqual(run.rc, 1, run)
            self.assertNotIn("saved", run.err)
            self.assertFalse(os.path.lexists(self.dest / LIB))
            self.assertFalse(os.path.lexists(self.dest / (LIB + ".etag")))
        # The links are someone else's: left where they are, the canary untouched.
        for name in swapped:
            self.assertTrue(os.path.islink(self.dest / name), name)
        self.assertCanaryIntact()

    def test_private_way_never_chmods_through_a_link(self):
        fakebin = self.tmp / "fakebin"
        FakeAws(str(fakebin), [{"content": None, "exit": 0}])
        (self.dest / LIB).symlink_to(self.canary)
        env = {"PATH": str(fakebin), "S3_PRIVATE": "1", "INT_LIBRARY_BUCKET": "private-bucket"}
        run = self.run_tool_here(env=env, private=True)
        self.assertEqual(run.rc, 0, run)
        self.assertIn(f"warning: could not chmod {LIB}: chmod {self.dest / LIB}: not a regular file "
                      "(a symbolic link)", run.lines)
        self.assertTrue(os.path.islink(self.dest / LIB))
        self.assertCanaryIntact()


# Writes the destination over and over until it is stopped; with "ignore-term" SIGTERM does not
# stop it.
SLOW_AWS = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, signal, sys, time
    if {ignore_term!r}:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open({pid_file!r}, "w") as f:
        f.write(str(os.getpid()))
    for n in range(3000):
        with open(sys.argv[4], "a") as out:
            out.write("x")
        time.sleep(0.01)
    """)


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Signals(SharedDirectory):
    def start_private(self, ignore_term=False):
        fakebin = self.tmp / "fakebin"
        fakebin.mkdir(exist_ok=True)
        pid_file = self.tmp / "aws.pid"
        if pid_file.exists():
            pid_file.unlink()
        program = fakebin / "aws"
        program.write_text(SLOW_AWS.format(ignore_term=ignore_term, pid_file=str(pid_file)))
        os.chmod(program, 0o755)
        env = {"PATH": str(fakebin), "S3_PRIVATE": "1", "INT_LIBRARY_BUCKET": "private-bucket"}
        proc = self.start(env=env, private=True)
        deadline = time.monotonic() + 20
        while not (pid_file.exists() and pid_file.read_text() and (self.dest / LIB).exists()):
            self.assertLess(time.monotonic(), deadline, "the child never started")
            time.sleep(0.01)
        return proc, int(pid_file.read_text())

    def test_interrupt_is_passed_to_the_child_which_is_waited_for(self):
        cases = [
            # (label, signal, whether the child ignores SIGTERM, shortest and longest wait)
            ("SIGTERM", signal.SIGTERM, False, 0, 20),
            ("SIGINT", signal.SIGINT, False, 0, 20),
            ("child ignoring SIGTERM is killed after its grace", signal.SIGTERM, True, 4.5, 30),
        ]
        for label, sig, ignore_term, shortest, longest in cases:
            with self.subTest(label):
                proc, child = self.start_private(ignore_term)
                sent = time.monotonic()
                proc.send_signal(sig)
                run = self.finish(proc, timeout=30)
                took = time.monotonic() - sent
                self.assertEqual(run.rc, -sig, run)
                self.assertFalse(alive(child), "the child outlived the run")
                self.assertGreaterEqual(took, shortest)
                self.assertLess(took, longest)
                written = (self.dest / LIB).stat().st_size
                time.sleep(0.1)
                self.assertEqual((self.dest / LIB).stat().st_size, written)

    def test_file_size_limit_fails_the_attempts_and_leaves_nothing_behind(self):
        self.publish_library()
        run = self.run_tool_here(limits=[(resource.RLIMIT_FSIZE, 16 << 10)])
        self.assertEqual(run.rc, 1, run)
        self.assertRegex(run.lines[-1], f"^failed to download {LIB}: write .*: File too large$")
        failed = [line for line in run.lines if line.startswith("download attempt failed: ")]
        self.assertEqual(len(failed), 6, run)
        self.assertTrue(all(line.endswith(": File too large") for line in failed), run)
        self.assertFalse((self.dest / LIB).exists())
        self.assertNoLeftovers()

    def test_destination_renamed_during_an_interrupted_download_is_cleaned_where_it_went(self):
        self.publish_library(SLOW, body_rate=len(SLOW) // 4)
        proc = self.start()
        deadline = time.monotonic() + 20
        while not any(p.name.startswith(f".{LIB}.part-") for p in self.dest.iterdir()):
            self.assertIsNone(proc.poll(), "the run ended before its download")
            self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
            time.sleep(0.01)
        moved = self.tmp / "moved"
        os.rename(self.dest, moved)
        proc.send_signal(signal.SIGTERM)
        run = self.finish(proc)
        self.assertEqual(run.rc, -signal.SIGTERM, run)
        self.assertEqual(sorted(p.name for p in moved.iterdir()), [])


class BoundedInput(SharedDirectory):
    def test_sidecar_is_read_only_up_to_its_bound(self):
        cases = [
            # (label, bytes of white space after the ETag, up to date)
            ("at the bound", None, True),
            ("one byte over", 1, False),
            ("a mebibyte", 1 << 20, False),
        ]
        for label, over, current in cases:
            with self.subTest(label):
                routes = self.publish_library()
                etag = self.served_etag(routes, self.key(LIB) + ".gz")
                (self.dest / LIB).write_bytes(LIB_BYTES)
                padding = SIDECAR_LIMIT - len(etag) + (over or 0)
                (self.dest / (LIB + ".etag")).write_bytes(etag.encode() + b" " * padding)
                self.store.clear_requests()
                run = self.run_tool_here()
                self.assertEqual(run.rc, 0, run)
                if current:
                    self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} is up-to-date"])
                    self.assertEqual(self.requests("GET"), [])
                else:
                    self.assertEqual(run.lines[1], f"{LIB} differs from remote, re-downloading", run)
                    self.assertEqual((self.dest / (LIB + ".etag")).read_text(), etag)

    def test_response_header_over_the_limit_is_named(self):
        self.publish_library(headers=[["ETag", '"' + md5_hex(LIB_BYTES) + '"'], ["X-Padding", "a" * 150000]])
        run = self.run_tool_here()
        self.assertEqual(run.rc, 1, run)
        url = self.url(LIB)
        self.assertEqual(run.lines[-1],
                         f"failed to download {LIB}: could not reach {url}: HEAD {url}: response header too large")


class VersionOutput(StoreTest):
    def test_version_that_cannot_be_written_is_a_fatal_error(self):
        cases = [
            ("full device", "/dev/full", "write version: No space left on device"),
            ("closed descriptor", None, "write version: Bad file descriptor"),
        ]
        for label, target, message in cases:
            with self.subTest(label):
                with tempfile.TemporaryFile() as err:
                    out = open(target, "wb") if target else None
                    try:
                        proc = subprocess.run(
                            [tool_binary(), "-print-version", "-version", "v2.0.1"], env=self.env(),
                            cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=30,
                            preexec_fn=None if target else lambda: os.close(1))
                    finally:
                        if out:
                            out.close()
                    err.seek(0)
                    lines = err.read().decode().splitlines()
                self.assertEqual(proc.returncode, 1, lines)
                self.assertEqual(lines, ["[corvath-download] " + message])


if __name__ == "__main__":
    unittest.main()
