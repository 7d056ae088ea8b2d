"""The public way against Debian's nginx serving a release store from a directory over HTTPS.

The tool asks for https://<bucket>.s3.us-west-2.amazonaws.com/... through HTTPS_PROXY, a
loopback CONNECT proxy that tunnels to nginx, which holds a certificate for that name from a test
CA. nginx's ETags are "<mtime>-<size>" in hexadecimal, never an MD5, so here the content checks
step aside and the sidecar and the size rule decide.

Folders of the store (the tool is pointed at one with INT_LIBRARY_PATH):
- /release/v1.2.0/lib and /latest.json, /plain/...: plain static files (.gz as application/gzip);
- /gzstatic/...: gzip_static on, with the .gz names themselves not served, so a raw GET that
  accepts gzip gets the .gz file's bytes as Content-Encoding: gzip;
- /encoded/...: .gz files mislabelled with Content-Encoding: gzip.

Skipped when /usr/sbin/nginx is missing.
"""

import json
import os
import random
import re
import shutil
import tempfile
import unittest

from tooltest import HDR, LIB, Run, gzip_bytes, native_path, tool_binary
from store_tools import require_peer

import real_peers
from real_peers import PeerTest

LIB_DATA = random.Random(11).randbytes(400_000) + bytes(range(256)) * 1500
HDR_DATA = b"#pragma once\nint corvath_version(void);\n"
HOST = "corvath-releases.s3.%s.amazonaws.com" % real_peers.REGION
NGINX_ETAG = re.compile(r"[0-9a-f]+-[0-9a-f]+")

CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  types {{ application/gzip gz; application/json json; text/plain h; }}
  default_type application/octet-stream;
  log_format peer '$request_method $request_uri $status $sent_http_content_encoding';
  access_log {dir}/access.log peer;
  client_body_temp_path {dir}/temp/body;
  proxy_temp_path {dir}/temp/proxy;
  fastcgi_temp_path {dir}/temp/fastcgi;
  uwsgi_temp_path {dir}/temp/uwsgi;
  scgi_temp_path {dir}/temp/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name {host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {dir}/root;
    location /gzstatic/ {{
      gzip_static on;
      location ~ \\.gz$ {{ return 404; }}
    }}
    location ~ ^/encoded/.*\\.gz$ {{
      add_header Content-Encoding gzip;
    }}
  }}
}}
"""


def parse_access_line(line):
    method, uri, status, encoding = line.split(" ")
    return method, uri, int(status), encoding


class PublicWayAgainstNginxTest(PeerTest):
    @classmethod
    def setUpClass(cls):
        tool_binary()
        require_peer(os.access(real_peers.NGINX, os.X_OK), "nginx is not installed")
        require_peer(real_peers.have_cryptography(), "python3-cryptography is not installed")

        cls.dir = tempfile.mkdtemp(prefix="public-nginx-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        certs = real_peers.make_certificates(cls.dir)
        cls.ca_file = certs["ca.pem"]
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(cls.root)
        os.makedirs(os.path.join(cls.dir, "temp"))
        conf = os.path.join(cls.dir, "nginx.conf")
        pid_file = os.path.join(cls.dir, "nginx.pid")
        for attempt in range(3):
            # Another process may take the free port before nginx binds it; then pick another.
            port = real_peers.free_port()
            with open(conf, "w") as f:
                f.write(CONFIG.format(dir=cls.dir, port=port, host=HOST, cert=certs["cert.pem"], key=certs["key.pem"]))
            try:
                # nginx writes its pid file only once it listens, so the port is surely its own.
                real_peers.start_server(
                    cls, [real_peers.NGINX, "-p", cls.dir, "-e", os.path.join(cls.dir, "error.log"), "-c", conf],
                    os.path.join(cls.dir, "nginx.out"),
                    lambda: port if os.path.exists(pid_file) and real_peers.accepting(port) else None)
                break
            except RuntimeError:
                if attempt == 2:
                    raise
        cls.proxy_port, cls.proxy_targets = real_peers.start_proxy(cls, port, cls.dir)
        cls.peer = real_peers.Peer(port, cls.ca_file)
        cls.log = real_peers.RequestLog(os.path.join(cls.dir, "access.log"), parse_access_line,
                                        lambda path: cls.peer.request("GET", path))

    # -- the store --------------------------------------------------------------------------

    def folder(self, kind):
        """A fresh folder of the store for this test, as a path below the root ("plain/<test>")."""
        path = "%s/%s" % (kind, self._testMethodName)
        os.makedirs(os.path.join(self.root, path))
        return path

    def store_file(self, folder, name, data, mtime=None):
        path = os.path.join(self.root, folder, name)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def etag(self, folder, name, method="HEAD", **headers):
        status, hdrs, _ = self.peer.request(method, "/%s/%s" % (folder, name), headers=headers)
        self.assertEqual(status, 200, name)
        etag = hdrs["etag"].strip('"')
        self.assertRegex(etag, NGINX_ETAG)
        return etag

    def publish_release(self, tree, version):
        """latest.json in `tree` naming `version`, and the release folder below it holding both
        artifacts and their .gz copies; returns that folder."""
        folder = os.path.join(tree, "release/v%s/lib" % version.lstrip("v"))
        os.makedirs(os.path.join(self.root, folder))
        self.store_file(tree, "latest.json", json.dumps({"release": {"version": version}}).encode())
        for name, data in ((LIB, LIB_DATA), (HDR, HDR_DATA)):
            self.store_file(folder, name, data)
            self.store_file(folder, name + ".gz", gzip_bytes(data))
        return folder

    def assertFreshInstallFromGz(self, run, requests, lines_before, latest_uri, folder):
        """A run without a version that installed both artifacts from their .gz copies."""
        self.assertEqual(run.rc, 0, run)
        # The .gz ETags are not MD5s: the gzip stream alone vouches for the content, silently.
        self.assertEqual(run.lines, lines_before + [
            f"processing {LIB}...", f"saved {native_path('out/' + LIB)}",
            f"processing {HDR}...", f"saved {native_path('out/' + HDR)}",
        ])
        self.assertEqual(requests, [
            ("GET", latest_uri, 200, "-"),
            ("HEAD", f"/{folder}/{LIB}.gz", 200, "-"), ("GET", f"/{folder}/{LIB}.gz", 200, "-"),
            ("HEAD", f"/{folder}/{HDR}.gz", 200, "-"), ("GET", f"/{folder}/{HDR}.gz", 200, "-"),
        ])
        for name, data in ((LIB, LIB_DATA), (HDR, HDR_DATA)):
            self.assertInstalled(self.out / name, data)
            self.assertEqual(self.sidecar(name), self.etag(folder, name + ".gz"))
        self.assertNoLeftovers(self.out)

    def url(self, folder, name):
        return "https://%s/%s/%s" % (HOST, folder, name)

    # -- running the tool -------------------------------------------------------------------

    def fetch(self, *args, folder=None, **env):
        """Runs the tool into ./out; returns (Run, [(method, uri, status, content coding), ...])."""
        start = self.log.mark()
        if folder:
            env["INT_LIBRARY_PATH"] = "/%s/" % folder
        run = Run(self.tool("-dest", "out", *args, **env))
        return run, self.log.since(start)

    @property
    def out(self):
        return self.tmp / "out"

    def sidecar(self, name):
        return (self.out / (name + ".etag")).read_text()

    def drop_sidecars(self, *names):
        for name in names:
            os.unlink(self.out / (name + ".etag"))

    def assertLines(self, run, patterns):
        """Every line matches its pattern, whole; plain strings are matched literally."""
        self.assertEqual(len(run.lines), len(patterns), run)
        for line, pattern in zip(run.lines, patterns):
            if isinstance(pattern, str):
                self.assertEqual(line, pattern, run)
            else:
                self.assertRegex(line, pattern)

    @staticmethod
    def note(etag, name):
        return re.compile("^" + re.escape(f'note: multipart ETag "{etag}" is not an MD5; skipping content check for '
                                          f".{name}.part-") + r"\d+$")

    # -- tests ------------------------------------------------------------------------------

    def test_latest_release_from_plain_gz_files(self):
        folder = self.publish_release("", "v1.2.0")
        status, hdrs, _ = self.peer.request("HEAD", f"/{folder}/{LIB}.gz")
        self.assertEqual((status, hdrs["content-type"], hdrs.get("content-encoding")), (200, "application/gzip", None))

        run, requests = self.fetch()
        self.assertFreshInstallFromGz(run, requests, ["no version specified; using latest release v1.2.0"],
                                      "/latest.json", folder)
        with open(self.proxy_targets) as f:
            self.assertIn(HOST + ":443", f.read().split())

        run, requests = self.fetch()
        self.assertEqual(run.lines, [
            "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"{LIB} is up-to-date",
            f"processing {HDR}...", f"{HDR} is up-to-date",
        ])
        self.assertEqual([r[:2] for r in requests], [
            ("GET", "/latest.json"), ("HEAD", f"/{folder}/{LIB}.gz"), ("HEAD", f"/{folder}/{HDR}.gz")])

        # Without a sidecar only the size is left, and a .gz object's length is not the artifact's.
        self.drop_sidecars(LIB, HDR)
        run, requests = self.fetch("-version", "1.2.0")
        self.assertEqual(run.lines, [
            f"processing {LIB}...", f"{LIB} differs from remote, re-downloading", f"saved {native_path('out/' + LIB)}",
            f"processing {HDR}...", f"{HDR} differs from remote, re-downloading", f"saved {native_path('out/' + HDR)}",
        ])
        self.assertEqual([r[0] for r in requests], ["HEAD", "GET"] * 2)
        self.assertEqual(self.sidecar(LIB), self.etag(folder, LIB + ".gz"))

    def test_raw_files_skip_the_content_check_and_fall_back_on_size(self):
        folder = self.folder("plain")
        self.store_file(folder, LIB, LIB_DATA, mtime=1_700_000_000)
        self.store_file(folder, HDR, HDR_DATA)
        lib_etag, hdr_etag = self.etag(folder, LIB), self.etag(folder, HDR)

        run, requests = self.fetch("-version", "1.2.0", folder=folder)
        self.assertEqual(run.rc, 0, run)
        self.assertLines(run, [
            f"processing {LIB}...", self.note(lib_etag, LIB), f"saved {native_path('out/' + LIB)}",
            f"processing {HDR}...", self.note(hdr_etag, HDR), f"saved {native_path('out/' + HDR)}",
        ])
        self.assertEqual([r[:3] for r in requests], [
            ("HEAD", f"/{folder}/{LIB}.gz", 404), ("HEAD", f"/{folder}/{LIB}", 200), ("GET", f"/{folder}/{LIB}", 200),
            ("HEAD", f"/{folder}/{HDR}.gz", 404), ("HEAD", f"/{folder}/{HDR}", 200), ("GET", f"/{folder}/{HDR}", 200),
        ])
        self.assertInstalled(self.out / LIB, LIB_DATA)
        self.assertInstalled(self.out / HDR, HDR_DATA)
        self.assertEqual((self.sidecar(LIB), self.sidecar(HDR)), (lib_etag, hdr_etag))
        self.assertNoLeftovers(self.out)

        # The file changes on the server (same size, new time): its ETag and the sidecar part.
        changed = LIB_DATA[::-1]
        self.store_file(folder, LIB, changed, mtime=1_700_000_100)
        new_etag = self.etag(folder, LIB)
        self.assertNotEqual(new_etag, lib_etag)
        run, requests = self.fetch("-version", "1.2.0", "-header=false", folder=folder)
        self.assertLines(run, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                               self.note(new_etag, LIB), f"saved {native_path('out/' + LIB)}"])
        self.assertInstalled(self.out / LIB, changed)
        self.assertEqual(self.sidecar(LIB), new_etag)

        # No sidecar: an ETag that is not an MD5 leaves the decision to the size.
        self.drop_sidecars(LIB, HDR)
        run, requests = self.fetch("-version", "1.2.0", folder=folder)
        self.assertEqual(run.lines, [
            f"processing {LIB}...", f"{LIB} verified by size only (multipart ETag, no sidecar)", f"{LIB} is up-to-date",
            f"processing {HDR}...", f"{HDR} verified by size only (multipart ETag, no sidecar)", f"{HDR} is up-to-date",
        ])
        self.assertEqual([r[0] for r in requests], ["HEAD", "HEAD"] * 2)

        (self.out / LIB).write_bytes(changed[:-1])
        run, _ = self.fetch("-version", "1.2.0", "-header=false", folder=folder)
        self.assertLines(run, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                               self.note(new_etag, LIB), f"saved {native_path('out/' + LIB)}"])
        self.assertInstalled(self.out / LIB, changed)

    def test_large_objects_come_as_ranges_on_condition_of_nginx_etags(self):
        big = random.Random(5).randbytes((9 << 20) + 7)
        base = self.folder("plain")
        for copy in ("raw", "gz"):
            with self.subTest(copy):
                folder = f"{base}/{copy}"
                os.makedirs(os.path.join(self.root, folder))
                name = LIB + (".gz" if copy == "gz" else "")
                served = gzip_bytes(big) if copy == "gz" else big
                self.assertGreaterEqual(len(served), 8 << 20)
                self.store_file(folder, name, served)
                etag = self.etag(folder, name)
                shutil.rmtree(self.out, ignore_errors=True)

                # Every connection at once (a test build's setting): these are the parts as planned.
                run, requests = self.fetch("-version", "1.2.0", "-header=false", folder=folder,
                                           CORVATH_CONNECTIONS="4", CORVATH_TEST_RANGE_PROBE_MS="0")
                self.assertEqual(run.rc, 0, run)
                heads = [("HEAD", f"/{folder}/{LIB}.gz", 404), ("HEAD", f"/{folder}/{LIB}", 200)] \
                    if copy == "raw" else [("HEAD", f"/{folder}/{LIB}.gz", 200)]
                self.assertEqual([r[:3] for r in requests], heads + [("GET", f"/{folder}/{name}", 206)] * 4)
                if copy == "raw":
                    self.assertLines(run, [f"processing {LIB}...", self.note(etag, LIB), f"saved {native_path('out/' + LIB)}"])
                self.assertInstalled(self.out / LIB, big)
                self.assertEqual(self.sidecar(LIB), etag)
                self.assertNoLeftovers(self.out)

    def test_gzip_static_raw_get_is_decoded_by_the_client(self):
        folder = self.folder("gzstatic")
        self.store_file(folder, LIB, LIB_DATA, mtime=1_700_000_000)
        self.store_file(folder, LIB + ".gz", gzip_bytes(LIB_DATA), mtime=1_700_000_050)
        head_etag = self.etag(folder, LIB)
        get_etag = self.etag(folder, LIB, method="GET", **{"Accept-Encoding": "gzip"})
        self.assertNotEqual(head_etag, get_etag)  # nginx sends the .gz file's ETag with it

        run, requests = self.fetch("-version", "1.2.0", "-header=false", folder=folder)
        self.assertEqual(run.rc, 0, run)
        self.assertLines(run, [f"processing {LIB}...", self.note(get_etag, LIB), f"saved {native_path('out/' + LIB)}"])
        self.assertEqual(requests, [
            ("HEAD", f"/{folder}/{LIB}.gz", 404, "-"), ("HEAD", f"/{folder}/{LIB}", 200, "-"),
            ("GET", f"/{folder}/{LIB}", 200, "gzip"),
        ])
        self.assertInstalled(self.out / LIB, LIB_DATA)
        # The sidecar keeps the ETag of the GET that delivered the bytes ...
        self.assertEqual(self.sidecar(LIB), get_etag)

        # ... which is not the one HEAD reports, so every run fetches the file again.
        run, requests = self.fetch("-version", "1.2.0", "-header=false", folder=folder)
        self.assertLines(run, [f"processing {LIB}...", f"{LIB} differs from remote, re-downloading",
                               self.note(get_etag, LIB), f"saved {native_path('out/' + LIB)}"])
        self.assertEqual([r[0] for r in requests], ["HEAD", "HEAD", "GET"])
        self.assertInstalled(self.out / LIB, LIB_DATA)

    def test_gz_file_labelled_gzip_coded_falls_back_to_raw(self):
        folder = self.folder("encoded")
        self.store_file(folder, LIB, LIB_DATA)
        self.store_file(folder, LIB + ".gz", gzip_bytes(LIB_DATA))
        raw_etag = self.etag(folder, LIB)

        run, requests = self.fetch("-version", "1.2.0", "-header=false", folder=folder)
        self.assertEqual(run.rc, 0, run)
        # The client undoes the coding, so the decompressor meets the raw bytes every time.
        failure = re.compile("^" + re.escape("download attempt failed: invalid gzip stream from "
                                             f"{self.url(folder, LIB)}.gz: ") + ".+$")
        self.assertLines(run, [
            f"processing {LIB}...",
            failure, f"retrying {LIB} (attempt 2/3)",
            failure, f"retrying {LIB} (attempt 3/3)",
            failure,
            f"compressed download of {LIB} failed after 3 attempts; falling back to raw",
            self.note(raw_etag, LIB), f"saved {native_path('out/' + LIB)}",
        ])
        self.assertEqual(requests, [("HEAD", f"/{folder}/{LIB}.gz", 200, "gzip")]
                         + [("GET", f"/{folder}/{LIB}.gz", 200, "gzip")] * 3
                         + [("GET", f"/{folder}/{LIB}", 200, "-")])
        self.assertInstalled(self.out / LIB, LIB_DATA)
        self.assertEqual(self.sidecar(LIB), raw_etag)
        self.assertNoLeftovers(self.out)


    def test_mirror_under_a_path_prefix_reached_directly(self):
        # A plain static tree in the bucket's layout below /mirror/<bucket>, on nginx's own
        # loopback port: no proxy, the test CA from SSL_CERT_FILE.
        bucket, version = "corvath-mirror", "1.2.0"
        tree = "mirror/%s" % bucket
        folder = self.publish_release(tree, version)
        endpoint = "https://127.0.0.1:%d/mirror" % self.peer.port
        env = {"AWS_ENDPOINT_URL": endpoint + "/", "INT_LIBRARY_BUCKET": bucket, "HTTPS_PROXY": None}
        announce = f"using S3 endpoint {endpoint} (from AWS_ENDPOINT_URL)"
        with open(self.proxy_targets) as f:
            proxied_before = len(f.read().split())

        run, requests = self.fetch(**env)
        self.assertFreshInstallFromGz(run, requests, [announce, f"no version specified; using latest release {version}"],
                                      f"/{tree}/latest.json", folder)

        run, requests = self.fetch("-version", version, **env)
        self.assertEqual(run.lines, [announce, f"processing {LIB}...", f"{LIB} is up-to-date",
                                     f"processing {HDR}...", f"{HDR} is up-to-date"])
        self.assertEqual([r[:2] for r in requests], [("HEAD", f"/{folder}/{LIB}.gz"), ("HEAD", f"/{folder}/{HDR}.gz")])

        # A release the mirror does not hold: both metadata requests answer 404, the library's
        # failure is fatal and the header is not tried.
        shutil.rmtree(self.out)
        run, requests = self.fetch("-version", "9.9.9", **env)
        missing = f"{endpoint}/{bucket}/release/v9.9.9/lib/{LIB}"
        self.assertEqual(run.rc, 1, run)
        self.assertEqual(run.lines, [announce, f"processing {LIB}...",
                                     f"failed to download {LIB}: could not reach {missing}: HTTP 404: {missing}"])
        self.assertEqual([r[:3] for r in requests], [("HEAD", f"/{tree}/release/v9.9.9/lib/{LIB}.gz", 404),
                                                     ("HEAD", f"/{tree}/release/v9.9.9/lib/{LIB}", 404)])
        self.assertEqual(os.listdir(self.out), [])
        with open(self.proxy_targets) as f:
            self.assertEqual(f.read().split()[proxied_before:], [])

if __name__ == "__main__":
    unittest.main()
