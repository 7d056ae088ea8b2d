"""Downloading and installing one artifact: gzip and raw copies, verification, attempts, sidecar."""

import base64
import gzip
import os
import shutil
import subprocess
import time
import unittest
import zlib

from tooltest import (WINDOWS, LIB, LIB_BYTES, StoreTest, drop_privileges, gzip_bytes, md5_hex, object_route,
                      native_path, unprivileged_tool)
from store_tools import REAL_PAUSES


def gz_with_bad_crc(data):
    blob = bytearray(gzip.compress(data, mtime=0))
    blob[-8] ^= 0xFF
    return bytes(blob)


class InstallTest(StoreTest):
    def install(self, *args, env=None, **kwargs):
        return self.run_tool("-dest", str(self.dest), "-version", "1.2.0", "-header=false", *args,
                             env=env, **kwargs)

    def serve(self, raw=None, gz=None):
        """Routes for the library's raw copy and .gz copy (None: not in the store)."""
        routes = {}
        if raw is not None:
            routes[self.key(LIB)] = raw
        if gz is not None:
            routes[self.key(LIB) + ".gz"] = gz
        self.store.set_routes(routes)

    def sidecar(self):
        return (self.dest / (LIB + ".etag")).read_bytes()

    def attempt_failures(self, run):
        return [line for line in run.lines if line.startswith("download attempt failed: ")]


