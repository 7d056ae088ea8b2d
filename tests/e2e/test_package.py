"""Installing the tool: the man page, `cmake --install`, the tarball and the Debian package."""

import fcntl
import os
import re
import shutil
import subprocess
import tarfile
import unittest
from pathlib import Path

from tooltest import ARTIFACT_BASE, HDR, HDR_BYTES, LIB, LIB_BYTES, Sandbox, StoreTest, tool_binary
from store_tools import clean_env, require_peer

VERSION = os.environ.get("CORVATH_VERSION", "")
PACKAGE = "corvath-download"
# What the install rules put under the prefix, and nothing else.
INSTALLED_FILES = {
    "bin/corvath-download",
    "share/man/man1/corvath-download.1.gz",
    "share/doc/corvath-download/README.md",
}


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set (run through ctest)")
    return value


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=kwargs.pop("timeout", 600), **kwargs)


def files_under(root):
    root = Path(root)
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}



class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = required_env("CORVATH_MAN_PAGE")
        rendered = run(["man", "--warnings", "-l", cls.page],
                       env=clean_env(MANWIDTH="80", LC_ALL="C.UTF-8"))
        cls.rendered = rendered

    def test_page_renders_without_warnings_and_names_the_release(self):
        self.assertEqual(self.rendered.returncode, 0, self.rendered.stderr)
        self.assertEqual(self.rendered.stderr, "")
        text = self.rendered.stdout
        self.assertTrue(text.startswith("CORVATH-DOWNLOAD(1)"), text[:200])
        self.assertIn(f"corvath-download {VERSION}", text)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                        "EXIT STATUS", "EXAMPLES"):
            self.assertRegex(text, rf"(?m)^{section}$")
        # This build's artifact names, not another platform's.
        self.assertIn(f"{ARTIFACT_BASE}.so", text)

    def test_whatis_entry_and_lint(self):
        whatis = run(["lexgrog", self.page])
        self.assertEqual(whatis.returncode, 0, whatis.stdout + whatis.stderr)
        self.assertIn('"corvath-download - install ', whatis.stdout)
        require_peer(shutil.which("mandoc") is not None, "mandoc, which lints the manual page")
        lint = run(["mandoc", "-T", "lint", "-W", "style", self.page])
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))

    def test_every_option_of_the_usage_text_is_documented(self):
        usage = run([tool_binary(), "-h"], env=clean_env()).stderr
        options = re.findall(r"(?m)^  -([a-z-]+)", usage)
        self.assertIn("dest", options, usage)
        text = self.rendered.stdout.replace("\u2010", "-")
        for option in options + ["h"]:
            with self.subTest(option=option):
                self.assertRegex(text, rf"(?m)^ +-{re.escape(option)}\b")


