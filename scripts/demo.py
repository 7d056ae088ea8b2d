#!/usr/bin/python3
"""Runs the tool's main job against a local release store that this script starts.

The store is the test suite's fake S3 store: it serves a generated sample release (latest.json,
the library and its header, and their .gz copies, with MD5 ETags) over HTTPS through a local
CONNECT proxy, with a certificate from a throw-away CA. The tool reaches it as a user behind a
proxy would, then runs a second time to show the up-to-date check.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

from store_tools import FakeStore, clean_env, release_routes  # noqa: E402


def build_settings():
    """The artifact base name and default bucket of the build, from its CMake cache."""
    cache = (ROOT / "build" / "CMakeCache.txt").read_text()
    values = dict(line.split(":", 1)[0:1] + [line.split("=", 1)[1]] for line in cache.splitlines()
                  if line.startswith(("CORVATH_TARGET_OS:", "CORVATH_TARGET_ARCH:", "CORVATH_DEFAULT_BUCKET:")))
    return (f"corvath-{values['CORVATH_TARGET_OS']}-{values['CORVATH_TARGET_ARCH']}",
            values["CORVATH_DEFAULT_BUCKET"])


def main():
    binary = str(ROOT / "build" / "corvath-download")
    base, bucket = build_settings()
    # A real shared library makes a realistic sample; any bytes would do.
    candidates = sorted(Path("/usr/lib").rglob("libz.so.1*"))
    library = candidates[0].read_bytes() if candidates else os.urandom(1 << 20)
    header = b"#pragma once\n/* corvath sample header */\nint corvath_version(void);\n"
    with FakeStore() as store, tempfile.TemporaryDirectory(prefix="corvath-demo-") as work:
        store.set_routes(release_routes(bucket, "us-west-2", "v1.2.0",
                                        {f"{base}.so": library, f"{base}.h": header}))
        dest = Path(work) / "native"
        env = clean_env(home=work, **store.env())
        for title in ("first run: fresh install", "second run: nothing changed"):
            print(f"== {title}: corvath-download -dest {dest}", flush=True)
            subprocess.run([binary, "-dest", str(dest)], env=env, check=True)
        print("== installed files", flush=True)
        subprocess.run(["ls", "-l", str(dest)], check=True)
        subprocess.run(["md5sum", *sorted(str(p) for p in dest.iterdir() if not p.name.endswith(".etag"))],
                       check=True)


if __name__ == "__main__":
    main()