class CompressedCopy(InstallTest):
    def test_single_and_multi_member_copies_install_the_decompressed_bytes(self):
        for members in (1, 3):
            with self.subTest(members=members):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.store.clear_requests()
                blob = gzip_bytes(LIB_BYTES, members)
                self.serve(raw=object_route(LIB_BYTES), gz=object_route(blob))
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertEqual(self.sidecar(), md5_hex(blob).encode())
                self.assertEqual(run.lines, [f"processing {LIB}...", f"saved {native_path(self.dest / LIB)}"])
                self.assertEqual([r["path"] for r in self.requests("GET")], [f"/release/v1.2.0/lib/{LIB}.gz"])
                self.assertNoLeftovers()

    def test_broken_compressed_copies_fall_back_to_the_raw_copy(self):
        good = gzip.compress(LIB_BYTES, mtime=0)
        cases = [
            ("truncated", good[: len(good) // 2], "gzip decompression failed for "),
            ("bad crc", gz_with_bad_crc(LIB_BYTES), "gzip decompression failed for "),
            ("trailing garbage", good + b"garbage!", "gzip decompression failed for "),
            ("not gzip", LIB_BYTES, "invalid gzip stream from "),
            ("empty", b"", "invalid gzip stream from "),
        ]
        for label, blob, message in cases:
            with self.subTest(label):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.serve(raw=object_route(LIB_BYTES), gz=object_route(blob, etag=None))
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                failures = self.attempt_failures(run)
                self.assertEqual(len(failures), 3, run)
                for line in failures:
                    self.assertTrue(line.startswith(f"download attempt failed: {message}{self.url(LIB)}.gz: "), line)
                self.assertIn(f"compressed download of {LIB} failed after 3 attempts; falling back to raw", run.lines)
                self.assertEqual(run.lines[-1], f"saved {native_path(self.dest / LIB)}")
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertEqual(self.sidecar(), md5_hex(LIB_BYTES).encode())
                self.assertNoLeftovers()

    def test_content_encoding_gzip_is_undone_by_the_client(self):
        inner = gzip.compress(LIB_BYTES, mtime=0)
        outer = gzip.compress(inner, mtime=0)
        # The decoder then sees the inner gzip stream, and the digest covers those bytes.
        self.serve(gz=object_route(outer, etag=f'"{md5_hex(inner)}"', headers=[["Content-Encoding", "gzip"]]))
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertEqual(self.requests("GET")[0]["headers"].get("Accept-Encoding"), "gzip")
        self.assertNotIn("Accept-Encoding", self.requests("HEAD")[0]["headers"])

    def test_compressed_digest_must_match_a_lowercase_md5_etag(self):
        blob = gzip.compress(LIB_BYTES, mtime=0)
        upper = md5_hex(blob).upper()
        self.serve(raw=object_route(LIB_BYTES, etag=None), gz=object_route(blob, etag=f'"{upper}"'))
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        for line in self.attempt_failures(run):
            self.assertEqual(line, f"download attempt failed: compressed integrity check failed: "
                                   f"expected {upper}, got {md5_hex(blob)}")
        self.assertEqual(len(self.attempt_failures(run)), 3)
        self.assertInstalled(LIB, LIB_BYTES)

    def test_etags_that_are_not_md5_skip_the_compressed_check(self):
        blob = gzip.compress(LIB_BYTES, mtime=0)
        for etag in ('"0123456789abcdef0123456789abcde"', '"%s-4"' % md5_hex(b"x"), None, '"ab\u00e9"'):
            with self.subTest(etag=etag):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.serve(gz=object_route(blob, etag=etag))
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(self.attempt_failures(run), [])
                self.assertInstalled(LIB, LIB_BYTES)


class RawCopy(InstallTest):
    def test_raw_copy_is_verified_against_an_md5_etag(self):
        self.serve(raw=object_route(LIB_BYTES))
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [f"processing {LIB}...", f"saved {native_path(self.dest / LIB)}"])
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertEqual(self.sidecar(), md5_hex(LIB_BYTES).encode())

    def test_integrity_failure_on_every_attempt(self):
        wrong = md5_hex(b"something else")
        self.serve(raw=object_route(LIB_BYTES, etag=f'"{wrong}"'))
        self.dest.mkdir()
        (self.dest / (LIB + ".etag")).write_text("old")
        started = time.monotonic()
        run = self.install(env=REAL_PAUSES)  # 2 s, then 3 s
        elapsed = time.monotonic() - started
        failure = f"download attempt failed: integrity check failed: expected {wrong}, got {md5_hex(LIB_BYTES)}"
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.lines, [
            f"processing {LIB}...",
            failure,
            f"retrying {LIB} (attempt 2/3)",
            failure,
            f"retrying {LIB} (attempt 3/3)",
            failure,
            f"failed to download {LIB}: integrity check failed: expected {wrong}, got {md5_hex(LIB_BYTES)}",
        ])
        self.assertGreaterEqual(elapsed, 4.5)
        self.assertFalse((self.dest / LIB).exists())
        self.assertEqual(self.sidecar(), b"old")
        self.assertNoLeftovers()

    def test_raw_copy_labelled_with_another_content_coding_installs_as_stored(self):
        # Stored objects can carry a Content-Encoding that whoever uploaded them set by mistake.
        for coding in ("utf-8", "aws-chunked", "deflate", "br", "identity", "gzip, identity"):
            with self.subTest(coding=coding):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.serve(raw=object_route(LIB_BYTES, headers=[["Content-Encoding", coding]]))
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(run.lines, [f"processing {LIB}...", f"saved {native_path(self.dest / LIB)}"])
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertEqual(self.sidecar(), md5_hex(LIB_BYTES).encode())

    def test_disagreeing_content_lengths_never_install_a_cut_body(self):
        route = object_route(LIB_BYTES, etag=None,
                             headers=[["Content-Length", str(len(LIB_BYTES))], ["Content-Length", "100"]])
        self.serve(raw=route)
        run = self.install()
        self.assertEqual(run.rc, 1, run)
        failure = (f"GET {self.url(LIB)}: Content-Length fields disagree: "
                   f'"{len(LIB_BYTES)}" and "100"')
        self.assertEqual(self.attempt_failures(run), [f"download attempt failed: {failure}"] * 3)
        self.assertEqual(run.lines[-1], f"failed to download {LIB}: {failure}")
        self.assertFalse((self.dest / LIB).exists())
        self.assertNoLeftovers()

    def test_success_at_the_second_attempt(self):
        ok = object_route(LIB_BYTES)
        self.serve(raw={"responses": [{"status": 200, "truncate_after": 100, "headers": ok["headers"],
                                       "body_b64": ok["body_b64"]}, ok]})
        started = time.monotonic()
        run = self.install(env=REAL_PAUSES)
        self.assertEqual(run.rc, 0, run)
        self.assertGreaterEqual(time.monotonic() - started, 1.8)
        self.assertEqual(len(self.attempt_failures(run)), 1)
        self.assertEqual(run.lines[2:], [f"retrying {LIB} (attempt 2/3)", f"saved {native_path(self.dest / LIB)}"])
        self.assertInstalled(LIB, LIB_BYTES)

    def test_etags_that_are_not_md5_are_noted_or_warned(self):
        multipart = md5_hex(LIB_BYTES) + "-3"
        self.serve(raw=object_route(LIB_BYTES, etag=f'"{multipart}"'))
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        note = [line for line in run.lines if line.startswith("note: ")]
        self.assertEqual(len(note), 1)
        self.assertRegex(note[0], rf'^note: multipart ETag "{multipart}" is not an MD5; '
                                  rf'skipping content check for \.{LIB}\.part-[0-9]+$')
        self.assertEqual(self.sidecar(), multipart.encode())

        # Without an ETag: a warning naming the temporary file, and the old sidecar stays.
        self.serve(raw=object_route(LIB_BYTES + b"new", etag=None))
        run = self.run_tool("-dest", str(self.dest), "-version", "1.2.0", "-header=false")
        self.assertEqual(run.rc, 0, run)
        warning = [line for line in run.lines if line.startswith("warning: ")]
        self.assertEqual(len(warning), 1, run)
        self.assertRegex(warning[0], rf"^warning: server returned no ETag; skipping integrity check for "
                                     rf"\.{LIB}\.part-[0-9]+$")
        self.assertInstalled(LIB, LIB_BYTES + b"new")
        self.assertEqual(self.sidecar(), multipart.encode())
        self.assertNoLeftovers()


