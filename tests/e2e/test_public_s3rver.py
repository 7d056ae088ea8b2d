"""The public way against a real S3 stand-in (s3rver) instead of the fake store.

The tool asks for https://<bucket>.s3.us-west-2.amazonaws.com/... through HTTPS_PROXY, a
loopback CONNECT proxy that tunnels to s3rver, which serves TLS with a certificate from a test CA
and maps such host names to its buckets. s3rver answers requests that carry no signature at all
as it answers signed ones, so anonymous GET and HEAD work without any bucket policy. Its ETags
are the MD5 of the stored bytes, as for an object that Amazon S3 stored in one part.

Objects are put with plain unsigned PUT requests straight to s3rver. Its request log (colours
forced on, because its logger cuts the method off uncoloured lines) shows which requests a run made.

Set up with scripts/setup-s3rver.sh; skipped when node or the installed s3rver is missing.
"""

import json
import os
import random
import re
import shutil
import tempfile
import unittest

from tooltest import BUCKET, HDR, LIB, PREFIX, REGION, Run, gzip_bytes, md5_hex, tool_binary
from store_tools import require_peer

import real_peers
from real_peers import PeerTest

LIB_DATA = random.Random(7).randbytes(600_000) + bytes(range(256)) * 2000
HDR_DATA = b"#pragma once\nint corvath_version(void);\n"
FOLDER = "release/v1.2.0/lib"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
REQUEST_LINE = re.compile(r"info: (GET|HEAD|PUT|DELETE|POST) (\S+) (\d{3}) ")


def parse_log_line(line):
    found = REQUEST_LINE.match(ANSI.sub("", line))
    return (found.group(1), found.group(2), int(found.group(3))) if found else None


