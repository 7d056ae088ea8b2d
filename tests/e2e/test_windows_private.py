"""The private way of the Windows build under Wine: `aws` found as a batch file (aws.cmd).

cmd.exe reads a batch file's command line itself, so the bucket, the key prefix, the version and
the destination from the environment or the command line must never reach it as a command. The
fake aws.cmd records the line it got and writes the destination file; a hostile value that got
through would run `echo`, which writes a canary file.
"""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tooltest import ARTIFACT_BASE, LIB, WINDOWS, Run, native_path, tool_args, tool_binary
from store_tools import clean_env

HDR = ARTIFACT_BASE + ".h"

# Records its whole command line (as cmd.exe expanded it) and writes the destination, argument 4.
FAKE_AWS_CMD = "@echo off\r\necho %*>> \"{calls}\"\r\necho payload> %4\r\nexit /b {status}\r\n"


@unittest.skipUnless(WINDOWS, "aws.cmd and cmd.exe are the Windows build's")
class BatchFileAws(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="windows-private-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.work = self.tmp / "work"
        self.work.mkdir()
        self.fakebin = self.tmp / "fakebin"
        self.fakebin.mkdir()
        self.calls_file = self.tmp / "calls.txt"
        self.canary = self.tmp / "pwned.txt"
        self.fake_aws()

    def fake_aws(self, status=0):
        (self.fakebin / "aws.cmd").write_bytes(
            FAKE_AWS_CMD.format(calls=native_path(self.calls_file), status=status).encode())

    def calls(self):
        if not self.calls_file.exists():
            return []
        return self.calls_file.read_text(errors="replace").splitlines()

    def run_tool(self, *args, **settings):
        env = clean_env(home=self.tmp, **{"PATH": str(self.fakebin), "S3_PRIVATE": "1",
                                          "INT_LIBRARY_BUCKET": "private-bucket", **settings})
        proc = subprocess.run([tool_binary(), *tool_args(args)], env=env, cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return Run(proc)

    def test_batch_file_on_the_search_path_copies_each_artifact(self):
        run = self.run_tool("-dest", "out", INT_LIBRARY_PATH="my libs", INT_LIBRARY_REGION="eu-west-1")
        self.assertEqual(run.rc, 0, run)
        uri = "s3://private-bucket/my libs/"
        # Arguments with a space come quoted; cmd.exe hands them on as they were written.
        self.assertEqual(self.calls(), [f's3 cp "{uri}{name}" out\\{name} --region eu-west-1' for name in (LIB, HDR)])
        self.assertEqual(run.lines[0], f"copying {uri}{LIB} via aws cli...")
        self.assertEqual((self.work / "out" / LIB).read_text().strip(), "payload")
        self.assertEqual((self.work / "out" / HDR).read_text().strip(), "payload")

    def test_failing_batch_file_fails_the_library(self):
        self.fake_aws(status=3)
        run = self.run_tool("-header=false")
        self.assertEqual(run.rc, 1, run)
        self.assertEqual(len(self.calls()), 1)
        self.assertEqual(run.lines[-1], f"failed to download {LIB}: aws s3 cp s3://private-bucket/{LIB} "
                                        "failed: exit status 3")

    def test_hostile_values_never_run_a_command(self):
        injection = f"&echo pwned>{native_path(self.canary)}"
        cases = []
        for name in ("INT_LIBRARY_PATH", "INT_LIBRARY_BUCKET"):
            for value in (f"x{injection}", f'x"{injection}', f"x|echo pwned>{native_path(self.canary)}",
                          f"x^{injection}", "x%PATH%", "x!PATH!", "x)(", "x<nul", f"x\n{injection}"):
                cases.append((name, value, {name: value}, []))
        # A folder name cannot hold > or :, so the command a destination would run makes a folder.
        cases.append(("-dest", "out&mkdir pwned", {}, ["-dest", "out&mkdir pwned"]))
        for label, value, settings, args in cases:
            with self.subTest(label, value=value):
                self.calls_file.unlink(missing_ok=True)
                run = self.run_tool("-header=false", *args, **settings)
                self.assertEqual(run.rc, 1, run)
                self.assertFalse(self.canary.exists() or (self.work / "pwned").exists(), f"a command ran: {run}")
                self.assertEqual(self.calls(), [], "the batch file must not be started with the value")
                self.assertIn("cmd.exe", run.lines[-1], run)

    def test_version_never_reaches_the_batch_file(self):
        # The private way copies the store's current artifacts; the version only selects a
        # release on the public way, so a hostile one is never on aws.cmd's command line.
        run = self.run_tool("-header=false", "-version", f"1.2.0&echo pwned>{native_path(self.canary)}")
        self.assertFalse(self.canary.exists(), f"a command ran: {run}")
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(self.calls(), [f"s3 cp s3://private-bucket/{LIB} {LIB} --region us-west-2"])


if __name__ == "__main__":
    unittest.main()
