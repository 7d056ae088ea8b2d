"""S3 full-object checksums on the public way: asked for, verified with the MD5, and used by the
up-to-date test where the ETag cannot tell."""

import os
import sys
import unittest
from pathlib import Path

from tooltest import HDR, LIB, LIB_BYTES, StoreTest, gzip_bytes, md5_hex, native_path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fixtures"))
from s3_checksums import ALGORITHMS, checksum_b64  # noqa: E402

MULTIPART = f"{md5_hex(LIB_BYTES)}-2"
ALTERED = LIB_BYTES[:-4] + b"TAIL"  # same size, other bytes


class ChecksumTest(StoreTest):
    def fetch(self, *args):
        return self.run_tool("-dest", str(self.dest), "-version", "1.2.0", "-header=false", *args)

    def serve(self, gz=False, etag="md5", data=LIB_BYTES, raw=None, compressed=None):
        """The library (and its .gz when `gz`), with `raw` / `compressed` as what the store sends of their checksums."""
        routes = self.publish(files={LIB: data}, gz=gz, etag=etag)
        if raw is not None:
            routes[self.key(LIB)]["checksum"] = raw
        if compressed is not None and gz:
            routes[self.key(LIB) + ".gz"]["checksum"] = compressed
        self.store.set_routes(routes)
        return routes

    def attempt_failures(self, run):
        return [line for line in run.lines if line.startswith("download attempt failed: ")]


class Requests(ChecksumTest):
    def test_artifact_requests_ask_for_the_checksum_and_latest_json_does_not(self):
        self.serve(gz=True)
        run = self.run_tool("-dest", str(self.dest), "-header=false")
        self.assertEqual(run.rc, 0, run)
        seen = {(r["method"], r["path"].rsplit("/", 1)[-1]): r["headers"].get("x-amz-checksum-mode")
                for r in self.requests()}
        self.assertEqual(seen, {("GET", "latest.json"): None, ("HEAD", LIB + ".gz"): "ENABLED",
                                ("GET", LIB + ".gz"): "ENABLED"})


class Download(ChecksumTest):
    def test_matching_checksum_of_each_algorithm(self):
        # MD5-form ETag: both checks pass silently. Multipart ETag: the checksum's line replaces
        # the note, for the raw and the compressed copy alike.
        for algorithm in ALGORITHMS:
            for gz in (False, True):
                for etag in ("md5", "multipart"):
                    with self.subTest(algorithm=algorithm, gz=gz, etag=etag):
                        served = {"algorithm": algorithm}
                        self.serve(gz=gz, etag=etag, raw=served, compressed=served)
                        if self.dest.exists():
                            for p in self.dest.iterdir():
                                p.unlink()
                        run = self.fetch()
                        self.assertEqual(run.rc, 0, run)
                        self.assertInstalled(LIB, LIB_BYTES)
                        stored = gzip_bytes(LIB_BYTES) if gz else LIB_BYTES
                        expected = [f"processing {LIB}..."]
                        if etag == "multipart":
                            expected.append(f'{LIB} verified by {algorithm.upper()} checksum '
                                            f'(multipart ETag "{md5_hex(stored)}-2")')
                        expected.append(f"saved {native_path(self.dest / LIB)}")
                        self.assertEqual(run.lines, expected)

    def test_wrong_checksum_fails_every_raw_attempt(self):
        for etag in ("md5", "multipart"):
            with self.subTest(etag=etag):
                self.serve(etag=etag, raw={"value": "wrong"})
                self.dest.mkdir(exist_ok=True)
                (self.dest / LIB).write_bytes(b"old")
                run = self.fetch()
                self.assertEqual(run.rc, 1, run)
                message = (f"integrity check failed: expected CRC64NVME "
                           f"{checksum_b64('crc64nvme', LIB_BYTES + b'changed')}, "
                           f"got {checksum_b64('crc64nvme', LIB_BYTES)}")
                self.assertEqual(self.attempt_failures(run), [f"download attempt failed: {message}"] * 3)
                self.assertEqual(run.lines[-1], f"failed to download {LIB}: {message}")
                self.assertEqual((self.dest / LIB).read_bytes(), b"old")
                self.assertFalse(any("multipart ETag" in line for line in run.lines), run)
                self.assertNoLeftovers()

    def test_wrong_checksum_of_the_gz_falls_back_to_the_raw_copy(self):
        self.serve(gz=True, etag="multipart", compressed={"value": "wrong"}, raw={})
        run = self.fetch()
        self.assertEqual(run.rc, 0, run)
        stored = gzip_bytes(LIB_BYTES)
        message = (f"compressed integrity check failed: expected CRC64NVME "
                   f"{checksum_b64('crc64nvme', stored + b'changed')}, got {checksum_b64('crc64nvme', stored)}")
        self.assertEqual(self.attempt_failures(run), [f"download attempt failed: {message}"] * 3)
        self.assertIn(f"compressed download of {LIB} failed after 3 attempts; falling back to raw", run.lines)
        self.assertEqual(run.lines[-2:], [f'{LIB} verified by CRC64NVME checksum (multipart ETag "{MULTIPART}")',
                                          f"saved {native_path(self.dest / LIB)}"])
        self.assertInstalled(LIB, LIB_BYTES)

    def test_malformed_checksum_fails_the_attempt(self):
        for gz in (False, True):
            with self.subTest(gz=gz):
                served = {"value": "malformed"}
                self.serve(gz=gz, etag="multipart", raw=served, compressed=served)
                run = self.fetch()
                self.assertEqual(run.rc, 1, run)
                message = ('the store sent a malformed checksum: x-amz-checksum-crc64nvme "not base64!" '
                           "is not base64 of a CRC64NVME value (8 bytes)")
                self.assertEqual(self.attempt_failures(run),
                                 [f"download attempt failed: {message}"] * (6 if gz else 3))
                self.assertFalse((self.dest / LIB).exists())
                self.assertNoLeftovers()

    def test_composite_absent_or_head_only_checksums_keep_the_multipart_note(self):
        cases = {
            "composite": {"value": "composite"},
            "composite without a type": {"value": "composite", "type": None},
            "only on HEAD, wrong": {"value": "wrong", "on": "HEAD"},
            "absent": None,
        }
        for what, served in cases.items():
            with self.subTest(what):
                self.serve(etag="multipart", raw=served)
                if self.dest.exists():
                    for p in self.dest.iterdir():
                        p.unlink()
                run = self.fetch()
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(len(run.lines), 3, run)
                self.assertRegex(run.lines[1], rf'^note: multipart ETag "{MULTIPART}" is not an MD5; '
                                 rf"skipping content check for \.{LIB}\.part-\d+$")
                self.assertInstalled(LIB, LIB_BYTES)

    def test_checksum_only_on_get_is_verified(self):
        self.serve(etag="multipart", raw={"on": "GET", "value": "wrong"})
        run = self.fetch()
        self.assertEqual(run.rc, 1, run)
        self.assertTrue(self.attempt_failures(run)[0].startswith(
            "download attempt failed: integrity check failed: expected CRC64NVME "), run)