class InstallTree(Sandbox):
    """`cmake --install` and the tarball, from this build tree; needs no privileges."""

    @classmethod
    def setUpClass(cls):
        cls.build = required_env("CORVATH_BUILD_DIR")
        cls.cmake = required_env("CORVATH_CMAKE")
        cls.cpack = required_env("CORVATH_CPACK")

    def install(self, prefix, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir is not None:
            env["DESTDIR"] = str(destdir)
        done = run([self.cmake, "--install", self.build, "--prefix", str(prefix)], env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_install_prefix_gets_the_tool_its_man_page_and_readme(self):
        prefix = self.tmp / "p"
        self.install(prefix)
        self.assertEqual(files_under(prefix), INSTALLED_FILES)
        tool = prefix / "bin" / "corvath-download"
        self.assertEqual(tool.stat().st_mode & 0o777, 0o755)
        if os.environ.get("CORVATH_BIN_EMULATOR"):
            # A cross build's installed tool is for its own target: it has no build-tree run path,
            # and its libraries (ISA-L for arm64, say) need not be installed on this machine.
            return
        helped = run([str(tool), "-h"], env=clean_env(), timeout=60)
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertTrue(helped.stderr.startswith("Usage of "), helped.stderr)

    def test_destdir_stages_below_the_prefix(self):
        stage = self.tmp / "stage"
        self.install("/usr/local", destdir=stage)
        self.assertEqual(files_under(stage), {f"usr/local/{f}" for f in INSTALLED_FILES})

    def test_tarball_holds_the_install_tree_in_a_versioned_folder(self):
        out = self.tmp / "packages"
        made = run([self.cpack, "-G", "TGZ", "--config", f"{self.build}/CPackConfig.cmake",
                    "-B", str(out)])
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        folder = f"corvath-download-{VERSION}-{ARTIFACT_BASE.removeprefix('corvath-')}"
        tarball = out / f"{folder}.tar.gz"
        self.assertTrue(tarball.is_file(), sorted(p.name for p in out.iterdir()))
        with tarfile.open(tarball) as tar:
            members = {m.name: m for m in tar.getmembers()}
        files = {name for name, m in members.items() if not m.isdir()}
        self.assertEqual(files, {f"{folder}/{f}" for f in INSTALLED_FILES})
        self.assertEqual(members[f"{folder}/bin/corvath-download"].mode & 0o777, 0o755)


def dpkg_status():
    """dpkg's status word for the package ("installed", "config-files", ...), or "" when unknown."""
    query = run(["dpkg-query", "-W", "-f", "${db:Status-Status}", PACKAGE])
    return query.stdout.strip() if query.returncode == 0 else ""


class DebianPackage(StoreTest):
    """Builds the .deb from this build tree, installs it with apt-get, runs it, removes it."""

    @classmethod
    def setUpClass(cls):
        reason = os.environ.get("CORVATH_DEB_SKIP")
        if reason:
            raise unittest.SkipTest(reason)
        require_peer(os.geteuid() == 0, "installing a Debian package needs root")
        for program in ("apt-get", "dpkg", "dpkg-query", "dpkg-deb", "man"):
            require_peer(shutil.which(program) is not None, f"{program} is not available on this machine")
        cls.build = required_env("CORVATH_BUILD_DIR")
        cls.cpack = required_env("CORVATH_CPACK")
        # Two suites run at once on one machine must not install and remove under each other.
        cls.lock = open("/run/lock/corvath-download-package-test.lock", "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if dpkg_status() not in ("", "not-installed"):
            cls.lock.close()
            raise unittest.SkipTest(f"{PACKAGE} is already installed here; the test would replace it")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.lock.close()

    def build_deb(self):
        out = self.tmp / "packages"
        made = run([self.cpack, "-G", "DEB", "--config", f"{self.build}/CPackConfig.cmake", "-B", str(out)])
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = out / f"{PACKAGE}_{VERSION}_{arch}.deb"
        self.assertTrue(deb.is_file(), sorted(p.name for p in out.iterdir()))
        return deb, arch

    def control(self, deb):
        fields = ("Package", "Version", "Architecture", "Section", "Depends", "Description")
        shown = run(["dpkg-deb", "-f", str(deb), *fields])
        self.assertEqual(shown.returncode, 0, shown.stderr)
        return dict(re.findall(r"(?m)^(\w+): (.*)$", shown.stdout))

    def remove_if_installed(self):
        if dpkg_status() not in ("", "not-installed"):
            run(["dpkg", "--purge", PACKAGE])

    def test_package_installs_runs_and_removes_cleanly(self):
        deb, arch = self.build_deb()
        control = self.control(deb)
        self.assertEqual((control["Package"], control["Version"], control["Architecture"], control["Section"]),
                         (PACKAGE, VERSION, arch, "utils"))
        # Computed from the binary's shared libraries, with versions.
        depends = control["Depends"]
        for library in ("libc6 (>=", "libcurl4 (>=", "libssl3 (>=", "zlib1g (>="):
            self.assertIn(library, depends)
        self.assertIn("release store", control["Description"])

        self.addCleanup(self.remove_if_installed)
        apt_env = dict(clean_env(DEBIAN_FRONTEND="noninteractive"), PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        installed = run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                         "-o", "DPkg::Lock::Timeout=600", str(deb)], env=apt_env)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        shown = run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Version}", PACKAGE])
        self.assertEqual(shown.stdout, f"ii {VERSION}")
        owned = run(["dpkg-query", "-L", PACKAGE]).stdout.split()
        for path in ("/usr/bin/corvath-download", "/usr/share/man/man1/corvath-download.1.gz",
                     "/usr/share/doc/corvath-download/README.md"):
            self.assertIn(path, owned)

        self.publish()
        done = subprocess.run(["/usr/bin/corvath-download", "-dest", str(self.dest)],
                              env=self.env(**self.store.env()), cwd=self.tmp, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)

        man_env = clean_env(MANWIDTH="80", LC_ALL="C.UTF-8")
        where = run(["man", "-w", "corvath-download"], env=man_env)
        self.assertEqual(where.stdout.strip(), "/usr/share/man/man1/corvath-download.1.gz")
        page = run(["man", "corvath-download"], env=man_env)
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn(f"corvath-download {VERSION}", page.stdout)

        removed = run(["dpkg", "-r", PACKAGE], env=apt_env)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertIn(dpkg_status(), ("", "not-installed"))
        left = [p for p in owned if os.path.lexists(p) and not os.path.isdir(p)]
        self.assertEqual(left, [])
        self.assertFalse(os.path.lexists("/usr/share/doc/corvath-download"))


if __name__ == "__main__":
    unittest.main()
