"""Servers that misbehave: broken bodies, odd statuses and ETags, bad redirects and certificates.

Each case checks the exact outcome: the log lines, the exit status, and that the artifact and
its sidecar are either untouched or replaced whole.
"""

import gzip
import random
import re
import unittest

from tooltest import (ENDPOINT, HOST, LIB, LIB_BYTES, StoreTest, md5_hex, object_route)

NEW = random.Random(9).randbytes(len(LIB_BYTES)) + b"new build"  # does not compress much
OLD = b"old build " * 100
MIRROR = "mirror.corvath.test"


def latin1(raw):
    """A header value carrying these bytes (the fake store sends header text as Latin-1)."""
    return raw.decode("latin-1")


class HostileTest(StoreTest):
    def setUp(self):
        super().setUp()
        self.raw_url = self.url(LIB)
        self.gz_url = self.raw_url + ".gz"

    def install(self, *args, env=None, timeout=120):
        return self.run_tool("-dest", str(self.dest), "-version", "1.2.0", "-header=false", *args, env=env,
                             timeout=timeout)

    def old_install(self):
        self.dest.mkdir(exist_ok=True)
        (self.dest / LIB).write_bytes(OLD)
        (self.dest / (LIB + ".etag")).write_text("old-etag")

    def assertUntouched(self):
        self.assertEqual((self.dest / LIB).read_bytes(), OLD)
        self.assertEqual((self.dest / (LIB + ".etag")).read_text(), "old-etag")
        self.assertNoLeftovers()

    def assertReplaced(self, data=NEW, sidecar=None):
        self.assertInstalled(LIB, data)
        self.assertEqual((self.dest / (LIB + ".etag")).read_bytes(), (sidecar or md5_hex(data)).encode())
        self.assertNoLeftovers()

    def serve(self, raw=None, gz=None, get_raw=None, get_gz=None, extra=None):
        """Routes of the library's copies; get_* apply to GET only (HEAD keeps raw/gz)."""
        routes = dict(extra or {})
        for key, route in ((self.key(LIB), raw), (self.key(LIB) + ".gz", gz),
                           ("GET " + self.key(LIB), get_raw), ("GET " + self.key(LIB) + ".gz", get_gz)):
            if route is not None:
                routes[key] = route
        self.store.set_routes(routes)

    def first_attempt_fails(self, run, failure, lines=None):
        """The lines of a run whose first attempt failed with `failure` (a regex) and whose
        second attempt installed the artifact."""
        lines = run.lines if lines is None else lines
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(len(lines), 5, run)
        self.assertEqual(lines[:2], [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading"])
        self.assertRegex(lines[2], "^download attempt failed: " + failure)
        self.assertEqual(lines[3:], [f"retrying {LIB} (attempt 2/3)", f"saved {self.dest / LIB}"])


def once(fault, route):
    """`route` whose first response has `fault` applied; later ones are sound."""
    return dict(route, responses=[fault, {}])


class BrokenBodies(HostileTest):
    def test_raw_body_faults_fail_the_attempt_and_only_a_whole_body_is_installed(self):
        ok = object_route(NEW)
        cut = len(NEW) - 5000
        url = re.escape(self.raw_url)
        cases = [
            ("reset mid-body", {"reset_after": 5000}, rf"GET {url}: \S"),
            ("closed mid-body", {"truncate_after": 5000}, rf"GET {url}: \S"),
            ("reset before the response", {"drop": "reset"}, rf"GET {url}: \S"),
            ("closed before the response", {"drop": "close"}, rf"GET {url}: \S"),
            ("chunked body cut off", {"content_length": "chunked", "truncate_after": 5000}, rf"GET {url}: \S"),
            ("shorter than its Content-Length", {"content_length": len(NEW) + 1000}, rf"GET {url}: \S"),
            # Only the declared length is read; the MD5 ETag shows that it is not the object.
            ("longer than its Content-Length", {"content_length": cut},
             f"integrity check failed: expected {md5_hex(NEW)}, got {md5_hex(NEW[:cut])}$"),
            # Without a length, a cut-off body looks complete; again the ETag catches it.
            ("no length, cut off", {"content_length": "none", "truncate_after": cut},
             f"integrity check failed: expected {md5_hex(NEW)}, got {md5_hex(NEW[:cut])}$"),
        ]
        for label, fault, failure in cases:
            with self.subTest(label):
                self.old_install()
                self.serve(raw=dict(ok, close=True), get_raw=once(fault, ok))
                run = self.install()
                self.first_attempt_fails(run, failure)
                self.assertNotIn("timed out", run.lines[2])
                self.assertReplaced()

    def test_kept_alive_connection_dropped_by_the_server_costs_no_attempt(self):
        # The HEAD leaves its connection open; the server then drops it instead of answering.
        ok = object_route(NEW)
        self.old_install()
        self.serve(raw=ok, get_raw=once({"drop": "close"}, ok))
        run = self.install()
        self.assertEqual(run.lines, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                                     f"saved {self.dest / LIB}"])
        gets = self.requests("GET")
        self.assertEqual(len(gets), 2)
        self.assertEqual(gets[0]["conn"], self.requests("HEAD")[-1]["conn"])
        self.assertNotEqual(gets[1]["conn"], gets[0]["conn"])
        self.assertReplaced()

    def test_body_that_breaks_on_every_attempt_leaves_the_old_file(self):
        self.old_install()
        self.serve(raw=object_route(NEW), get_raw=dict(object_route(NEW), reset_after=5000))
        run = self.install()
        self.assertEqual(run.rc, 1, run)
        failures = [line for line in run.lines if line.startswith("download attempt failed: ")]
        self.assertEqual(len(failures), 3, run)
        cause = failures[-1][len("download attempt failed: "):]
        self.assertTrue(cause.startswith(f"GET {self.raw_url}: "), run)
        self.assertEqual(run.lines[-1], f"failed to download {LIB}: {cause}")
        self.assertEqual(len(self.requests("GET")), 3)
        self.assertUntouched()

    def test_compressed_body_faults_name_the_stage_that_broke(self):
        blob = gzip.compress(NEW, mtime=0)
        ok = object_route(blob)
        url = re.escape(self.gz_url)
        cases = [
            # Inside the gzip header: the stream never became valid gzip.
            ("reset inside the gzip header", {"reset_after": 5}, rf"invalid gzip stream from {url}: GET {url}: \S"),
            ("reset inside the data", {"reset_after": 5000}, rf"gzip decompression failed for {url}: GET {url}: \S"),
            ("longer than its Content-Length", {"content_length": len(blob) - 100},
             rf"gzip decompression failed for {url}: \S"),
            # No byte of a body arrived: the request's own error, unwrapped.
            ("reset before the response", {"drop": "reset"}, rf"GET {url}: \S"),
        ]
        for label, fault, failure in cases:
            with self.subTest(label):
                self.old_install()
                self.serve(gz=dict(ok, close=True), get_gz=once(fault, ok))
                run = self.install()
                self.first_attempt_fails(run, failure)
                self.assertReplaced(sidecar=md5_hex(blob))


class LatestJsonSize(HostileTest):
    PREFIX = "no --version given and could not resolve the latest release: fetch latest.json: "

    def latest(self, route):
        self.store.set_routes({f"{HOST}/latest.json": route})
        return self.run_tool("-print-version")

    def test_documents_up_to_one_mebibyte_are_read(self):
        doc = b'{"release":{"version":"v4.5.6"}}'
        run = self.latest(object_route(doc + b" " * ((1 << 20) - len(doc))))
        self.assertEqual((run.rc, run.out), (0, "4.5.6\n"), run)

    def test_larger_or_endless_documents_are_refused_without_reading_them_whole(self):
        doc = b'{"release":{"version":"v4.5.6"}}'
        endless = self.store.path("endless.json")
        with open(endless, "wb") as f:
            f.truncate(1 << 30)  # sparse: a gibibyte of zero bytes
        bomb = gzip.compress(doc + b" " * (64 << 20), compresslevel=9, mtime=0)
        cases = [
            ("one byte over", object_route(doc + b" " * ((1 << 20) - len(doc) + 1))),
            ("endless, chunked", {"body_file": str(endless), "content_length": "chunked"}),
            ("endless, no length", {"body_file": str(endless), "content_length": "none"}),
            ("declared a gibibyte", {"body_file": str(endless)}),
            ("small body that decodes to 64 MiB", object_route(bomb, headers=[["Content-Encoding", "gzip"]])),
        ]
        for label, route in cases:
            with self.subTest(label):
                run = self.latest(route)
                self.assertEqual((run.rc, run.out), (1, ""), run)
                self.assertEqual(run.lines, [self.PREFIX + "response body larger than 1048576 bytes"])


class ETags(HostileTest):
    def test_etag_forms_are_recorded_byte_for_byte(self):
        # header value, sidecar bytes, the line about the ETag, up to date on the next run
        cases = [
            ('"plain-etag"', b"plain-etag", 'note: multipart ETag "plain-etag"', True),
            ('W/"weak"', b'W/"weak', r'note: multipart ETag "W/\"weak"', True),
            ('""quoted twice""', b"quoted twice", 'note: multipart ETag "quoted twice"', True),
            ('"unbalanced', b"unbalanced", 'note: multipart ETag "unbalanced"', True),
            (latin1('"caf\u00e9-\u2713"'.encode()), "caf\u00e9-\u2713".encode(),
             'note: multipart ETag "caf\u00e9-\u2713"', True),
            (latin1(b'"ab\xff\xfecd"'), b"ab\xff\xfecd", r'note: multipart ETag "ab\xff\xfecd"', True),
            # A right-to-left override would turn the rest of the line around on a terminal.
            (latin1('"ab\u202ecd\u200b"'.encode()), "ab\u202ecd\u200b".encode(),
             r'note: multipart ETag "ab\u202ecd\u200b"', True),
            ('"tab\there"', b"tab\there", r'note: multipart ETag "tab\there"', True),
            ('"ctl\x01\x7f"', b"ctl\x01\x7f", r'note: multipart ETag "ctl\x01\x7f"', True),
            ('"' + "e" * 8192 + '"', b"e" * 8192, 'note: multipart ETag "' + "e" * 8192 + '"', True),
            # White space inside the quotes stays in the ETag but not in what the sidecar
            # reader compares, so such an artifact is fetched on every run.
            ('"\tpadded "', b"\tpadded ", r'note: multipart ETag "\tpadded "', False),
            ('""', None, "warning: server returned no ETag", False),
        ]
        for value, sidecar, line, stays in cases:
            with self.subTest(etag=value[:40]):
                self.old_install()
                (self.dest / (LIB + ".etag")).unlink()
                self.serve(raw=object_route(NEW, etag=value))
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(len(run.lines), 4, run)
                self.assertTrue(run.lines[2].startswith(line), run.lines[2][:200])
                self.assertRegex(run.lines[2], rf" for \.{LIB}\.part-[0-9]+$")
                self.assertInstalled(LIB, NEW)
                side = self.dest / (LIB + ".etag")
                self.assertEqual(side.read_bytes() if side.exists() else None, sidecar)

                again = self.install()
                self.assertEqual(again.rc, 0, again)
                verdict = f"{LIB} is up-to-date" if stays else f"{LIB} differs from remote, re-downloading"
                self.assertEqual(again.lines[1], verdict)

    def test_weak_etag_of_the_compressed_copy_is_its_sidecar(self):
        blob = gzip.compress(NEW, mtime=0)
        self.serve(gz=object_route(blob, etag=f'W/"{md5_hex(blob)}"'))
        run = self.install()
        self.assertEqual(run.lines, [f"processing {LIB}...", f"saved {self.dest / LIB}"])
        self.assertReplaced(sidecar=f'W/"{md5_hex(blob)}')
        self.assertEqual(self.install().lines[1], f"{LIB} is up-to-date")

    def test_etags_that_the_client_refuses_keep_the_installed_file(self):
        # A NUL byte is not allowed in a header, and curl takes no header line over 100 KiB.
        for label, value in (("NUL", '"ab\x00cd"'), ("100 KiB", '"' + "e" * (100 << 10) + '"')):
            with self.subTest(label):
                self.old_install()
                self.store.clear_requests()
                self.serve(raw=object_route(NEW, etag=value), gz=object_route(gzip.compress(NEW), etag=value))
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(len(run.lines), 2, run)
                self.assertTrue(run.lines[1].startswith(
                    f"keeping existing {LIB} (could not check remote: HEAD {self.raw_url}: "), run)
                self.assertEqual(self.requests("GET"), [])
                self.assertUntouched()

                (self.dest / LIB).unlink()
                run = self.install()
                self.assertEqual(run.rc, 1, run)
                self.assertTrue(run.lines[-1].startswith(
                    f"failed to download {LIB}: could not reach {self.raw_url}: HEAD {self.raw_url}: "), run)


class Statuses(HostileTest):
    EDGES = (204, 206, 299, 300, 304, 399, 404, 500)

    def test_head_statuses_other_than_200(self):
        for status in self.EDGES:
            with self.subTest(status=status):
                answer = {"status": status, "headers": [["ETag", '"x-1"']]}
                self.old_install()
                self.serve(raw=answer, gz=answer)
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(run.lines, [f"processing {LIB}...",
                                             f"keeping existing {LIB} (could not check remote: "
                                             f"HTTP {status}: {self.raw_url})"])
                self.assertUntouched()

                (self.dest / LIB).unlink()
                run = self.install()
                self.assertEqual(run.rc, 1, run)
                self.assertEqual(run.lines[-1], f"failed to download {LIB}: could not reach {self.raw_url}: "
                                                f"HTTP {status}: {self.raw_url}")

                # Only the compressed copy answers so: the raw copy is taken, without a word.
                self.serve(raw=object_route(NEW), gz=answer)
                run = self.install()
                self.assertEqual(run.lines, [f"processing {LIB}...", f"saved {self.dest / LIB}"])
                self.assertReplaced()

    def test_get_statuses_other_than_200_fail_the_attempt(self):
        ok = object_route(NEW)
        for status in self.EDGES:
            with self.subTest(status=status):
                self.old_install()
                self.serve(raw=ok, get_raw=once({"status": status, "body_b64": "", "headers": []}, ok))
                run = self.install()
                self.first_attempt_fails(run, f"HTTP {status}: {self.raw_url}$")
                self.assertReplaced()

    def test_bodies_of_unwanted_responses_are_not_waited_for(self):
        # Error and redirect bodies that stall: without a cut-off each would hold its request
        # until the 300 s time limit (the runs' own timeout ends the test long before that).
        doc = object_route(b'{"release":{"version":"7.0.0"}}')
        stalled = {"body_text": "x" * 4000, "stall_after": 10}
        cases = [
            (dict(stalled, status=404), 1, f"fetch latest.json: HTTP 404: {ENDPOINT}/latest.json"),
            (dict(stalled, status=300, headers=[["Location", f"{ENDPOINT}/doc"]]), 0, None),
            (dict(stalled, status=302, headers=[["Location", "/doc"]]), 0, None),
        ]
        for route, rc, message in cases:
            with self.subTest(status=route["status"]):
                self.store.set_routes({f"{HOST}/latest.json": route, f"{HOST}/doc": doc})
                run = self.run_tool("-print-version", timeout=60)
                self.assertEqual(run.rc, rc, run)
                if message:
                    self.assertEqual(run.lines, ["no --version given and could not resolve the latest release: "
                                                 + message])
                else:
                    self.assertEqual(run.out, "7.0.0\n")

        ok = object_route(NEW)
        self.old_install()
        self.serve(raw=ok, get_raw=once(dict(stalled, status=500, headers=[]), ok))
        run = self.install(timeout=60)
        self.first_attempt_fails(run, f"HTTP 500: {self.raw_url}$")
        self.assertReplaced()

    def test_200_with_a_location_is_a_success(self):
        elsewhere = [["Location", f"{ENDPOINT}/elsewhere"]]
        self.old_install()
        self.serve(raw=object_route(NEW, headers=elsewhere), get_raw=object_route(NEW, headers=elsewhere))
        run = self.install()
        self.assertEqual(run.lines[1:], [f"{LIB} differs from remote, re-downloading", f"saved {self.dest / LIB}"])
        self.assertReplaced()
        self.assertEqual([r["path"] for r in self.requests()][-1], f"/release/v1.2.0/lib/{LIB}")

    def test_interim_1xx_responses_before_the_final_one(self):
        # A 199 followed by the real response on the same connection is an interim answer.
        final = (f'HTTP/1.1 200 OK\r\nETag: "{md5_hex(NEW)}"\r\nContent-Length: {len(NEW)}\r\n\r\n').encode() + NEW
        interim = object_route(final, etag=None, content_length="none", status=199)
        self.old_install()
        self.serve(raw=object_route(NEW), get_raw=interim)
        run = self.install()
        self.assertEqual(run.lines[1:], [f"{LIB} differs from remote, re-downloading", f"saved {self.dest / LIB}"])
        self.assertReplaced()

        # A 199 and then the end of the connection: no final response at all.
        self.old_install()
        self.serve(raw={"status": 199, "close": True}, gz={"status": 199, "close": True})
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        self.assertTrue(run.lines[1].startswith(
            f"keeping existing {LIB} (could not check remote: HEAD {self.raw_url}: "), run)
        self.assertUntouched()


class Redirects(HostileTest):
    def test_artifact_redirects_that_fail_an_attempt(self):
        ok = object_route(NEW)
        url, host, mirror = re.escape(self.raw_url), re.escape(HOST), re.escape(MIRROR)
        cases = [
            ("to plain http by the client", [{"status": 307, "headers": [["Location", f"http://{HOST}/x"]]}],
             rf'refusing "http://{host}/x": only https URLs are allowed$', []),
            ("to plain http by the loop", [{"status": 300, "headers": [["Location", f"http://{HOST}/x"]]}],
             rf'refusing "http://{host}/x": only https URLs are allowed$', [f"http://{HOST}/x"]),
            ("relative, by the loop", [{"status": 399, "headers": [["Location", "/x"]]}], r'parse "/x": \S', ["/x"]),
            ("endless, by the loop", [{"status": 300, "headers": [["Location", self.raw_url]]}] * 6,
             f"too many redirects for {url}$", [self.raw_url] * 6),
            ("endless, by the client", [{"status": 301, "headers": [["Location", self.raw_url]]}] * 10,
             rf'GET "{url}": stopped after 10 redirects$', []),
            ("to a host with a wrong certificate",
             [{"status": 302, "headers": [["Location", f"https://{MIRROR}/x"]]}], rf"GET https://{mirror}/x: \S", []),
        ]
        for label, sequence, failure, followed in cases:
            with self.subTest(label):
                self.old_install()
                self.store.clear_requests()
                self.serve(raw=ok, get_raw=dict(ok, responses=sequence + [{}]),
                           extra={"hosts": {MIRROR: {"tls": "wrong-host"}}, f"{MIRROR}/x": ok})
                run = self.install()
                follows = [line for line in run.lines if line.startswith("following redirect to ")]
                self.first_attempt_fails(run, failure, [line for line in run.lines if line not in follows])
                self.assertEqual(follows, [f"following redirect to {location}" for location in followed])
                self.assertReplaced()
                plain = [r for r in self.requests() if r["listener"] == "proxy" and r["connect"] is None]
                self.assertEqual(plain, [], "nothing is ever sent without TLS")
                self.assertEqual([r for r in self.requests() if r["key"].startswith(MIRROR)], [])

    def test_artifact_redirected_to_a_mirror(self):
        blob = gzip.compress(NEW, mtime=0)
        mirror = object_route(blob, etag='"mirror-etag"')
        self.serve(gz=object_route(blob), get_gz={"status": 307, "headers": [["Location", f"https://{MIRROR}/x.gz"]]},
                   extra={f"{MIRROR}/x.gz": mirror})
        run = self.install()
        self.assertEqual(run.lines, [f"processing {LIB}...", f"saved {self.dest / LIB}"])
        # The sidecar records the ETag of the response that delivered the content.
        self.assertReplaced(sidecar="mirror-etag")

    def test_head_redirect_to_plain_http_is_never_followed(self):
        self.old_install()
        away = {"status": 301, "headers": [["Location", f"http://{HOST}/plain"]]}
        self.serve(raw=away, gz=away, extra={f"{HOST}/plain": object_route(NEW)})
        run = self.install()
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines[1], f'keeping existing {LIB} (could not check remote: '
                                       f'refusing "http://{HOST}/plain": only https URLs are allowed)')
        self.assertEqual([r["path"] for r in self.requests()],
                         [f"/release/v1.2.0/lib/{LIB}.gz", f"/release/v1.2.0/lib/{LIB}"])
        self.assertUntouched()


