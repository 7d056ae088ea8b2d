"""Shared set-up for the suites that run the tool against the fake release store."""

import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fixtures"))

from store_tools import (WINDOWS, FakeStore, Sandbox, exit_status, gzip_bytes, interrupted_status,  # noqa: E402,F401
                         md5_hex, native_path, object_route, release_folder, release_routes, require_peer,
                         s3_host, tool_args, tool_binary, wine_diagnostics)

BUCKET = os.environ.get("CORVATH_DEFAULT_BUCKET", "corvath-releases")
REGION = "us-west-2"
HOST = s3_host(BUCKET, REGION)
ENDPOINT = f"https://{HOST}"
ARTIFACT_BASE = os.environ.get("CORVATH_ARTIFACT_BASE", "corvath-linux-amd64")
LIB = ARTIFACT_BASE + (".dll" if WINDOWS else ".so")
HDR = ARTIFACT_BASE + ".h"
PREFIX = "[corvath-download] "

LIB_BYTES = bytes(range(256)) * 300 + b"library tail"
HDR_BYTES = b"#pragma once\nint corvath_version(void);\n"


def windows_gap(reason):
    """Marks a test the Windows build does not pass yet, for `reason`: an expected failure under
    Wine, a plain test elsewhere. Once the gap is closed the unexpected success fails the suite,
    so that the mark goes."""
    def mark(test):
        if not WINDOWS:
            return test
        test.windows_gap = reason
        return unittest.expectedFailure(test)
    return mark


def drop_privileges():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def unprivileged_tool(tmp, env):
    """A copy of the tool and of the store's CA that the unprivileged user 65534 can read.

    The build tree may not be readable by that user. Returns the binary's path; `env` gets the
    copied CA.
    """
    copy = Path(tmp) / "bin" / "corvath-download"
    copy.parent.mkdir(mode=0o755)
    shutil.copy2(tool_binary(), copy)
    os.chmod(copy, 0o755)
    env["SSL_CERT_FILE"] = str(shutil.copy(env["SSL_CERT_FILE"], Path(tmp) / "ca.pem"))
    os.chmod(env["SSL_CERT_FILE"], 0o644)
    return str(copy)


class Run:
    def __init__(self, proc, wine=""):
        self.rc = exit_status(proc.returncode)
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.wine = wine

    @property
    def lines(self):
        """Standard error's lines without the log prefix (lines without it are kept whole)."""
        return [line[len(PREFIX):] if line.startswith(PREFIX) else line
                for line in self.err.splitlines()]

    def __repr__(self):
        wine = f"\nWine:\n{self.wine}" if self.wine else ""
        return f"<rc={self.rc}\nstdout={self.out!r}\nstderr:\n{self.err}{wine}>"


class StoreTest(Sandbox):
    """One fake store per suite; each test sets its routes and runs the tool in its sandbox."""

    store = None

    @classmethod
    def setUpClass(cls):
        tool_binary()
        cls.store = FakeStore().start()

    @classmethod
    def tearDownClass(cls):
        if cls.store is not None:
            cls.store.stop()

    def setUp(self):
        self.store.set_routes({})
        self.store.clear_requests()
        self.dest = self.tmp / "dest"

    def tool_command(self, *args):
        """The command line that runs the tool with `args` (paths made native, see tool_args)."""
        return [tool_binary(), *tool_args(args)]

    def run_tool(self, *args, env=None, cwd=None, timeout=120, use_store=True):
        extra = dict(self.store.env()) if use_store else {}
        extra.update(env or {})
        with subprocess.Popen(self.tool_command(*args), env=self.env(**extra), cwd=cwd or self.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
        return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err), wine_diagnostics(proc.pid))

    def publish(self, files=None, version="v1.2.0", **kwargs):
        """Serves a release holding `files` (default: the library and the header)."""
        if files is None:
            files = {LIB: LIB_BYTES, HDR: HDR_BYTES}
        routes = release_routes(BUCKET, REGION, version, files, **kwargs)
        self.store.set_routes(routes)
        return routes

    def url(self, name, version="1.2.0"):
        return f"{ENDPOINT}/{release_folder(version)}/{name}"

    def key(self, name, version="1.2.0"):
        return f"{HOST}/{release_folder(version)}/{name}"

    def requests(self, method=None):
        return self.store.requests(method=method)

    def assertInstalled(self, name, data):
        path = self.dest / name
        self.assertEqual(path.read_bytes(), data)
        if not WINDOWS:  # Windows files have no mode bits: they take the folder's access rights
            self.assertEqual(path.stat().st_mode & 0o777, 0o644)

    def assertNoLeftovers(self, directory=None):
        directory = Path(directory or self.dest)
        stray = [p.name for p in directory.iterdir() if ".part-" in p.name or p.name.endswith(".lock")]
        self.assertEqual(stray, [])


if __name__ == "__main__":
    unittest.main()
