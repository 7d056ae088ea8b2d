"""The private way against a real `aws` (Debian's awscli) and a local S3 server (s3rver).

The AWS tool addresses the bucket by its real virtual-hosted name
(<bucket>.s3.<region>.amazonaws.com). It reaches it through HTTPS_PROXY: a loopback CONNECT
proxy that tunnels every request to s3rver, which serves TLS with a certificate from a test CA
and maps such host names to buckets by itself. The tool under test only passes the proxy
setting on to its child, as it passes on the whole environment.

Set up with scripts/setup-s3rver.sh; skipped when node, the installed s3rver or aws is missing.
"""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from test_private import BIN, PREFIX, artifact_base

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))

from store_tools import require_peer  # noqa: E402
from real_peers import (PROXY, PYTHON, S3RVER, find_node, have_cryptography,  # noqa: E402
                        make_certificates, start_and_read_port)

AWS = "/usr/bin/aws"  # Debian's; a pyenv aws earlier on the machine's PATH must not be used
BUCKET = "corvath-private"
REGION = "us-west-2"


class PrivateWayAgainstS3rverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("CORVATH_BIN is not set")
        node = find_node()
        require_peer(node is not None, "node is not installed")
        require_peer(os.path.exists(S3RVER), "s3rver is not installed (scripts/setup-s3rver.sh)")
        require_peer(os.access(AWS, os.X_OK), "Debian's awscli is not installed")
        require_peer(have_cryptography(), "python3-cryptography is not installed")

        base = artifact_base()
        cls.lib = base + ".so"
        cls.header = base + ".h"

        cls.tmp = tempfile.mkdtemp(prefix="private-s3rver-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        certs = make_certificates(cls.tmp)
        data = os.path.join(cls.tmp, "s3data")
        os.makedirs(data)

        s3_port = start_and_read_port(
            cls,
            [node, S3RVER, "-d", data, "-a", "127.0.0.1", "-p", "0", "--silent",
             "--key", certs["key.pem"], "--cert", certs["cert.pem"], "--configure-bucket", BUCKET],
            "S3rver listening on",
            os.path.join(cls.tmp, "s3rver.log"),
        )
        cls.s3_port = s3_port
        cls.proxy_log = os.path.join(cls.tmp, "proxy-targets.log")
        proxy_port = start_and_read_port(
            cls,
            [PYTHON, PROXY, "--upstream-port", str(s3_port), "--log", cls.proxy_log],
            "PORT",
            os.path.join(cls.tmp, "proxy.log"),
        )

        empty = os.path.join(cls.tmp, "empty-aws-file")
        open(empty, "w").close()
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        cls.aws_env = {
            "PATH": "/usr/bin:/bin",
            "HOME": cls.home,
            "HTTPS_PROXY": "http://127.0.0.1:%d" % proxy_port,
            "AWS_CA_BUNDLE": certs["ca.pem"],
            "AWS_ACCESS_KEY_ID": "S3RVER",
            "AWS_SECRET_ACCESS_KEY": "S3RVER",
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": empty,
            "AWS_SHARED_CREDENTIALS_FILE": empty,
        }

        # Library bytes with every byte value, so any text-mode mangling shows.
        cls.lib_bytes = bytes(range(256)) * 64 + b"corvath library"
        cls.header_bytes = b"#pragma once\nint corvath_version(void);\n"
        for key, content in (("libs/stable/" + cls.lib, cls.lib_bytes),
                             ("libs/stable/" + cls.header, cls.header_bytes),
                             ("only-library/" + cls.lib, cls.lib_bytes)):
            source = os.path.join(cls.tmp, "upload")
            with open(source, "wb") as f:
                f.write(content)
            put = subprocess.run(
                [AWS, "s3", "cp", source, "s3://%s/%s" % (BUCKET, key), "--region", REGION],
                env=cls.aws_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
            )
            if put.returncode != 0:
                raise RuntimeError("uploading %s failed: %s" % (key, put.stderr.decode(errors="replace")))

    def run_tool(self, prefix, *args, **extra):
        work = tempfile.mkdtemp(prefix="work-", dir=self.tmp)
        env = dict(self.aws_env, S3_PRIVATE="1", INT_LIBRARY_BUCKET=BUCKET, INT_LIBRARY_PATH=prefix, **extra)
        proc = subprocess.run(
            [BIN, *args], env=env, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
            preexec_fn=lambda: os.umask(0o077),
        )
        return proc, work

    def proxy_targets(self):
        with open(self.proxy_log) as f:
            return f.read().split()

    def test_real_copy_installs_library_and_header(self):
        before = len(self.proxy_targets())
        proc, work = self.run_tool("/libs/stable/", "-dest", "lib")
        stderr = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertEqual(proc.stdout, b"")
        for name, content in ((self.lib, self.lib_bytes), (self.header, self.header_bytes)):
            path = os.path.join(work, "lib", name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, name)
        self.assertIn(PREFIX + "copying s3://%s/libs/stable/%s via aws cli...\n" % (BUCKET, self.lib), stderr)
        # The child really went through the proxy, by the bucket's virtual-hosted name.
        self.assertIn("%s.s3.%s.amazonaws.com:443" % (BUCKET, REGION), self.proxy_targets()[before:])

    def test_missing_key_reports_tool_failure(self):
        proc, work = self.run_tool("missing")
        stderr = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 1, stderr)
        uri = "s3://%s/missing/%s" % (BUCKET, self.lib)
        # The AWS tool's own complaint reaches our standard error, unprefixed, before our verdict.
        self.assertRegex(stderr, r"(?m)^fatal error: .*(404|Not Found)")
        self.assertTrue(
            stderr.endswith(PREFIX + "failed to download %s: aws s3 cp %s failed: exit status 1\n" % (self.lib, uri)),
            stderr,
        )
        self.assertEqual(os.listdir(work), [])

    def test_missing_header_is_a_warning(self):
        proc, work = self.run_tool("only-library")
        stderr = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, stderr)
        with open(os.path.join(work, self.lib), "rb") as f:
            self.assertEqual(f.read(), self.lib_bytes)
        uri = "s3://%s/only-library/%s" % (BUCKET, self.header)
        self.assertTrue(
            stderr.endswith(
                PREFIX + "warning: could not fetch header %s: aws s3 cp %s failed: exit status 1\n" % (self.header, uri)
            ),
            stderr,
        )

    def test_write_pin_leaves_out_missing_platforms_and_stops_on_other_failures(self):
        proc, work = self.run_tool("libs/stable", "-write-pin", "corvath.pin.json", "-version", "1.2.0")
        stderr = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, stderr)
        pin = os.path.join(work, "corvath.pin.json")
        with open(pin) as f:
            written = json.load(f)
        entry = lambda data: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}  # noqa: E731
        want = {self.lib: entry(self.lib_bytes), self.header: entry(self.header_bytes)}
        self.assertEqual(written, {"artifacts": want, "version": "v1.2.0"})
        # Every other platform is missing: a note each, and the tool's 404 answers are not shown.
        notes = [l for l in stderr.splitlines() if l.endswith(" is not in the store; left out of the pin")]
        self.assertEqual(len(notes), 16, stderr)
        self.assertIn(PREFIX + "note: corvath-darwin-arm64.dylib is not in the store; left out of the pin", notes)
        self.assertNotIn("An error occurred", stderr)
        self.assertEqual(os.listdir(work), ["corvath.pin.json"])

        # A failure other than a missing object (a region the tool refuses) stops the run, and the
        # pin file stays as it was.
        with open(os.path.join(work, "corvath.pin.json"), "w") as f:
            f.write("previous\n")
        proc, _ = self.run_tool("libs/stable", "-write-pin", pin, "-version", "1.2.0", INT_LIBRARY_REGION="no region!")
        stderr = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 1, stderr)
        self.assertIn("region", stderr.rsplit(PREFIX, 1)[0])  # the tool's own complaint, before our verdict
        self.assertRegex(stderr.splitlines()[-1],
                         r"failed to download corvath-linux-386\.so: aws s3api head-object "
                         r"s3://corvath-private/libs/stable/corvath-linux-386\.so failed: exit status \d+$")
        with open(pin) as f:
            self.assertEqual(f.read(), "previous\n")
        self.assertEqual(os.listdir(work), ["corvath.pin.json"])

    def test_endpoint_variable_is_left_to_the_aws_tool(self):
        # The tool hands its environment to aws unchanged and neither checks nor announces the
        # endpoint on this way. An aws that honours AWS_ENDPOINT_URL goes straight to s3rver
        # (NO_PROXY names it); one that predates the variable goes to the bucket's own host,
        # which the proxy tunnels to s3rver as well, so every request stays on loopback.
        endpoint = "https://127.0.0.1:%d" % self.s3_port
        before = len(self.proxy_targets())
        proc, work = self.run_tool("/libs/stable/", "-dest", "lib", "-header=false",
                                   AWS_ENDPOINT_URL=endpoint, NO_PROXY="127.0.0.1")
        stderr = proc.stderr.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertNotIn("using S3 endpoint", stderr)
        with open(os.path.join(work, "lib", self.lib), "rb") as f:
            self.assertEqual(f.read(), self.lib_bytes)
        went_to = self.proxy_targets()[before:]
        if "%s.s3.%s.amazonaws.com:443" % (BUCKET, REGION) in went_to:
            version = subprocess.run([AWS, "--version"], env=self.aws_env, capture_output=True, timeout=60)
            self.skipTest("%s ignores AWS_ENDPOINT_URL (the AWS CLI reads it from 2.13 on): it went to the "
                          "bucket's own host through the proxy" % version.stdout.decode().split(" ")[0])
        self.assertEqual(went_to, [])

if __name__ == "__main__":
    unittest.main()
