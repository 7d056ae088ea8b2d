"""How the Windows build is started under Wine.

Wine must reserve the addresses a Windows process expects (the shared user data page at
0x7ffe0000, the low areas for images) before anything else is mapped. Its preloader does so.
Without it the loader's heap, placed at a random address up to 1 GiB above the loader, now and
then covers that page first, and the run ends at once with status 1 and only Wine's
"failed to map the shared user data" on its error channel.
"""

import subprocess
import time
import unittest
from pathlib import Path

from tooltest import WINDOWS, StoreTest

SHARED_USER_DATA = 0x7FFE0000


def mappings(pid):
    """(start, end, name) of each mapping of process `pid`."""
    out = []
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        start, end = (int(x, 16) for x in fields[0].split("-"))
        out.append((start, end, fields[5] if len(fields) > 5 else ""))
    return out


@unittest.skipUnless(WINDOWS, "the Windows build's loader")
class WineLoader(StoreTest):
    def test_the_tool_runs_through_wines_preloader(self):
        routes = self.publish()
        for key in routes:
            routes[key]["delay_headers"] = 5
        self.store.set_routes(routes)
        args = self.tool_command("-version", "1.2.0", "-dest", self.dest)
        with subprocess.Popen(args, env=self.env(**self.store.env()), cwd=self.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) as proc:
            try:
                # Once the Windows side runs (ntdll is mapped), the process's mappings are final
                # as far as the loader goes.
                deadline = time.monotonic() + 60
                maps = []
                while time.monotonic() < deadline and proc.poll() is None:
                    maps = mappings(proc.pid)
                    if any(name.endswith("ntdll.so") or name.endswith("ntdll.dll") for *_, name in maps):
                        break
                    time.sleep(0.1)
                self.assertIsNone(proc.poll(), "the tool ended before its requests were answered")
                names = {Path(name).name for *_, name in maps}
                self.assertTrue(any(n.startswith("wine64-preloader") for n in names),
                                f"not started through Wine's preloader: {sorted(n for n in names if n)}")
                self.assertTrue(any(start <= SHARED_USER_DATA < end for start, end, _ in maps))
            finally:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
