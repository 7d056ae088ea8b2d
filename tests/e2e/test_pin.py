"""Installing under a pin file, and writing one."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import unittest
from pathlib import Path

from tooltest import BUCKET, HDR, HDR_BYTES, HOST, LIB, LIB_BYTES, REGION, StoreTest, release_routes, tool_binary

MIRROR = "mirror.example.com"

OTHER_BYTES = b"not the released library" * 100


def pin_entry(data):
    return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}


class PinTest(StoreTest):
    def write_pin(self, artifacts=None, version="v1.2.0", name="pin.json"):
        if artifacts is None:
            artifacts = {LIB: pin_entry(LIB_BYTES), HDR: pin_entry(HDR_BYTES)}
        path = self.tmp / name
        path.write_text(json.dumps({"artifacts": artifacts, "version": version}, indent=2, sort_keys=True) + "\n")
        return path

    def install(self, pin, *args, env=None):
        return self.run_tool("-dest", str(self.dest), "-pin", str(pin), *args, env=env)

    def mismatch_line(self, name, got, want):
        return (f"download attempt failed: {name}: SHA-256 {hashlib.sha256(got).hexdigest()} "
                f"does not match the pin {hashlib.sha256(want).hexdigest()}")


class InstallUnderPin(PinTest):
    def test_pinned_release_is_installed_without_latest_json(self):
        self.publish(version="v1.2.0", latest="v9.9.9")
        run = self.install(self.write_pin())
        self.assertEqual(run.rc, 0, run)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)
        self.assertNotIn("latest.json", " ".join(r["path"] for r in self.requests()))
        self.assertEqual((self.dest / (LIB + ".sha256")).read_text(),
                         f"{hashlib.sha256(LIB_BYTES).hexdigest()}  {LIB}\n")

        # Nothing changed: only the usual HEAD requests, and the file is not read again.
        self.store.clear_requests()
        again = self.install(self.write_pin())
        self.assertEqual(again.rc, 0, again)
        self.assertIn(f"{LIB} is up-to-date", again.lines)
        self.assertEqual({r["method"] for r in self.requests()}, {"HEAD"})
        self.assertEqual(len(self.requests()), 2)

    def test_replaced_object_is_refused_on_every_public_way(self):
        cases = {
            "gz": dict(gz=True),
            "raw": dict(gz=False),
            "mirror": dict(gz=True, mirror=True),
        }
        for label, case in cases.items():
            with self.subTest(label):
                self.setUp()
                self.dest.mkdir(exist_ok=True)
                (self.dest / LIB).write_bytes(b"old")
                env = {"CORVATH_TEST_PAUSE_UNIT_MS": "1"}
                routes = self.publish({LIB: OTHER_BYTES, HDR: HDR_BYTES}, gz=case["gz"])
                if case.get("mirror"):
                    env["AWS_ENDPOINT_URL"] = f"https://{MIRROR}:8443/s3"
                    root = f"{MIRROR}/s3/{BUCKET}"
                    self.store.set_routes({root + key[len(HOST):]: value for key, value in routes.items()})
                run = self.install(self.write_pin(), "-header=false", env=env)
                self.assertEqual(run.rc, 1, run)
                self.assertIn(self.mismatch_line(LIB, OTHER_BYTES, LIB_BYTES), run.lines)
                self.assertEqual((self.dest / LIB).read_bytes(), b"old")
                self.assertFalse((self.dest / (LIB + ".sha256")).exists())
                self.assertNoLeftovers()

    def test_installed_file_that_differs_is_not_up_to_date(self):
        self.publish()
        self.assertEqual(self.install(self.write_pin()).rc, 0)
        # Same size, other bytes, the sidecars left as they were.
        (self.dest / LIB).write_bytes(bytes(len(LIB_BYTES)))
        run = self.install(self.write_pin())
        self.assertEqual(run.rc, 0, run)
        self.assertIn(f"{LIB} differs from remote, re-downloading", run.lines)
        self.assertInstalled(LIB, LIB_BYTES)

    def test_unreachable_store_keeps_only_a_pinned_file(self):
        self.publish()
        self.assertEqual(self.install(self.write_pin(), "-header=false").rc, 0)
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            unreachable = {"HTTPS_PROXY": f"http://127.0.0.1:{sock.getsockname()[1]}"}
        kept = self.install(self.write_pin(), "-header=false", env=unreachable)
        self.assertEqual(kept.rc, 0, kept)
        self.assertTrue(kept.lines[1].startswith(f"keeping existing {LIB} (could not check remote: "), kept)
        (self.dest / LIB).write_bytes(bytes(len(LIB_BYTES)))
        refused = self.install(self.write_pin(), "-header=false", env=unreachable)
        self.assertEqual(refused.rc, 1, refused)
        self.assertNotIn("keeping existing", refused.err)

    def test_header_left_out_of_the_pin_is_not_fetched(self):
        self.publish()
        run = self.install(self.write_pin({LIB: pin_entry(LIB_BYTES)}))
        self.assertEqual(run.rc, 0, run)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertIn(f'warning: could not fetch header {HDR}: pin file "{self.tmp / "pin.json"}": '
                      f"{HDR} is not pinned", run.lines)
        self.assertFalse((self.dest / HDR).exists())
        self.assertNotIn(HDR, " ".join(r["path"] for r in self.requests()))

    def test_file_installed_before_the_pin_is_checked_once(self):
        self.publish()
        self.assertEqual(self.run_tool("-dest", str(self.dest), "-version", "1.2.0").rc, 0)
        self.assertFalse((self.dest / (LIB + ".sha256")).exists())
        self.store.clear_requests()
        run = self.install(self.write_pin())
        self.assertEqual(run.rc, 0, run)
        self.assertIn(f"{LIB} is up-to-date", run.lines)
        self.assertEqual({r["method"] for r in self.requests()}, {"HEAD"})
        self.assertTrue((self.dest / (LIB + ".sha256")).exists())

    def test_install_without_pin_drops_the_pin_record(self):
        self.publish()
        self.assertEqual(self.install(self.write_pin()).rc, 0)
        # The store now serves other bytes of the same size; an unpinned run installs them.
        other = bytes(len(LIB_BYTES))
        self.publish({LIB: other, HDR: HDR_BYTES})
        self.assertEqual(self.run_tool("-dest", str(self.dest), "-version", "1.2.0").rc, 0)
        self.assertFalse((self.dest / (LIB + ".sha256")).exists())
        run = self.install(self.write_pin(), "-header=false", env={"CORVATH_TEST_PAUSE_UNIT_MS": "1"})
        self.assertEqual(run.rc, 1, run)
        self.assertNotIn(f"{LIB} is up-to-date", run.lines)


class PinFileChecks(PinTest):
    def test_bad_pin_files_are_fatal_before_any_request(self):
        good = pin_entry(LIB_BYTES)
        cases = {
            "not json": "{",
            "no version": json.dumps({"artifacts": {LIB: good}}),
            "short hash": json.dumps({"artifacts": {LIB: {"sha256": "ab", "size": 1}}, "version": "v1.2.0"}),
            "negative size": json.dumps({"artifacts": {LIB: {"sha256": good["sha256"], "size": -1}},
                                         "version": "v1.2.0"}),
            "platform missing": json.dumps({"artifacts": {"corvath-darwin-arm64.dylib": good},
                                            "version": "v1.2.0"}),
        }
        self.publish()
        for label, text in cases.items():
            with self.subTest(label):
                self.store.clear_requests()
                path = self.tmp / "bad.json"
                path.write_text(text)
                run = self.install(path)
                self.assertEqual(run.rc, 1, run)
                self.assertEqual(len(run.lines), 1, run)
                self.assertIn(str(path), run.lines[0])
                self.assertEqual(self.requests(), [])
        run = self.install(self.tmp / "absent.json")
        self.assertEqual((run.rc, self.requests()), (1, []), run)
        self.assertIn("absent.json", run.err)
        # A skipped run stays a no-op, whatever the pin file holds.
        skipped = self.install(self.tmp / "absent.json", env={"SKIP_DOWNLOAD": "1"})
        self.assertEqual((skipped.rc, skipped.lines), (0, ["skipping download as requested by SKIP_DOWNLOAD"]),
                         skipped)

    def test_print_version_and_version_conflict(self):
        self.publish(latest="v9.9.9")
        pin = self.write_pin()
        run = self.run_tool("-pin", str(pin), "-print-version")
        self.assertEqual((run.rc, run.out), (0, "1.2.0\n"), run)
        self.assertEqual(self.requests(), [])
        same = self.run_tool("-pin", str(pin), "-version", "1.2.0", "-print-version")
        self.assertEqual((same.rc, same.out), (0, "1.2.0\n"), same)
        other = self.install(pin, "-version", "1.3.0")
        self.assertEqual(other.rc, 1, other)
        self.assertIn("v1.2.0", other.err)
        self.assertEqual(self.requests(), [])


if __name__ == "__main__":
    unittest.main()


class CacheUnderPin(PinTest):
    def setUp(self):
        super().setUp()
        self.cache = self.tmp / "cache"

    def cached_install(self, dest, pin=None, env=None):
        extra = {"CORVATH_CACHE_DIR": str(self.cache), "CORVATH_TEST_PAUSE_UNIT_MS": "1", **(env or {})}
        args = ["-pin", str(pin)] if pin else ["-version", "1.2.0"]
        return self.run_tool("-dest", str(dest), *args, "-header=false", env=extra)

    def data_files(self):
        return list(self.cache.rglob("data"))

    def unreachable(self):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        return {"HTTPS_PROXY": f"http://127.0.0.1:{port}"}

    def test_entry_is_used_only_when_it_matches_the_pin(self):
        # A poisoned store fills the cache with bytes of the library's size; the pin refuses them
        # from the cache, from the store, and offline.
        other = bytes(len(LIB_BYTES))
        self.publish({LIB: other, HDR: HDR_BYTES}, gz=False)
        self.assertEqual(self.cached_install(self.tmp / "seed").rc, 0)
        pin = self.write_pin()
        for label, env in (("online", {}), ("offline", self.unreachable())):
            with self.subTest(label):
                run = self.cached_install(self.dest, pin, env=env)
                self.assertEqual(run.rc, 1, run)
                self.assertFalse((self.dest / LIB).exists())
                self.assertNotIn(f"saved {self.dest / LIB}", run.lines)
        online = self.cached_install(self.dest, pin)
        want, got = hashlib.sha256(LIB_BYTES).hexdigest(), hashlib.sha256(other).hexdigest()
        self.assertIn(f"warning: could not install {LIB} from the download cache: {LIB}: SHA-256 {got} "
                      f"does not match the pin {want}", online.lines)

    def test_matching_entry_others_can_write_is_used(self):
        self.publish(gz=False)
        self.assertEqual(self.cached_install(self.tmp / "seed").rc, 0)
        for data in self.data_files():
            os.chmod(data, 0o666)
        pin = self.write_pin()
        for label, env in (("online", {}), ("offline", self.unreachable())):
            with self.subTest(label):
                shutil.rmtree(self.dest, ignore_errors=True)
                self.store.clear_requests()
                run = self.cached_install(self.dest, pin, env=env)
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertEqual([r for r in self.requests() if r["method"] == "GET"], [])
                self.assertTrue((self.dest / (LIB + ".sha256")).exists())


class WritePin(PinTest):
    RELEASE = {
        LIB: LIB_BYTES, HDR: HDR_BYTES,
        "corvath-darwin-arm64.dylib": b"darwin library" * 50,
        "corvath-windows-amd64.dll": b"windows library" * 70,
        "corvath-windows-amd64.h": HDR_BYTES,
    }

    def write(self, pin, *args, env=None):
        return self.run_tool("-write-pin", str(pin), *args, env=env)

    def test_pin_of_every_published_platform_then_install_with_it(self):
        self.publish(self.RELEASE, latest="v1.2.0")
        pin = self.tmp / "corvath.pin.json"
        run = self.write(pin)
        self.assertEqual(run.rc, 0, run)
        want = {"artifacts": {name: pin_entry(data) for name, data in self.RELEASE.items()}, "version": "v1.2.0"}
        self.assertEqual(json.loads(pin.read_text()), want)
        for name, data in self.RELEASE.items():
            self.assertIn(f"pinned {name} (SHA-256 {hashlib.sha256(data).hexdigest()})", run.lines)
        self.assertIn("note: corvath-darwin-amd64.dylib is not in the store; left out of the pin", run.lines)
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir() if p.name.startswith(".")), [])
        self.assertFalse(self.dest.exists())

        # A second run writes the same bytes; a -version names the release as well.
        first = pin.read_bytes()
        pin.unlink()
        self.assertEqual(self.write(pin, "-version", "1.2.0").rc, 0)
        self.assertEqual(pin.read_bytes(), first)

        install = self.install(pin)
        self.assertEqual(install.rc, 0, install)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)

    def test_failure_other_than_missing_leaves_the_pin_file_as_it_was(self):
        routes = self.publish(self.RELEASE, latest="v1.2.0")
        for name in ("corvath-windows-amd64.dll", "corvath-windows-amd64.dll.gz"):
            routes[self.key(name)] = {"status": 500}
        self.store.set_routes(routes)
        pin = self.tmp / "pin.json"
        pin.write_text("previous\n")
        run = self.write(pin, env={"CORVATH_TEST_PAUSE_UNIT_MS": "1"})
        self.assertEqual(run.rc, 1, run)
        self.assertIn("corvath-windows-amd64.dll", run.lines[-1])
        self.assertEqual(pin.read_text(), "previous\n")
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir() if p.name.startswith(".")), [])


class PrivateWayUnderPin(PinTest):
    """The private way: a fake `aws` writes what its plan says at the path it is given."""

    def run_private(self, content, pin):
        from test_private import FakeAws
        fake = FakeAws(str(self.tmp / "fakebin"), [{"content": content, "exit": 0}])
        env = {"PATH": str(self.tmp / "fakebin"), "S3_PRIVATE": "1", "INT_LIBRARY_BUCKET": "private-bucket"}
        proc = subprocess.run([tool_binary(), "-dest", str(self.dest), "-pin", str(pin), "-header=false"],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return proc, fake

    def test_only_pinned_bytes_replace_the_artifact(self):
        self.dest.mkdir()
        (self.dest / LIB).write_bytes(b"old")
        released = b"private payload"
        pin = self.write_pin({LIB: pin_entry(released)})

        proc, fake = self.run_private("tampered payload", pin)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(f"{LIB}: SHA-256 {hashlib.sha256(b'tampered payload').hexdigest()} does not match the pin "
                      f"{hashlib.sha256(released).hexdigest()}", proc.stderr.decode())
        written_to = fake.calls()[0]["args"][3]
        self.assertEqual(Path(written_to).parent, self.dest)
        self.assertNotEqual(Path(written_to).name, LIB)
        self.assertEqual((self.dest / LIB).read_bytes(), b"old")
        self.assertNoLeftovers()

        proc, _ = self.run_private(released.decode(), pin)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertInstalled(LIB, released)
        self.assertNoLeftovers()
        self.assertEqual((self.dest / (LIB + ".sha256")).read_text(), f"{hashlib.sha256(released).hexdigest()}  {LIB}\n")


class WritePinPrivately(PinTest):
    """-write-pin with S3_PRIVATE: a fake `aws` answers for the bucket as the AWS CLI does."""

    PREFIX = "libs/stable"

    def write_privately(self, pin, objects, failures=None):
        from test_private import FakeAwsBucket
        fake = FakeAwsBucket(str(self.tmp / "fakebin"), {f"{self.PREFIX}/{k}": v for k, v in objects.items()},
                             {f"{self.PREFIX}/{k}": v for k, v in (failures or {}).items()})
        env = {"PATH": str(self.tmp / "fakebin"), "S3_PRIVATE": "1", "INT_LIBRARY_BUCKET": "private-bucket",
               "INT_LIBRARY_PATH": self.PREFIX}
        return self.run_tool("-write-pin", str(pin), env=env), fake

    def publish_with_private_latest(self, files):
        """The public release of `files`, and latest.json of the private bucket naming it."""
        routes = self.publish(files, latest="v1.2.0")
        routes.update(release_routes("private-bucket", REGION, "v1.2.0", {}))
        self.store.set_routes(routes)

    def hidden_leftovers(self):
        return sorted(p.name for p in self.tmp.iterdir() if p.name.startswith("."))

    def test_pin_of_the_private_bucket_matches_the_public_one_and_installs(self):
        # latest.json still comes over HTTPS; the release's artifacts only from the bucket.
        self.publish_with_private_latest(WritePin.RELEASE)
        public = self.tmp / "public.pin.json"
        self.assertEqual(self.run_tool("-write-pin", str(public)).rc, 0)
        self.store.clear_requests()

        denied = "corvath-darwin-386.dylib"  # 403: the caller may not list the bucket
        pin = self.tmp / "corvath.pin.json"
        run, fake = self.write_privately(pin, WritePin.RELEASE, {denied: {
            "stderr": "\nAn error occurred (403) when calling the HeadObject operation: Forbidden\n", "exit": 254}})
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(pin.read_bytes(), public.read_bytes())
        for name, data in WritePin.RELEASE.items():
            self.assertIn(f"pinned {name} (SHA-256 {hashlib.sha256(data).hexdigest()})", run.lines)
        for name in ("corvath-darwin-amd64.dylib", denied):
            self.assertIn(f"note: {name} is not in the store; left out of the pin", run.lines)
        self.assertNotIn("An error occurred", run.err)
        self.assertEqual([r["path"] for r in self.requests()], ["/latest.json"])

        heads = [c for c in fake.calls() if c[:2] == ["s3api", "head-object"]]
        self.assertEqual(len(heads), 18)
        self.assertIn(["s3api", "head-object", "--bucket=private-bucket", f"--key={self.PREFIX}/{LIB}",
                       "--region", "us-west-2"], heads)
        copies = [c for c in fake.calls() if c[:2] == ["s3", "cp"]]
        self.assertEqual(sorted(c[2] for c in copies),
                         sorted(f"s3://private-bucket/{self.PREFIX}/{name}" for name in WritePin.RELEASE))
        self.assertTrue(all(Path(c[3]).parent.parent == self.tmp for c in copies), copies)
        self.assertEqual(self.hidden_leftovers(), [])
        self.assertFalse(self.dest.exists())

        env = {"PATH": str(self.tmp / "fakebin"), "S3_PRIVATE": "1", "INT_LIBRARY_BUCKET": "private-bucket",
               "INT_LIBRARY_PATH": self.PREFIX}
        install = self.install(pin, env=env)
        self.assertEqual(install.rc, 0, install)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)

    def test_failure_other_than_missing_leaves_the_pin_file_as_it_was(self):
        failing = "corvath-windows-amd64.dll"
        uri = f"s3://private-bucket/{self.PREFIX}/{failing}"
        cases = {
            "server error": ({"stderr": "\nAn error occurred (500) when calling the HeadObject operation: "
                                        "Internal Server Error\n", "exit": 254},
                             f"aws s3api head-object {uri} failed: exit status 254"),
            "no credentials": ({"stderr": "\nUnable to locate credentials. You can configure credentials by "
                                          "running \"aws configure\".\n", "exit": 253},
                               f"aws s3api head-object {uri} failed: exit status 253"),
            "copy fails": ({"stderr": "download failed: connection reset\n", "exit": 1, "on": "cp"},
                           f"aws s3 cp {uri} failed: exit status 1"),
        }
        self.publish_with_private_latest({})
        for label, (failure, cause) in cases.items():
            with self.subTest(label):
                shutil.rmtree(self.tmp / "fakebin", ignore_errors=True)
                pin = self.tmp / "pin.json"
                pin.write_text("previous\n")
                run, _ = self.write_privately(pin, WritePin.RELEASE, {failing: failure})
                self.assertEqual(run.rc, 1, run)
                self.assertEqual(run.lines[-1], f'could not write pin file "{pin}": failed to download {failing}: '
                                                f"{cause}", run)
                # The tool's own complaint is passed on.
                self.assertIn(failure["stderr"].strip(), run.err)
                self.assertEqual(pin.read_text(), "previous\n")
                self.assertEqual(self.hidden_leftovers(), [])