class Certificates(HostileTest):
    def test_bad_certificates_are_refused_for_latest_json_and_artifacts(self):
        for mode in ("wrong-host", "untrusted-ca", "expired"):
            with self.subTest(mode=mode):
                routes = self.publish()
                routes["hosts"] = {HOST: {"tls": mode}}
                self.store.set_routes(routes)
                self.store.clear_requests()

                run = self.run_tool("-print-version")
                self.assertEqual((run.rc, run.out), (1, ""), run)
                self.assertTrue(run.lines[0].startswith(
                    "no --version given and could not resolve the latest release: "
                    f"fetch latest.json: GET {ENDPOINT}/latest.json: SSL"), run)

                self.old_install()
                run = self.install()
                self.assertEqual(run.rc, 0, run)
                self.assertTrue(run.lines[1].startswith(
                    f"keeping existing {LIB} (could not check remote: HEAD {self.raw_url}: SSL"), run)
                self.assertUntouched()

                (self.dest / LIB).unlink()
                run = self.install()
                self.assertEqual(run.rc, 1, run)
                self.assertTrue(run.lines[-1].startswith(
                    f"failed to download {LIB}: could not reach {self.raw_url}: HEAD {self.raw_url}: SSL"), run)

                # Tunnels were opened, but no request ever went through one.
                self.assertEqual(self.requests(), [])
                self.assertGreater(len(self.store.requests(method="CONNECT")), 0)


if __name__ == "__main__":
    unittest.main()
