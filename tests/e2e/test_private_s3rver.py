"""The private way against a real `aws` (Debian's awscli) and a local S3 server (s3rver).

The AWS tool addresses the bucket by its real virtual-hosted name
(<bucket>.s3.<region>.amazonaws.com). It reaches it through HTTPS_PROXY: a loopback CONNECT
proxy that tunnels every request to s3rver, which serves TLS with a certificate from a test CA
and maps such host names to buckets by itself. The tool under test only passes the proxy
setting on to its child, as it passes on the whole environment.

Set up with scripts/setup-s3rver.sh; skipped when node, the installed s3rver or aws is missing.
"""

import datetime
import ipaddress
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from test_private import BIN, PREFIX, artifact_base

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
S3RVER = os.path.join(FIXTURES, "s3rver", "node_modules", "s3rver", "bin", "s3rver.js")
PROXY = os.path.join(FIXTURES, "connect_proxy.py")
PYTHON = "/usr/bin/python3"
AWS = "/usr/bin/aws"  # Debian's; a pyenv aws earlier on the machine's PATH must not be used
BUCKET = "corvath-private"
REGION = "us-west-2"


def find_node():
    for candidate in ("/usr/bin/node", "/usr/local/bin/node"):
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def make_certificates(directory):
    """A test CA and a server certificate for the S3 host names and 127.0.0.1; returns paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "corvath test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    names = [
        x509.DNSName("*.s3.%s.amazonaws.com" % REGION),
        x509.DNSName("s3.%s.amazonaws.com" % REGION),
        x509.DNSName("*.s3.amazonaws.com"),
        x509.DNSName("s3.amazonaws.com"),
        x509.DNSName("localhost"),
        x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
    ]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "s3.%s.amazonaws.com" % REGION)]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    paths = {name: os.path.join(directory, name) for name in ("ca.pem", "cert.pem", "key.pem")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["cert.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["key.pem"], "wb") as f:
        f.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return paths


def start_and_read_port(cls, argv, marker, log_path):
    """Starts a server that announces its port on a stdout line containing `marker`."""
    log = open(log_path, "wb")
    cls.addClassCleanup(log.close)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL,
                            env={"PATH": "/usr/bin:/bin"})

    def stop():
        proc.kill()
        proc.wait(timeout=30)
        proc.stdout.close()

    cls.addClassCleanup(stop)
    for _ in range(50):
        line = proc.stdout.readline().decode()
        if not line:
            break
        if marker in line:
            return int(line.rsplit(":", 1)[-1].split()[-1])
    with open(log_path, "rb") as f:
        raise RuntimeError("%s did not start: %s" % (argv[1], f.read().decode(errors="replace")))


class PrivateWayAgainstS3rverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("CORVATH_BIN is not set")
        node = find_node()
        if node is None:
            raise unittest.SkipTest("node is not installed")
        if not os.path.exists(S3RVER):
            raise unittest.SkipTest("s3rver is not installed (scripts/setup-s3rver.sh)")
        if not os.access(AWS, os.X_OK):
            raise unittest.SkipTest("Debian's awscli is not installed")
        try:
            import cryptography  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-cryptography is not installed")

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

    def run_tool(self, prefix, *args):
        work = tempfile.mkdtemp(prefix="work-", dir=self.tmp)
        env = dict(self.aws_env, S3_PRIVATE="1", INT_LIBRARY_BUCKET=BUCKET, INT_LIBRARY_PATH=prefix)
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


if __name__ == "__main__":
    unittest.main()
