"""Checks the fake release store itself, through Debian's curl and the store's proxy."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fixtures"))

from store_tools import (FAKESTORE, PYTHON, FakeStore, Sandbox, gzip_bytes,  # noqa: E402
                         file_route, md5_hex, object_route, release_routes, require_peer, s3_host)

CURL = "/usr/bin/curl"
HOST = s3_host("corvath-releases")
URL = f"https://{HOST}"


class FakeStoreTest(Sandbox):
    @classmethod
    def setUpClass(cls):
        require_peer(os.access(CURL, os.X_OK), "/usr/bin/curl is not installed")
        cls.store = FakeStore(direct_https=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    def setUp(self):
        self.store.clear_requests()

    def options(self, proxy=True):
        """curl's options for one URL (after --next they must be given again)."""
        opts = ["-sS", "--cacert", self.store.ca_file]
        return opts + (["--proxy", self.store.proxy_url] if proxy else [])

    def curl(self, *args, proxy=True, timeout=60):
        """Runs curl; returns (exit status, response heads as text, body bytes)."""
        heads, body = self.tmp / "heads", self.tmp / "body"
        for p in (heads, body):
            p.unlink(missing_ok=True)
        cmd = [CURL, *self.options(proxy), "-D", str(heads), "-o", str(body)]
        done = subprocess.run(cmd + list(args), env=self.env(), capture_output=True,
                              timeout=timeout)
        read = lambda p: p.read_bytes() if p.exists() else b""  # noqa: E731
        return done.returncode, read(heads).decode("latin-1"), read(body)

    def test_raw_headers_head_precedence_and_keep_alive(self):
        self.store.set_routes({
            f"{HOST}/obj": {"headers": [["ETag", '"AbC"x'], ["X-Dup", "1"], ["X-Dup", "2"]],
                            "body_text": "hello"},
            f"HEAD {HOST}/other": {"status": 200, "headers": [["ETag", '"head"']]},
            f"{HOST}/other": {"body_text": "get-only", "headers": [["ETag", '"get"']]},
        })
        # HEAD then GET on one connection: a stray body after HEAD would corrupt the GET.
        rc, heads, body = self.curl("-I", f"{URL}/obj", "--next", *self.options(),
                                    "-D", str(self.tmp / "h2"), "-o", str(self.tmp / "b2"),
                                    f"{URL}/obj")
        self.assertEqual(rc, 0, heads)
        self.assertEqual((self.tmp / "b2").read_bytes(), b"hello")
        for h in (heads, (self.tmp / "h2").read_bytes().decode()):
            self.assertIn('ETag: "AbC"x\r\nX-Dup: 1\r\nX-Dup: 2\r\nContent-Length: 5\r\n', h)

        rc, heads, _ = self.curl("-I", f"{URL}/other")
        self.assertIn('ETag: "head"', heads)
        self.assertIn("Content-Length: 0", heads)
        rc, heads, body = self.curl(f"{URL}/other")
        self.assertEqual((body, 'ETag: "get"' in heads), (b"get-only", True))

        connects = self.store.requests(method="CONNECT")
        reqs = self.store.requests()
        self.assertEqual([r["method"] for r in reqs], ["HEAD", "GET", "HEAD", "GET"])
        self.assertEqual(reqs[0]["conn"], reqs[1]["conn"])
        self.assertNotEqual(reqs[1]["conn"], reqs[2]["conn"])
        self.assertEqual(len(connects), 3)
        first = reqs[0]
        self.assertEqual((first["connect"], first["host"], first["path"], first["route"]),
                         (f"{HOST}:443", HOST, "/obj", f"{HOST}/obj"))
        self.assertEqual(first["sni"], HOST)
        self.assertIn("curl/", first["headers"]["User-Agent"])
        self.assertEqual([r["route"] for r in reqs[2:]], [f"HEAD {HOST}/other", f"{HOST}/other"])

    def test_missing_routes_get_s3_404(self):
        self.store.set_routes({})
        for url in (f"{URL}/release/v1/lib/nothing", "https://unknown.example/x"):
            rc, heads, body = self.curl(url)
            self.assertEqual((rc, last_status(heads)), (0, 404))
            self.assertIn(b"<Code>NoSuchKey</Code>", body)
        self.assertEqual([r["status"] for r in self.store.requests()], [404, 404])

    def test_response_sequences_count_per_method_and_restart(self):
        routes = {f"{HOST}/seq": {"headers": [["X-Common", "yes"]], "responses": [
            {"status": 503}, {"status": 500}, {"body_text": "fine"}]}}
        self.store.set_routes(routes)

        def status(*args):
            return last_status(self.curl(*args)[1])

        got = [status(f"{URL}/seq") for _ in range(4)] + [status("-I", f"{URL}/seq")]
        self.assertEqual(got, [503, 500, 200, 200, 503])
        rc, heads, body = self.curl(f"{URL}/seq")
        self.assertEqual((body, "X-Common: yes" in heads), (b"fine", True))
        self.store.set_routes(routes)  # the same routes again: the sequence starts afresh
        self.assertEqual(status(f"{URL}/seq"), 503)

    def test_framing_and_faults(self):
        ten = "0123456789"
        cases = [
            # name, route, extra curl args, exit status, expected body (None: prefix of ten)
            ("auto", {}, [], 0, ten),
            ("none", {"content_length": "none"}, [], 0, ten),
            ("chunked", {"content_length": "chunked"}, [], 0, ten),
            ("longer", {"content_length": 20}, [], 18, ten),
            ("truncate", {"truncate_after": 4}, [], 18, "0123"),
            ("reset", {"reset_after": 4}, [], 56, None),
            ("drop", {"drop": "reset"}, [], 56, ""),
            ("stall", {"stall_after": 4}, ["--max-time", "2"], 28, "0123"),
            ("delay", {"delay_headers": 30}, ["--max-time", "1"], 28, ""),
        ]
        self.store.set_routes({f"{HOST}/{name}": dict(route, body_text=ten)
                               for name, route, *_ in cases})
        for name, route, args, want_rc, want_body in cases:
            with self.subTest(name):
                rc, heads, body = self.curl(*args, f"{URL}/{name}")
                self.assertEqual(rc, want_rc, heads)
                if want_body is None:
                    self.assertTrue(ten.encode().startswith(body) and len(body) <= 4, body)
                else:
                    self.assertEqual(body, want_body.encode())
                if name == "none":
                    self.assertNotIn("Content-Length", heads)
                    self.assertIn("Connection: close", heads)
                if name == "chunked":
                    self.assertIn("Transfer-Encoding: chunked", heads)

    def test_body_rate_throttles(self):
        self.store.set_routes({f"{HOST}/slow": {"body_text": "x" * 4000, "body_rate": 8000}})
        start = time.monotonic()
        rc, _, body = self.curl(f"{URL}/slow")
        self.assertEqual((rc, len(body)), (0, 4000))
        self.assertGreater(time.monotonic() - start, 0.35)

    def test_body_file_and_release_routes(self):
        big = self.store.path("big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 24)
        lib, header = b"\x7fELF" + os.urandom(5000), b"/* header */\n"
        routes = release_routes("corvath-releases", "us-west-2", "v1.2.0",
                                {"lib.so": lib, "lib.h": header}, gz=2)
        routes[f"{HOST}/big"] = file_route(big)
        self.store.set_routes(routes)

        rc, heads, body = self.curl(f"{URL}/big")
        self.assertEqual(rc, 0)
        self.assertEqual(md5_hex(body), md5_hex(big.read_bytes()))
        self.assertIn(f'ETag: "{md5_hex(body)}"', heads)

        gz = gzip_bytes(lib, 2)
        rc, heads, body = self.curl(f"{URL}/release/v1.2.0/lib/lib.so.gz")
        self.assertEqual((rc, body), (0, gz))
        self.assertIn(f'ETag: "{md5_hex(gz)}"\r\n', heads)
        self.assertIn(f"Content-Length: {len(gz)}\r\n", heads)
        rc, _, body = self.curl(f"{URL}/latest.json")
        self.assertEqual(body, b'{"release": {"version": "v1.2.0"}}')
        self.assertEqual(release_routes("b", "r", "1.2.0", {"x": b""}, gz=False, latest=False,
                                        etag="multipart"),
                         {"b.s3.r.amazonaws.com/release/v1.2.0/lib/x":
                          object_route(b"", f'"{md5_hex(b"")}-2"')})

    def test_tls_verification(self):
        self.store.set_routes({
            "hosts": {f"{mode}.example": {"tls": mode}
                      for mode in ("wrong-host", "untrusted-ca", "expired")}
            | {"refused.example": {"connect_status": 403}},
            "127.0.0.1/ip": {"body_text": "ip"},
            "localhost/ip": {"body_text": "name"},
        })
        for host, want in [("wrong-host.example", 60), ("untrusted-ca.example", 60),
                           ("expired.example", 60), ("refused.example", 56),
                           ("fine.example", 0)]:
            with self.subTest(host):
                self.assertEqual(self.curl(f"https://{host}/x")[0], want)
        self.assertEqual(self.curl("https://127.0.0.1/ip")[2], b"ip")  # an IP address SAN
        port = self.store.https_port
        self.assertEqual(self.curl(f"https://127.0.0.1:{port}/ip", proxy=False)[2], b"ip")
        self.assertEqual(self.curl(f"https://localhost:{port}/ip", proxy=False)[2], b"name")


class LifecycleTest(Sandbox):
    def test_stops_on_sigterm_and_when_its_parent_dies(self):
        store = FakeStore(state_dir=self.tmp / "a").start()
        self.assertTrue(Path(store.ca_file).read_text().startswith("-----BEGIN CERTIFICATE-----"))
        start = time.monotonic()
        self.assertEqual(store.stop(), 0)
        self.assertLess(time.monotonic() - start, 5)

        # A parent that is killed outright: its store must leave by itself.
        state = self.tmp / "b"
        parent = subprocess.Popen(
            [PYTHON, "-c", "import subprocess, sys, time\n"
             "subprocess.Popen([sys.argv[1], sys.argv[2], '--state-dir', sys.argv[3]])\n"
             "time.sleep(60)\n", PYTHON, str(FAKESTORE), str(state)],
            env=self.env())
        try:
            deadline = time.monotonic() + 20
            while not (state / "ready.json").exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            pid = json.loads((state / "ready.json").read_text())["pid"]
        finally:
            parent.send_signal(signal.SIGKILL)
            parent.wait()
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid))


def last_status(heads):
    """The status code of the last response head that curl saw."""
    lines = [line for line in heads.split("\r\n") if line.startswith("HTTP/")]
    return int(lines[-1].split(" ")[1])


def alive(pid):
    """True while the process runs (a zombie waiting for its reaper counts as gone)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


if __name__ == "__main__":
    unittest.main()
