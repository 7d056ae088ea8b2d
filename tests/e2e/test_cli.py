"""The command line, the run modes and latest-release resolution, run as a user would."""

import json
import shutil
import subprocess
import unittest

from tooltest import ENDPOINT, HOST, LIB, HDR, StoreTest, object_route


def latest_route(document, status=200, **extra):
    route = object_route(document.encode() if isinstance(document, str) else document, **extra)
    route["status"] = status
    return route


class CommandLine(StoreTest):
    def test_help_writes_usage_alone_and_succeeds(self):
        for flag in ("-h", "-help", "--h", "--help"):
            with self.subTest(flag=flag):
                run = self.run_tool(flag, env={"SKIP_DOWNLOAD": "1"})
                self.assertEqual(run.rc, 0)
                self.assertEqual(run.out, "")
                self.assertTrue(run.err.startswith("Usage of "), run)
                self.assertIn("  -dest string\n    \tdirectory to download the library into (default \".\")\n",
                              run.err)
                self.assertNotIn("skipping", run.err)

    def test_rejected_command_lines_exit_2_before_anything_happens(self):
        cases = [
            (["-dest"], "flag needs an argument: -dest"),
            (["-quiet"], "flag provided but not defined: -quiet"),
            (["-Dest=x"], "flag provided but not defined: -Dest"),
            (["---dest=x"], "bad flag syntax: ---dest=x"),
            (["-header=yes"], 'invalid boolean value "yes" for -header: parse error'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.run_tool(*args, "-dest", str(self.dest)) if args != ["-dest"] else self.run_tool(*args)
                self.assertEqual(run.rc, 2, run)
                first, _, rest = run.err.partition("\n")
                self.assertEqual(first, message)
                self.assertTrue(rest.startswith("Usage of "), run)
                self.assertFalse(self.dest.exists())
                self.assertEqual(self.requests(), [])

    def test_skip_download_judged_by_truthy(self):
        for value in ("1", "no", "off", "yes", " 0"):
            with self.subTest(value=value):
                run = self.run_tool("-dest", str(self.dest), env={"SKIP_DOWNLOAD": value})
                self.assertEqual(run.rc, 0)
                self.assertEqual(run.lines, ["skipping download as requested by SKIP_DOWNLOAD"])
                self.assertFalse(self.dest.exists())
        for value in ("0", "False", "fAlSe", "fal\u017fe"):
            with self.subTest(value=value):
                run = self.run_tool("-dest", str(self.dest), "-version", "1.2.0",
                                    "-header=false", env={"SKIP_DOWNLOAD": value})
                self.assertNotIn("skipping download as requested by SKIP_DOWNLOAD", run.lines)
                self.assertIn(f"processing {LIB}...", run.lines)

    def test_destination_that_cannot_be_created_is_fatal(self):
        blocker = self.tmp / "file"
        blocker.write_text("x")
        for dest, shown in ((str(blocker), f'"{blocker}"'), ("", '""')):
            with self.subTest(dest=dest):
                run = self.run_tool(f"-dest={dest}", "-version", "1.2.0")
                self.assertEqual(run.rc, 1)
                self.assertEqual(len(run.lines), 1, run)
                self.assertTrue(run.lines[0].startswith(f"failed to create destination {shown}: "), run)


class PrintVersion(StoreTest):
    def test_given_version_is_printed_without_network(self):
        run = self.run_tool("-print-version", "-version", "v2.0.1", "-dest", str(self.dest),
                            env={"HTTPS_PROXY": "http://127.0.0.1:9"})
        self.assertEqual((run.rc, run.out, run.err), (0, "2.0.1\n", ""))
        self.assertFalse(self.dest.exists())
        self.assertEqual(self.requests(), [])

    def test_latest_version_is_read_from_the_bucket_root(self):
        self.store.set_routes({f"{HOST}/latest.json": latest_route('{"release":{"version":"v1.4.0"}}')})
        for extra in ({}, {"S3_PRIVATE": "1"}, {"INT_LIBRARY_PATH": "/custom/"}, {"SKIP_DOWNLOAD": "1"}):
            with self.subTest(env=extra):
                self.store.clear_requests()
                run = self.run_tool("-print-version", env=extra)
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(run.out, "1.4.0\n")
                self.assertEqual(run.lines, ["no version specified; using latest release v1.4.0"])
                gets = self.requests("GET")
                self.assertEqual([(g["host"], g["path"]) for g in gets], [(HOST, "/latest.json")])

    def test_latest_version_failures(self):
        prefix = "no --version given and could not resolve the latest release: "
        cases = [
            (None, f"fetch latest.json: HTTP 404: {ENDPOINT}/latest.json"),
            (latest_route('{"release":{"version":1.4}}'), "parse latest.json: "),
            (latest_route(""), "parse latest.json: "),
            (latest_route("\ufeff" + json.dumps({"release": {"version": "1.0"}})), "parse latest.json: "),
            (latest_route('{"release":{"version":"1.0"}} x'), "parse latest.json: "),
            (latest_route('{"release":null}'), "latest.json has no release.version"),
            (latest_route('null'), "latest.json has no release.version"),
            (latest_route('{"release":{"version":""}}'), "latest.json has no release.version"),
            (latest_route("x", status=500), f"fetch latest.json: HTTP 500: {ENDPOINT}/latest.json"),
        ]
        for route, message in cases:
            with self.subTest(message=message, route=route and route.get("body_b64")):
                self.store.set_routes({f"{HOST}/latest.json": route} if route else {})
                run = self.run_tool("-print-version")
                self.assertEqual(run.rc, 1, run)
                self.assertEqual(run.out, "")
                self.assertEqual(len(run.lines), 1, run)
                self.assertTrue(run.lines[0].startswith(prefix + message), run)

    def test_case_folded_member_names_are_accepted(self):
        doc = '{"Release":{"VERSION":"v1.0.0"},"release":{"other":1},"RELEA\u017fE":{"version":"2.5.0"}}'
        self.store.set_routes({f"{HOST}/latest.json": latest_route(doc)})
        run = self.run_tool("-print-version")
        self.assertEqual((run.rc, run.out), (0, "2.5.0\n"), run)

    def test_latest_json_with_another_coding_or_a_huge_number_is_read(self):
        # Content codings other than gzip are handed over untouched, and a number beyond a
        # double's range in an ignored member is still valid JSON.
        big = '{"n":1e400,"m":' + "9" * 400 + ',"release":{"version":"v3.1.4"}}'
        cases = [
            (latest_route('{"release":{"version":"v3.1.4"}}', headers=[["Content-Encoding", coding]]))
            for coding in ("utf-8", "deflate", "aws-chunked", "x-unknown")
        ] + [latest_route(big)]
        for route in cases:
            with self.subTest(headers=route["headers"], body=route["body_b64"][:20]):
                self.store.set_routes({f"{HOST}/latest.json": route})
                run = self.run_tool("-print-version")
                self.assertEqual((run.rc, run.out), (0, "3.1.4\n"), run)

    def test_normal_run_keeps_the_destination_when_latest_fails(self):
        run = self.run_tool("-dest", str(self.dest))
        self.assertEqual(run.rc, 1)
        self.assertTrue(self.dest.is_dir())
        self.assertNotIn(f"processing {LIB}...", run.lines)


class Redirects(StoreTest):
    def latest(self):
        return self.run_tool("-print-version")

    def set_latest(self, route, extra=None):
        routes = {f"{HOST}/latest.json": route}
        routes.update(extra or {})
        self.store.set_routes(routes)

    def test_other_3xx_are_followed_by_the_tools_own_loop_six_times(self):
        routes = {}
        for i in range(8):
            routes[f"{HOST}/r{i}"] = {"status": 300, "headers": [["Location", f"{ENDPOINT}/r{i + 1}"]]}
        self.set_latest({"status": 399, "headers": [["Location", f"{ENDPOINT}/r0"]]}, routes)
        run = self.latest()
        self.assertEqual(run.rc, 1)
        follows = [line for line in run.lines if line.startswith("following redirect to ")]
        self.assertEqual(follows, [f"following redirect to {ENDPOINT}/r{i}" for i in range(6)])
        self.assertTrue(run.lines[-1].endswith(f"too many redirects for {ENDPOINT}/r5"), run)
        self.assertEqual(len(self.requests("GET")), 6)

    def test_head_loop_has_the_same_bound_without_log_lines(self):
        routes = {f"{HOST}/lib/{LIB}": {"status": 300, "headers": [["Location", f"{ENDPOINT}/r0"]]}}
        for i in range(8):
            routes[f"{HOST}/r{i}"] = {"status": 300, "headers": [["Location", f"{ENDPOINT}/r{i + 1}"]]}
        routes[f"{HOST}/lib/{LIB}.gz"] = {"status": 404}
        self.store.set_routes(routes)
        run = self.run_tool("-header=false", "-dest", str(self.dest), env={"INT_LIBRARY_PATH": "lib"})
        self.assertEqual(run.rc, 1)
        self.assertFalse(any(line.startswith("following redirect") for line in run.lines), run)
        self.assertTrue(run.lines[-1].endswith(f"too many redirects for {ENDPOINT}/r5"), run)
        heads = [r["path"] for r in self.requests("HEAD")]
        self.assertEqual(heads, [f"/lib/{LIB}.gz", f"/lib/{LIB}", "/r0", "/r1", "/r2", "/r3", "/r4"])

    def test_standard_redirects_are_followed_by_the_client(self):
        doc = object_route(b'{"release":{"version":"3.0.0"}}')
        # latest.json is the first of `hops` redirects in a row; the Location values are relative.
        for hops, ok in ((9, True), (10, False)):
            with self.subTest(hops=hops):
                routes = {f"{HOST}/final.json": doc}
                statuses = [301, 302, 303, 307, 308]
                for i in range(1, hops):
                    target = f"/c{i + 1}" if i + 1 < hops else "/final.json"
                    routes[f"{HOST}/c{i}"] = {"status": statuses[i % 5], "headers": [["Location", target]]}
                self.set_latest({"status": 302, "headers": [["Location", "c1"]]}, routes)
                self.store.clear_requests()
                run = self.latest()
                self.assertFalse(any(line.startswith("following redirect") for line in run.lines), run)
                if ok:
                    self.assertEqual((run.rc, run.out), (0, "3.0.0\n"), run)
                    self.assertEqual(len(self.requests("GET")), 10)
                else:
                    self.assertEqual(run.rc, 1)
                    self.assertIn("stopped after 10 redirects", run.err)
                    self.assertEqual(len(self.requests("GET")), 10)

    def test_statuses_other_than_200_fail_with_their_code(self):
        for status in (204, 206, 299, 304, 404, 500):
            with self.subTest(status=status):
                self.set_latest({"status": status, "body_text": "" if status in (204, 304) else "no"})
                run = self.latest()
                self.assertEqual(run.rc, 1)
                self.assertTrue(run.lines[-1].endswith(f"HTTP {status}: {ENDPOINT}/latest.json"), run)

    def test_location_values(self):
        doc = '{"release":{"version":"1.0.0"}}'
        self.set_latest(latest_route(doc, headers=[["Location", f"{ENDPOINT}/elsewhere"]]))
        self.assertEqual(self.latest().out, "1.0.0\n", "a 200 with Location is a success")

        self.set_latest({"status": 300, "headers": [["Location", "/relative.json"]]},
                        {f"{HOST}/relative.json": latest_route(doc)})
        run = self.latest()
        self.assertEqual(run.rc, 1)
        self.assertIn('"/relative.json"', run.lines[-1])

        for status in (300, 301):
            with self.subTest(status=status):
                self.set_latest({"status": status, "headers": [["Location", f"http://{HOST}/plain.json"]]})
                self.store.clear_requests()
                run = self.latest()
                self.assertEqual(run.rc, 1)
                self.assertIn(f'"http://{HOST}/plain.json"', run.lines[-1])
                self.assertIn("only https", run.lines[-1])
                self.assertEqual(len(self.requests("GET")), 1)


class Proxies(StoreTest):
    def test_requests_go_through_the_proxy_named_by_either_spelling(self):
        self.store.set_routes({f"{HOST}/latest.json": latest_route('{"release":{"version":"1.0.0"}}')})
        for variable in ("HTTPS_PROXY", "https_proxy"):
            with self.subTest(variable=variable):
                self.store.clear_requests()
                env = {"HTTPS_PROXY": None, "SSL_CERT_FILE": self.store.ca_file, variable: self.store.proxy_url}
                run = self.run_tool("-print-version", env=env)
                self.assertEqual(run.out, "1.0.0\n", run)
                connects = self.store.requests(method="CONNECT")
                self.assertEqual([c["host"] for c in connects], [f"{HOST}:443"])
                self.assertEqual(self.requests("GET")[0]["headers"].get("Host"), HOST)

    def test_no_proxy_sends_the_host_direct(self):
        run = self.run_tool("-print-version", env={"NO_PROXY": f".{HOST.split('.', 1)[1]}"})
        self.assertEqual(run.rc, 1)
        self.assertEqual(self.store.requests(include_connect=True), [])

    def test_certificates_are_always_verified(self):
        self.store.set_routes({f"{HOST}/latest.json": latest_route('{"release":{"version":"1.0.0"}}')})
        run = self.run_tool("-print-version", env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
        self.assertEqual(run.rc, 1)
        self.assertEqual(self.requests("GET"), [])
        self.assertIn("fetch latest.json: GET", run.lines[-1])

    def test_certificate_directory_alone_is_trusted_beside_the_system_store(self):
        # SSL_CERT_DIR without SSL_CERT_FILE: the store's CA in a hashed directory is trusted (the
        # system's certificates come from their own directory then, not the whole bundle per
        # connection); without it in there, the store is not.
        self.store.set_routes({f"{HOST}/latest.json": latest_route('{"release":{"version":"1.0.0"}}')})
        digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.store.ca_file], check=True,
                                capture_output=True, text=True).stdout.strip()
        for holds_ca in (True, False):
            with self.subTest(holds_ca=holds_ca):
                certs = self.tmp / f"certs-{holds_ca}"
                certs.mkdir()
                if holds_ca:
                    shutil.copy(self.store.ca_file, certs / f"{digest}.0")
                run = self.run_tool("-print-version", env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": str(certs)})
                if holds_ca:
                    self.assertEqual((run.rc, run.out), (0, "1.0.0\n"), run)
                else:
                    self.assertEqual(run.rc, 1, run)
                    self.assertIn("fetch latest.json: GET", run.lines[-1])


if __name__ == "__main__":
    unittest.main()
