"""The public way under an S3 endpoint named by AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL.

The fake store's CONNECT proxy serves whatever host the tool names, so a mirror with a port and a
path prefix needs no real server: its requests show the path-style URLs the tool formed, and the
CONNECT targets show the host and port it went to.
"""

import shutil
import unittest

from tooltest import BUCKET, HDR, HDR_BYTES, HOST, LIB, LIB_BYTES, StoreTest, release_folder

MIRROR = "mirror.example.com"
ENDPOINT = f"https://{MIRROR}:8443/s3"
FOLDER = release_folder("1.2.0")


class EndpointTest(StoreTest):
    def publish_under(self, root, **kwargs):
        """Publishes the release with every route's "<bucket host>" replaced by `root`."""
        routes = self.publish(**kwargs)
        self.store.set_routes({root + key[len(HOST):]: value for key, value in routes.items()})

    def requested(self):
        return [(r["method"], r["key"]) for r in self.requests()]

    def connects(self):
        return [r["connect"] for r in self.requests(method="CONNECT")]

    def test_public_way_uses_path_style_urls_under_the_endpoint(self):
        root = f"{MIRROR}/s3/{BUCKET}"
        self.publish_under(root)
        cases = [
            # (label, environment, the endpoint named in the log line, its variable)
            ("general variable, trailing slash", {"AWS_ENDPOINT_URL": ENDPOINT + "/"}, ENDPOINT, "AWS_ENDPOINT_URL"),
            ("service variable wins", {"AWS_ENDPOINT_URL_S3": ENDPOINT, "AWS_ENDPOINT_URL": "https://other.example"},
             ENDPOINT, "AWS_ENDPOINT_URL_S3"),
            ("empty service variable counts as unset", {"AWS_ENDPOINT_URL_S3": "", "AWS_ENDPOINT_URL": ENDPOINT},
             ENDPOINT, "AWS_ENDPOINT_URL"),
            ("switch other than true", {"AWS_ENDPOINT_URL": ENDPOINT, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "1",
                                        "INT_LIBRARY_REGION": "eu-north-1"}, ENDPOINT, "AWS_ENDPOINT_URL"),
        ]
        for label, env, shown, variable in cases:
            with self.subTest(label):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.store.clear_requests()
                run = self.run_tool("-dest", str(self.dest), env=env)
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(run.lines, [
                    f"using S3 endpoint {shown} (from {variable})",
                    "no version specified; using latest release v1.2.0",
                    f"processing {LIB}...", f"saved {self.dest / LIB}",
                    f"processing {HDR}...", f"saved {self.dest / HDR}",
                ])
                self.assertEqual(self.requested(), [
                    ("GET", f"{root}/latest.json"),
                    ("HEAD", f"{root}/{FOLDER}/{LIB}.gz"), ("GET", f"{root}/{FOLDER}/{LIB}.gz"),
                    ("HEAD", f"{root}/{FOLDER}/{HDR}.gz"), ("GET", f"{root}/{FOLDER}/{HDR}.gz"),
                ])
                self.assertEqual(set(self.connects()), {f"{MIRROR}:8443"})
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertInstalled(HDR, HDR_BYTES)
                self.assertNoLeftovers()

        with self.subTest("print-version reads latest.json from the endpoint"):
            self.store.clear_requests()
            run = self.run_tool("-print-version", env={"AWS_ENDPOINT_URL": ENDPOINT})
            self.assertEqual((run.rc, run.out), (0, "1.2.0\n"), run)
            self.assertEqual(run.lines, [f"using S3 endpoint {ENDPOINT} (from AWS_ENDPOINT_URL)",
                                         "no version specified; using latest release v1.2.0"])
            self.assertEqual(self.requested(), [("GET", f"{root}/latest.json")])

    def test_without_an_endpoint_runs_are_byte_identical(self):
        self.publish()

        def observe(label, env):
            """Outputs (destination masked), requests and CONNECT targets of four runs."""
            self.store.clear_requests()
            dest = self.tmp / label.replace(" ", "-")
            runs = [self.run_tool("-dest", str(dest), *args, env=env)
                    for args in ((), (), ("-print-version",), ("-print-version", "-version", "v2"))]
            outputs = [(r.rc, r.out, r.err.replace(str(dest), "<dest>")) for r in runs]
            return outputs, self.requested(), self.connects()

        baseline = observe("unset", {})
        prefix = "[corvath-download] "
        self.assertEqual(baseline[0][0], (0, "", "".join(prefix + line + "\n" for line in [
            "no version specified; using latest release v1.2.0",
            f"processing {LIB}...", f"saved <dest>/{LIB}", f"processing {HDR}...", f"saved <dest>/{HDR}"])))
        self.assertIn(("GET", f"{HOST}/{FOLDER}/{LIB}.gz"), baseline[1])
        self.assertEqual(set(baseline[2]), {f"{HOST}:443"})
        for label, env in [
            ("both empty", {"AWS_ENDPOINT_URL_S3": "", "AWS_ENDPOINT_URL": ""}),
            ("switched off", {"AWS_ENDPOINT_URL_S3": ENDPOINT, "AWS_ENDPOINT_URL": "not even a URL",
                              "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "TRUE"}),
        ]:
            with self.subTest(label):
                self.assertEqual(observe(label, env), baseline)

    def test_unusable_endpoint_ends_the_run_before_any_request(self):
        self.publish()
        reason_scheme = "it must be an absolute URL that begins with https://"
        cases = [
            # (variable, value, the value as the message shows it, reason)
            ("AWS_ENDPOINT_URL", "http://127.0.0.1:9000", None, reason_scheme),
            ("AWS_ENDPOINT_URL", "mirror.example.com", None, reason_scheme),
            ("AWS_ENDPOINT_URL_S3", "https://mirror.example.com /s3", None,
             "it may hold only printable ASCII characters and no spaces (percent-encode the others)"),
            ("AWS_ENDPOINT_URL_S3", "https://:443", None, "it has no host"),
            # Secrets in the value never show: user info, query and fragment are redacted.
            ("AWS_ENDPOINT_URL", "https://user:hunter2@mirror.example.com/s3", "https://***@mirror.example.com/s3",
             "it must not carry user credentials"),
            ("AWS_ENDPOINT_URL_S3", "https://mirror.example.com/s3?X-Amz-Signature=hunter2",
             "https://mirror.example.com/s3?***", "it must not carry a query"),
            ("AWS_ENDPOINT_URL", "http://hunter2@127.0.0.1:9000#hunter2", "http://***@127.0.0.1:9000#***",
             reason_scheme),
        ]
        for variable, value, shown, reason in cases:
            message = f'{variable}="{shown or value}" is not a usable S3 endpoint: {reason}'
            for args in (("-dest", str(self.dest), "-version", "1.2.0"), ("-print-version",)):
                with self.subTest(value=value, args=args):
                    self.store.clear_requests()
                    run = self.run_tool(*args, env={variable: value})
                    self.assertEqual((run.rc, run.out, run.lines), (1, "", [message]), run)
                    self.assertNotIn("hunter2", run.err)
                    self.assertEqual(self.store.requests(include_connect=True), [])

        with self.subTest("a given version needs no request, so print-version prints it"):
            run = self.run_tool("-print-version", "-version", "v3.1", env={"AWS_ENDPOINT_URL": "http://x"})
            self.assertEqual((run.rc, run.out, run.err), (0, "3.1\n", ""), run)


if __name__ == "__main__":
    unittest.main()
