"""A large artifact installs whole with flat memory."""

import hashlib
import os
import resource
import subprocess
import unittest

from tooltest import LIB, StoreTest, gzip_bytes, tool_binary
from store_tools import file_route

MiB = 1 << 20


def write_compressible(path, size):
    """Bytes that compress a few times over, like a real library, without being all alike."""
    block = b"".join(hashlib.sha256(str(i).encode()).hexdigest().encode() * 3 for i in range(4096))
    with open(path, "wb") as f:
        written = 0
        n = 0
        while written < size:
            piece = (block[n % 97:] + block[: n % 97])[: size - written]
            f.write(piece)
            written += len(piece)
            n += 1


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            digest.update(chunk)
    return digest.hexdigest()


class LargeArtifact(StoreTest):
    def peak_rss_of_install(self, size, compressed):
        raw = self.tmp / f"artifact-{size}"
        write_compressible(raw, size)
        routes = {self.key(LIB): file_route(raw)}
        if compressed:
            gz = self.tmp / f"artifact-{size}.gz"
            subprocess.run(["gzip", "-1", "-k", "-n", str(raw)], check=True)
            routes[self.key(LIB) + ".gz"] = file_route(gz)
        self.store.set_routes(routes)
        dest = self.tmp / f"dest-{size}-{compressed}"
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        # Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB, which would
        # grow with the number of chunks; a small one keeps the measure about live memory.
        env = self.env(ASAN_OPTIONS="quarantine_size_mb=4", **self.store.env())
        proc = subprocess.run([tool_binary(), "-dest", str(dest), "-version", "1.2.0", "-header=false"],
                              env=env, capture_output=True, timeout=600)
        after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(md5_of(dest / LIB), md5_of(raw))
        for leftover in (raw, self.tmp / f"artifact-{size}.gz"):
            if leftover.exists():
                leftover.unlink()
        # ru_maxrss of children is the largest child so far (KiB); runs go from small to large.
        return max(before, after) * 1024

    def test_memory_does_not_grow_with_the_artifact(self):
        for compressed in (True, False):
            with self.subTest(compressed=compressed):
                small = self.peak_rss_of_install(16 * MiB, compressed)
                large = self.peak_rss_of_install(256 * MiB, compressed)
                self.assertLess(large - small, 16 * MiB, (small, large))


if __name__ == "__main__":
    unittest.main()