class Installation(InstallTest):
    def test_sidecar_that_cannot_be_written_is_only_a_warning(self):
        self.serve(raw=object_route(LIB_BYTES))
        (self.dest / (LIB + ".etag")).mkdir(parents=True)
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        self.assertTrue(run.lines[-2].startswith(f"warning: could not record etag for {LIB}: "), run)
        self.assertEqual(run.lines[-1], f"saved {native_path(self.dest / LIB)}")
        self.assertInstalled(LIB, LIB_BYTES)

    def test_directory_at_the_destination_path_fails_every_attempt(self):
        self.serve(raw=object_route(LIB_BYTES))
        (self.dest / LIB).mkdir(parents=True)
        run = self.install()
        self.assertEqual(run.rc, 1)
        self.assertEqual(len(self.attempt_failures(run)), 3)
        self.assertTrue(all("rename" in line for line in self.attempt_failures(run)), run)
        self.assertEqual(len(self.requests("GET")), 3, "the body is fetched before the rename fails")
        self.assertNoLeftovers()

    @unittest.skipIf(WINDOWS, "a Linux mode on the folder is no Windows access right, and Wine runs as root here")
    def test_unwritable_destination_fails_before_any_request(self):
        self.serve(raw=object_route(LIB_BYTES))
        self.dest.mkdir()
        lock_dir = self.dest  # the lock is created in the same directory, so it fails first
        os.chmod(lock_dir, 0o555)
        try:
            if os.geteuid() == 0:
                preexec = drop_privileges
                os.chmod(self.tmp, 0o755)
            else:
                preexec = None
            run = self.run_as(preexec)
        finally:
            os.chmod(lock_dir, 0o755)
        self.assertEqual(run.rc, 1, run)
        self.assertIn("Permission denied", run.lines[-1])
        self.assertEqual(self.requests(), [])

    def run_as(self, preexec):
        env = self.env(**self.store.env())
        env["HOME"] = "/"
        binary = os.environ["CORVATH_BIN"] if preexec is None else unprivileged_tool(self.tmp, env)
        args = [binary, "-dest", str(self.dest), "-version", "1.2.0", "-header=false"]
        proc = subprocess.run(args, env=env, cwd="/", capture_output=True, preexec_fn=preexec, timeout=60)
        from tooltest import Run
        return Run(proc)

    @unittest.skipIf(WINDOWS, "Windows files have no mode bits nor creation mask: they take the folder's access rights")
    def test_file_creation_mask_does_not_narrow_the_artifact(self):
        self.serve(raw=object_route(LIB_BYTES))
        env = self.env(**self.store.env())
        args = [os.environ["CORVATH_BIN"], "-dest", str(self.dest), "-version", "1.2.0", "-header=false"]
        proc = subprocess.run(args, env=env, capture_output=True, preexec_fn=lambda: os.umask(0o077), timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((self.dest / LIB).stat().st_mode & 0o777, 0o644)
        self.assertEqual((self.dest / (LIB + ".etag")).stat().st_mode & 0o777, 0o600)
        self.assertEqual(self.dest.stat().st_mode & 0o777, 0o700)


if __name__ == "__main__":
    unittest.main()