class PublicWayAgainstS3rverTest(PeerTest):
    @classmethod
    def setUpClass(cls):
        tool_binary()
        node = real_peers.find_node()
        require_peer(node is not None, "node is not installed")
        require_peer(os.path.exists(real_peers.S3RVER), "s3rver is not installed (scripts/setup-s3rver.sh)")
        require_peer(real_peers.have_cryptography(), "python3-cryptography is not installed")

        cls.home_dir = tempfile.mkdtemp(prefix="public-s3rver-")
        cls.addClassCleanup(shutil.rmtree, cls.home_dir, True)
        certs = real_peers.make_certificates(cls.home_dir)
        cls.ca_file = certs["ca.pem"]
        data = os.path.join(cls.home_dir, "s3data")
        os.makedirs(data)
        log_path = os.path.join(cls.home_dir, "s3rver.log")
        port = real_peers.start_server(
            cls,
            [node, real_peers.S3RVER, "-d", data, "-a", "127.0.0.1", "-p", "0",
             "--key", certs["key.pem"], "--cert", certs["cert.pem"], "--configure-bucket", BUCKET],
            log_path, r"listening on \S*?:(\d+)\r?\n", env={"FORCE_COLOR": "1"})
        cls.proxy_port, cls.proxy_targets = real_peers.start_proxy(cls, port, cls.home_dir)
        cls.peer = real_peers.Peer(port, cls.ca_file)
        cls.log = real_peers.RequestLog(log_path, parse_log_line,
                                        lambda path: cls.peer.request("GET", path))
        cls.buckets = 0

    # -- the store --------------------------------------------------------------------------

    def new_bucket(self):
        type(self).buckets += 1
        name = "%s-%d" % (self._testMethodName[5:].replace("_", "-")[:50], self.buckets)
        status, _, body = self.peer.request("PUT", "/" + name)
        self.assertEqual(status, 200, body)
        return name

    def put(self, bucket, key, data, headers=None):
        status, hdrs, body = self.peer.request("PUT", "/%s/%s" % (bucket, key), body=data, headers=headers)
        self.assertEqual(status, 200, body)
        return hdrs["etag"].strip('"')

    def head_etag(self, bucket, key):
        """The ETag that s3rver itself reports for an object, quotes removed."""
        status, hdrs, _ = self.peer.request("HEAD", "/" + key, host=self.host(bucket))
        self.assertEqual(status, 200, key)
        return hdrs["etag"].strip('"')

    def publish(self, bucket, files=None, gz=True, latest=None):
        files = {LIB: LIB_DATA, HDR: HDR_DATA} if files is None else files
        for name, data in files.items():
            self.put(bucket, "%s/%s" % (FOLDER, name), data)
            if gz:
                self.put(bucket, "%s/%s.gz" % (FOLDER, name), gzip_bytes(data))
        if latest is not None:
            self.put(bucket, "latest.json", json.dumps({"release": {"version": latest}}).encode())

    @staticmethod
    def host(bucket):
        return "%s.s3.%s.amazonaws.com" % (bucket, REGION)

    def url(self, bucket, name):
        return "https://%s/%s/%s" % (self.host(bucket), FOLDER, name)

    # -- running the tool -------------------------------------------------------------------

    def fetch(self, *args, bucket=None, **env):
        """Runs the tool into ./out; returns (Run, [(method, path, status), ...])."""
        start = self.log.mark()
        if bucket and bucket != BUCKET:
            env["INT_LIBRARY_BUCKET"] = bucket
        run = Run(self.tool("-dest", "out", *args, **env))
        return run, self.log.since(start)

    @property
    def out(self):
        return self.tmp / "out"

    def sidecar(self, name):
        return (self.out / (name + ".etag")).read_text()

    def proxy_target_count(self):
        with open(self.proxy_targets) as f:
            return len(f.read().split())

    def new_proxy_targets(self, since):
        with open(self.proxy_targets) as f:
            return f.read().split()[since:]

    # -- tests ------------------------------------------------------------------------------

    def test_latest_release_installs_from_gz_copies_then_stays_with_heads_only(self):
        self.publish(BUCKET, latest="v1.2.0")
        run, requests = self.fetch()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"saved out/{LIB}",
            f"processing {HDR}...", f"saved out/{HDR}",
        ])
        self.assertEqual(requests, [
            ("GET", "/latest.json", 200),
            ("HEAD", f"/{FOLDER}/{LIB}.gz", 200), ("GET", f"/{FOLDER}/{LIB}.gz", 200),
            ("HEAD", f"/{FOLDER}/{HDR}.gz", 200), ("GET", f"/{FOLDER}/{HDR}.gz", 200),
        ])
        for name, data in ((LIB, LIB_DATA), (HDR, HDR_DATA)):
            self.assertInstalled(self.out / name, data)
            # The sidecar holds what s3rver calls the .gz object's ETag: the MD5 of its bytes.
            self.assertEqual(self.sidecar(name), self.head_etag(BUCKET, f"{FOLDER}/{name}.gz"))
            self.assertEqual(self.sidecar(name), md5_hex(gzip_bytes(data)))
        self.assertNoLeftovers(self.out)
        with open(self.proxy_targets) as f:
            self.assertIn(self.host(BUCKET) + ":443", f.read().split())
        before = os.stat(self.out / LIB)

        run, requests = self.fetch()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"{LIB} is up-to-date",
            f"processing {HDR}...", f"{HDR} is up-to-date",
        ])
        self.assertEqual(requests, [
            ("GET", "/latest.json", 200),
            ("HEAD", f"/{FOLDER}/{LIB}.gz", 200), ("HEAD", f"/{FOLDER}/{HDR}.gz", 200),
        ])
        after = os.stat(self.out / LIB)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

        run = Run(self.tool("-print-version"))
        self.assertEqual((run.rc, run.out), (0, "1.2.0\n"), run)
        self.assertEqual(run.lines, ["no version specified; using latest release v1.2.0"])

    def test_changed_object_is_downloaded_again(self):
        bucket = self.new_bucket()
        self.publish(bucket)
        self.assertEqual(self.fetch("-version", "1.2.0", bucket=bucket)[0].rc, 0)

        changed = LIB_DATA[::-1]
        self.put(bucket, f"{FOLDER}/{LIB}.gz", gzip_bytes(changed))
        run, requests = self.fetch("-version", "1.2.0", bucket=bucket)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            f"processing {LIB}...", f"{LIB} differs from remote, re-downloading", f"saved out/{LIB}",
            f"processing {HDR}...", f"{HDR} is up-to-date",
        ])
        self.assertEqual(requests, [
            ("HEAD", f"/{FOLDER}/{LIB}.gz", 200), ("GET", f"/{FOLDER}/{LIB}.gz", 200),
            ("HEAD", f"/{FOLDER}/{HDR}.gz", 200),
        ])
        self.assertInstalled(self.out / LIB, changed)
        self.assertEqual(self.sidecar(LIB), md5_hex(gzip_bytes(changed)))

    def test_compressed_install_without_sidecar_is_fetched_again(self):
        # The .gz object's MD5 never matches the decompressed file, so only the sidecar says "same".
        bucket = self.new_bucket()
        self.publish(bucket, {LIB: LIB_DATA})
        self.assertEqual(self.fetch("-version", "1.2.0", "-header=false", bucket=bucket)[0].rc, 0)
        os.unlink(self.out / (LIB + ".etag"))
        run, requests = self.fetch("-version", "1.2.0", "-header=false", bucket=bucket)
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                                     f"saved out/{LIB}"])
        self.assertEqual([r[0] for r in requests], ["HEAD", "GET"])
        self.assertEqual(self.sidecar(LIB), md5_hex(gzip_bytes(LIB_DATA)))

    def test_raw_copy_without_gz_is_verified_by_md5(self):
        bucket = self.new_bucket()
        self.publish(bucket, gz=False)
        run, requests = self.fetch("-version", "1.2.0", bucket=bucket)
        self.assertEqual(run.rc, 0, run)
        # An MD5-form ETag that matches: no note, no warning, no word about the missing .gz copy.
        self.assertEqual(run.lines, [f"processing {LIB}...", f"saved out/{LIB}",
                                     f"processing {HDR}...", f"saved out/{HDR}"])
        self.assertEqual(requests, [
            ("HEAD", f"/{FOLDER}/{LIB}.gz", 404), ("HEAD", f"/{FOLDER}/{LIB}", 200),
            ("GET", f"/{FOLDER}/{LIB}", 200),
            ("HEAD", f"/{FOLDER}/{HDR}.gz", 404), ("HEAD", f"/{FOLDER}/{HDR}", 200),
            ("GET", f"/{FOLDER}/{HDR}", 200),
        ])
        self.assertInstalled(self.out / LIB, LIB_DATA)
        self.assertEqual(self.sidecar(LIB), self.head_etag(bucket, f"{FOLDER}/{LIB}"))
        self.assertEqual(self.sidecar(LIB), md5_hex(LIB_DATA))

        # Without sidecars the file's own MD5 is compared with the raw ETag.
        for name in (LIB, HDR):
            os.unlink(self.out / (name + ".etag"))
        run, requests = self.fetch("-version", "1.2.0", bucket=bucket)
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} is up-to-date",
                                     f"processing {HDR}...", f"{HDR} is up-to-date"])
        self.assertEqual([r[0] for r in requests], ["HEAD", "HEAD"] * 2)

        # Same size, other bytes: the digest tells them apart.
        (self.out / LIB).write_bytes(bytes(len(LIB_DATA)))
        run, requests = self.fetch("-version", "1.2.0", "-header=false", bucket=bucket)
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                                     f"saved out/{LIB}"])
        self.assertInstalled(self.out / LIB, LIB_DATA)

    def test_missing_objects_answer_404(self):
        def bucket_with(files):
            bucket = self.new_bucket()
            self.publish(bucket, files)
            return bucket

        def unreachable(bucket, name):
            url = self.url(bucket, name)
            return f"could not reach {url}: HTTP 404: {url}"

        def library_fails(bucket):
            return [f"processing {LIB}...", f"failed to download {LIB}: {unreachable(bucket, LIB)}"]

        # Both metadata requests fail, so nothing is downloaded and nothing is left behind.
        both_heads_404 = [("HEAD", f"/{FOLDER}/{LIB}.gz", 404), ("HEAD", f"/{FOLDER}/{LIB}", 404)]
        empty, absent, library_only = bucket_with({}), "corvath-no-such-bucket", bucket_with({LIB: LIB_DATA})
        cases = [
            # (label, bucket, arguments, exit status, lines, requests)
            ("release missing", empty, ["-version", "1.2.0"], 1, library_fails(empty), both_heads_404),
            ("bucket missing", absent, ["-version", "1.2.0"], 1, library_fails(absent), both_heads_404),
            ("header missing", library_only, ["-version", "1.2.0"], 0,
             [f"processing {LIB}...", f"saved out/{LIB}", f"processing {HDR}...",
              f"warning: could not fetch header {HDR}: {unreachable(library_only, HDR)}"], None),
            ("latest.json missing", library_only, [], 1,
             ["no --version given and could not resolve the latest release: fetch latest.json: "
              f"HTTP 404: https://{self.host(library_only)}/latest.json"], [("GET", "/latest.json", 404)]),
        ]
        for label, bucket, args, status, lines, requests in cases:
            with self.subTest(label):
                shutil.rmtree(self.out, ignore_errors=True)
                run, seen = self.fetch(*args, bucket=bucket)
                self.assertEqual(run.rc, status, run)
                self.assertEqual(run.lines, lines)
                if requests is not None:
                    self.assertEqual(seen, requests)
                if status == 1:
                    self.assertEqual(os.listdir(self.out), [])
                else:
                    self.assertInstalled(self.out / LIB, LIB_DATA)
                    self.assertNoLeftovers(self.out)

        with self.subTest("artifact present, store empty"):
            self.out.mkdir(exist_ok=True)
            (self.out / LIB).write_bytes(b"old library")
            run, _ = self.fetch("-version", "1.2.0", "-header=false", bucket=empty)
            self.assertEqual(run.rc, 0, run)
            self.assertEqual(run.lines, [
                f"processing {LIB}...",
                f"keeping existing {LIB} (could not check remote: HTTP 404: {self.url(empty, LIB)})"])
            self.assertEqual((self.out / LIB).read_bytes(), b"old library")

    def test_gz_object_stored_with_gzip_content_encoding_falls_back_to_raw(self):
        # A common upload mistake: the .gz object labelled Content-Encoding: gzip. The client
        # undoes that coding, so the decompressor meets the raw bytes on every attempt.
        bucket = self.new_bucket()
        self.put(bucket, f"{FOLDER}/{LIB}", LIB_DATA)
        self.put(bucket, f"{FOLDER}/{LIB}.gz", gzip_bytes(LIB_DATA), headers={"Content-Encoding": "gzip"})
        run, requests = self.fetch("-version", "1.2.0", "-header=false", bucket=bucket)
        self.assertEqual(run.rc, 0, run)
        failure = re.escape(f"download attempt failed: invalid gzip stream from {self.url(bucket, LIB)}.gz: ") + ".+"
        expected = [
            re.escape(f"processing {LIB}..."),
            failure, re.escape(f"retrying {LIB} (attempt 2/3)"),
            failure, re.escape(f"retrying {LIB} (attempt 3/3)"),
            failure,
            re.escape(f"compressed download of {LIB} failed after 3 attempts; falling back to raw"),
            re.escape(f"saved out/{LIB}"),
        ]
        self.assertEqual(len(run.lines), len(expected), run)
        for line, pattern in zip(run.lines, expected):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertEqual(requests, [("HEAD", f"/{FOLDER}/{LIB}.gz", 200)]
                         + [("GET", f"/{FOLDER}/{LIB}.gz", 200)] * 3 + [("GET", f"/{FOLDER}/{LIB}", 200)])
        self.assertInstalled(self.out / LIB, LIB_DATA)
        self.assertEqual(self.sidecar(LIB), md5_hex(LIB_DATA))
        self.assertNoLeftovers(self.out)

    def test_raw_object_stored_gzip_coded_fails_its_md5_check(self):
        # The ETag is the MD5 of the stored (compressed) bytes, while the client hands over the
        # decoded ones, so every attempt fails the integrity check and nothing is installed.
        bucket = self.new_bucket()
        stored = gzip_bytes(LIB_DATA)
        self.put(bucket, f"{FOLDER}/{LIB}", stored, headers={"Content-Encoding": "gzip"})
        run, requests = self.fetch("-version", "1.2.0", "-header=false", bucket=bucket)
        self.assertEqual(run.rc, 1, run)
        mismatch = f"integrity check failed: expected {md5_hex(stored)}, got {md5_hex(LIB_DATA)}"
        self.assertEqual(run.lines, [
            f"processing {LIB}...",
            f"download attempt failed: {mismatch}", f"retrying {LIB} (attempt 2/3)",
            f"download attempt failed: {mismatch}", f"retrying {LIB} (attempt 3/3)",
            f"download attempt failed: {mismatch}",
            f"failed to download {LIB}: {mismatch}",
        ])
        self.assertEqual([r[0] for r in requests], ["HEAD", "HEAD", "GET", "GET", "GET"])
        self.assertEqual(os.listdir(self.out), [])
        self.assertTrue(run.err.endswith(PREFIX + f"failed to download {LIB}: {mismatch}\n"), run)


    def test_endpoint_reached_directly_serves_path_style_requests(self):
        # s3rver on its loopback port as the endpoint, no proxy: the tool must trust the test CA
        # from SSL_CERT_FILE and put the bucket into the path.
        bucket = self.new_bucket()
        self.publish(bucket, latest="v1.2.0")
        endpoint = "https://127.0.0.1:%d" % self.peer.port
        direct = {"AWS_ENDPOINT_URL": endpoint + "/", "INT_LIBRARY_BUCKET": bucket, "HTTPS_PROXY": None}
        proxied_before = self.proxy_target_count()
        announce = f"using S3 endpoint {endpoint} (from AWS_ENDPOINT_URL)"

        run, requests = self.fetch(**direct)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            announce, "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"saved out/{LIB}",
            f"processing {HDR}...", f"saved out/{HDR}",
        ])
        root = f"/{bucket}/{FOLDER}"
        self.assertEqual(requests, [
            ("GET", f"/{bucket}/latest.json", 200),
            ("HEAD", f"{root}/{LIB}.gz", 200), ("GET", f"{root}/{LIB}.gz", 200),
            ("HEAD", f"{root}/{HDR}.gz", 200), ("GET", f"{root}/{HDR}.gz", 200),
        ])
        for name, data in ((LIB, LIB_DATA), (HDR, HDR_DATA)):
            self.assertInstalled(self.out / name, data)
            self.assertEqual(self.sidecar(name), md5_hex(gzip_bytes(data)))
        self.assertNoLeftovers(self.out)

        run, requests = self.fetch(**direct)
        self.assertEqual(run.lines, [
            announce, "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"{LIB} is up-to-date",
            f"processing {HDR}...", f"{HDR} is up-to-date",
        ])
        self.assertEqual(requests, [("GET", f"/{bucket}/latest.json", 200),
                                    ("HEAD", f"{root}/{LIB}.gz", 200), ("HEAD", f"{root}/{HDR}.gz", 200)])

        changed = LIB_DATA[::-1]
        self.put(bucket, f"{FOLDER}/{LIB}.gz", gzip_bytes(changed))
        run, requests = self.fetch("-version", "1.2.0", **direct)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            announce,
            f"processing {LIB}...", f"{LIB} differs from remote, re-downloading", f"saved out/{LIB}",
            f"processing {HDR}...", f"{HDR} is up-to-date",
        ])
        self.assertEqual([r[:2] for r in requests], [
            ("HEAD", f"{root}/{LIB}.gz"), ("GET", f"{root}/{LIB}.gz"), ("HEAD", f"{root}/{HDR}.gz")])
        self.assertInstalled(self.out / LIB, changed)

        run = Run(self.tool("-print-version", **direct))
        self.assertEqual((run.rc, run.out), (0, "1.2.0\n"), run)
        self.assertEqual(run.lines, [announce, "no version specified; using latest release v1.2.0"])
        self.assertEqual(self.new_proxy_targets(proxied_before), [])

    def test_endpoint_goes_through_the_proxy_unless_no_proxy_names_it(self):
        bucket = self.new_bucket()
        self.publish(bucket, {LIB: LIB_DATA})
        endpoint = "https://localhost:%d" % self.peer.port
        env = {"AWS_ENDPOINT_URL_S3": endpoint, "INT_LIBRARY_BUCKET": bucket}
        cases = [
            # (label, NO_PROXY, CONNECT targets expected in the proxy's log)
            ("through the proxy", None, ["localhost:%d" % self.peer.port] * 2),
            ("in NO_PROXY", "example.com,localhost", []),
        ]
        for label, no_proxy, targets in cases:
            with self.subTest(label):
                shutil.rmtree(self.out, ignore_errors=True)
                before = self.proxy_target_count()
                run, requests = self.fetch("-version", "1.2.0", "-header=false", NO_PROXY=no_proxy, **env)
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(run.lines, [f"using S3 endpoint {endpoint} (from AWS_ENDPOINT_URL_S3)",
                                             f"processing {LIB}...", f"saved out/{LIB}"])
                self.assertEqual([r[:2] for r in requests], [("HEAD", f"/{bucket}/{FOLDER}/{LIB}.gz"),
                                                             ("GET", f"/{bucket}/{FOLDER}/{LIB}.gz")])
                self.assertInstalled(self.out / LIB, LIB_DATA)
                # One tunnel per request or one reused for both: never the bucket's own host.
                seen = self.new_proxy_targets(before)
                self.assertEqual(sorted(set(seen)), sorted(set(targets)), seen)

if __name__ == "__main__":
    unittest.main()