class UpToDate(ChecksumTest):
    def install_without_sidecar(self, data=LIB_BYTES):
        self.dest.mkdir(exist_ok=True)
        (self.dest / LIB).write_bytes(data)

    def test_multipart_etag_without_sidecar_is_decided_by_the_checksum(self):
        for algorithm in ("crc64nvme", "sha256"):
            with self.subTest(algorithm=algorithm):
                self.serve(etag="multipart", raw={"algorithm": algorithm})
                self.install_without_sidecar()
                self.store.clear_requests()
                run = self.fetch()
                self.assertEqual(run.lines, [
                    f"processing {LIB}...",
                    f"{LIB} verified by {algorithm.upper()} checksum (multipart ETag, no sidecar)",
                    f"{LIB} is up-to-date"])
                self.assertEqual(self.requests("GET"), [])

    def test_changed_artifact_of_the_same_size_is_downloaded_again(self):
        # The size rule alone would keep ALTERED; the checksum finds it different.
        self.serve(etag="multipart", raw={})
        self.install_without_sidecar(ALTERED)
        run = self.fetch()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines[:2], [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading"])
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertEqual((self.dest / (LIB + ".etag")).read_text(), MULTIPART)

    def test_without_a_usable_checksum_the_size_rule_stays(self):
        size_line = f"{LIB} verified by size only (multipart ETag, no sidecar)"
        for what, served in {"composite": {"value": "composite"}, "only on GET": {"on": "GET"},
                           "absent": None}.items():
            with self.subTest(what):
                self.serve(etag="multipart", raw=served)
                self.install_without_sidecar(ALTERED)
                run = self.fetch()
                self.assertEqual(run.lines, [f"processing {LIB}...", size_line, f"{LIB} is up-to-date"])

    def test_malformed_checksum_on_head_counts_as_different(self):
        self.serve(etag="multipart", raw={"value": "malformed", "on": "HEAD"})
        self.install_without_sidecar()
        run = self.fetch()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines[1], f"{LIB} differs from remote, re-downloading")
        self.assertEqual(self.requests("GET")[0]["path"].rsplit("/", 1)[-1], LIB)

    def test_sidecar_and_md5_rules_still_come_first(self):
        # A wrong checksum is never consulted while the sidecar or the MD5-form ETag decides.
        self.serve(etag="md5", raw={"value": "wrong", "on": "HEAD"})
        self.install_without_sidecar()
        run = self.fetch()
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} is up-to-date"])
        self.serve(etag="multipart", raw={"value": "wrong", "on": "HEAD"})
        (self.dest / (LIB + ".etag")).write_text(MULTIPART)
        run = self.fetch()
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} is up-to-date"])

    def test_compressed_copys_checksum_is_not_compared_with_the_file(self):
        self.serve(gz=True, etag="multipart", compressed={})
        self.install_without_sidecar()
        run = self.fetch()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines[1], f"{LIB} differs from remote, re-downloading")


if __name__ == "__main__":
    unittest.main()
