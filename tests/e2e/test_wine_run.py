"""wine_run.pl, through which the suites run the Windows tool under Wine: Wine's own error lines
go to a log named by the run's process id, the tool's lines stay on its standard error."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

RUNNER = Path(__file__).resolve().parent.parent / "fixtures" / "wine_run.pl"

# Stands in for the Wine loader: reports what it was given, then writes as the tool and Wine
# would to standard error (the last line without its end), and ends with status 1.
FAKE_LOADER = """#!/bin/sh
printf '%s|%s|%s\\n' "${WINEDEBUG-unset}" "${CORVATH_WINE_LOG_DIR-unset}" "$*"
echo '[corvath-download] failed to download x: 404' >&2
echo '0024:err:module:import_dll Library WINHTTP.dll not found' >&2
echo 'wine: could not load kernel32.dll, status c0000135' >&2
echo 'wine client error:24: read: Connection reset by peer' >&2
printf 'warning: no end' >&2
exit 1
"""

TOOL_LINES = "[corvath-download] failed to download x: 404\nwarning: no end"
WINE_LINES = ["0024:err:module:import_dll Library WINHTTP.dll not found",
              "wine: could not load kernel32.dll, status c0000135",
              "wine client error:24: read: Connection reset by peer"]


class WineRun(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="corvath-wine-run-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.loader = self.tmp / "loader"
        self.loader.write_text(FAKE_LOADER)
        self.loader.chmod(0o755)
        self.logs = self.tmp / "logs"
        self.logs.mkdir()

    def run_wrapped(self, **env):
        base = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "WINEDEBUG": "-all"}
        base.update(env)
        proc = subprocess.Popen(["perl", str(RUNNER), str(self.loader), "Z:\\tool.exe", "-dest", "a b"],
                                env=base, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=60)
        return proc, out.decode(), err.decode()

    def test_wine_lines_go_to_the_runs_log_and_the_tools_stay(self):
        proc, out, err = self.run_wrapped(CORVATH_WINE_LOG_DIR=str(self.logs))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(err, TOOL_LINES)
        # Wine's error channel on; the tool does not see the log setting; arguments unchanged.
        self.assertEqual(out, "-all,err+all|unset|Z:\\tool.exe -dest a b\n")
        log = (self.logs / f"{proc.pid}.log").read_text().splitlines()
        self.assertEqual(log, ["command: Z:\\tool.exe -dest a b", *WINE_LINES])

    def test_without_a_writable_log_folder_every_line_stays_on_standard_error(self):
        not_a_folder = self.tmp / "file"
        not_a_folder.write_text("")
        # (log folder, Wine's debug setting the loader sees)
        cases = [(None, "-all"), ("", "-all"), (str(not_a_folder / "logs"), "-all,err+all")]
        for folder, debug in cases:
            with self.subTest(folder=folder):
                proc, out, err = self.run_wrapped(**({} if folder is None else {"CORVATH_WINE_LOG_DIR": folder}))
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(out.split("|")[:2], [debug, "unset"])
                self.assertEqual(err.splitlines(), [TOOL_LINES.splitlines()[0], *WINE_LINES, "warning: no end"])
                self.assertEqual(list(self.logs.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
