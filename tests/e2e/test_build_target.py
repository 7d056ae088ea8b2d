"""The built binary is for the target its artifact names say (the names come from the cache)."""

import os
import re
import shutil
import subprocess
import unittest

from tooltest import ARTIFACT_BASE, require_peer

# Artifact architecture -> (ELF class: 1 = 32-bit, 2 = 64-bit; ELF machine; what `file` says).
TARGETS = {
    "amd64": (2, 0x3E, "x86-64"),
    "386": (1, 0x03, "Intel 80386"),
    "arm64": (2, 0xB7, "ARM aarch64"),
}


class BuildTarget(unittest.TestCase):
    def setUp(self):
        self.binary = os.environ.get("CORVATH_TOOL_FILE")
        if not self.binary:
            self.skipTest("CORVATH_TOOL_FILE is not set (run through ctest)")
        os_name, _, self.arch = ARTIFACT_BASE.removeprefix("corvath-").partition("-")
        self.assertEqual(os_name, "linux")
        if self.arch not in TARGETS:
            self.skipTest(f"no ELF expectation for the {self.arch} artifact names")

    def test_elf_header_matches_the_artifact_names(self):
        elf_class, machine, _ = TARGETS[self.arch]
        with open(self.binary, "rb") as f:
            header = f.read(20)
        self.assertEqual(header[:4], b"\x7fELF")
        self.assertEqual(header[4], elf_class, "ELF class")
        self.assertEqual(header[5], 1, "little-endian")
        self.assertEqual(int.from_bytes(header[18:20], "little"), machine, "ELF machine")

    def test_file_names_the_architecture(self):
        require_peer(shutil.which("file") is not None, "file(1), which describes the binary's architecture")
        described = subprocess.run(["file", "-b", self.binary], capture_output=True, text=True).stdout
        self.assertIn(TARGETS[self.arch][2], described)
        # No other entry's architecture may show up either.
        for arch, (_, _, words) in TARGETS.items():
            if arch != self.arch:
                self.assertNotIn(words, described)



class GnuTlsSkipHook(unittest.TestCase):
    """libcurl here loads GnuTLS, which the tool never uses: its constructor must find the
    tool's skip hook instead of setting itself up in every run."""

    def test_gnutls_binds_the_skip_hook_to_the_tool(self):
        binary = os.environ.get("CORVATH_BIN")
        if not binary:
            self.skipTest("CORVATH_BIN is not set (run through ctest)")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_DEBUG": "bindings", "SKIP_DOWNLOAD": "1"}
        trace = subprocess.run([binary], env=env, capture_output=True, text=True).stderr
        if "libgnutls" not in trace:
            self.skipTest("no GnuTLS in the loader's trace: this libcurl does not load it")
        self.assertRegex(trace, re.compile(
            r"binding file \S*libgnutls\S* \[0\] to \S*corvath-download \[0\]: normal symbol `_gnutls_global_init_skip'"))


if __name__ == "__main__":
    unittest.main()
