"""The download cache shared by several destinations (CORVATH_CACHE_DIR)."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import time
import unittest

from tooltest import (ENDPOINT, HDR, HDR_BYTES, LIB, LIB_BYTES, Run, StoreTest, drop_privileges,
                      gzip_bytes, md5_hex, object_route, unprivileged_tool)
from s3_checksums import checksum_b64, checksum_bytes  # on the path that tooltest sets up


def key_name(text):
    return hashlib.sha256(text.encode()).hexdigest()


class CacheTest(StoreTest):
    def setUp(self):
        super().setUp()
        self.cache = self.tmp / "cache"

    def fetch(self, dest, *args, cache=True, env=None):
        extra = {"CORVATH_CACHE_DIR": str(self.cache)} if cache else {}
        extra.update(env or {})
        return self.run_tool("-dest", str(dest), "-version", "1.2.0", *args, env=extra)

    def entries(self, url):
        """{ETag: (record, data bytes)} of the cache's entries for an object URL."""
        folder = self.cache / "v1" / key_name(url)
        found = {}
        for entry in (folder.iterdir() if folder.exists() else ()):
            record = json.loads((entry / "meta.json").read_text())
            self.assertEqual(entry.name, key_name(record["etag"]))
            found[record["etag"]] = (record, (entry / "data").read_bytes())
        return found

    def entry_dir(self, url, etag):
        return self.cache / "v1" / key_name(url) / key_name(etag)

    def gets(self):
        return [r["path"] for r in self.requests("GET")]

    def assertCacheHolds(self, url, etag, data):
        entries = self.entries(url)
        self.assertEqual(list(entries), [etag])
        record, stored = entries[etag]
        self.assertEqual(stored, data)
        self.assertEqual((record["url"], record["size"], record["md5"], record["crc64nvme"]),
                         (url, len(data), md5_hex(data), checksum_bytes("crc64nvme", data).hex()))
        self.assertLessEqual(abs(record["cached_at"] - time.time()), 120)

    def assertNoWork(self):
        """No temporary file or half-built entry left anywhere in the cache."""
        stray = [str(p) for p in self.cache.rglob(".*")]
        self.assertEqual(stray, [])


class SharedInstall(CacheTest):
    def test_second_destination_installs_from_the_cache_without_a_get(self):
        self.publish()
        first = self.fetch(self.tmp / "one")
        self.assertEqual(first.rc, 0, first)
        self.assertNotIn("using cached", first.err)
        gz_etag = md5_hex(gzip_bytes(LIB_BYTES))
        self.assertCacheHolds(self.url(LIB) + ".gz", gz_etag, LIB_BYTES)
        self.assertCacheHolds(self.url(HDR) + ".gz", md5_hex(gzip_bytes(HDR_BYTES)), HDR_BYTES)

        self.store.clear_requests()
        self.dest = self.tmp / "two"
        second = self.fetch(self.dest)
        self.assertEqual(second.rc, 0, second)
        self.assertEqual(second.lines, [
            f"processing {LIB}...", f'using cached {LIB} (ETag "{gz_etag}")', f"saved {self.dest / LIB}",
            f"processing {HDR}...", f'using cached {HDR} (ETag "{md5_hex(gzip_bytes(HDR_BYTES))}")',
            f"saved {self.dest / HDR}"])
        self.assertEqual(self.gets(), [])
        self.assertEqual(len(self.requests("HEAD")), 2)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)
        self.assertEqual((self.dest / (LIB + ".etag")).read_text(), gz_etag)
        self.assertNoLeftovers()
        self.assertNoWork()

        # The installed copy is up to date for the next run, which uses neither store body nor cache.
        third = self.fetch(self.dest, "-header=false")
        self.assertEqual(third.lines, [f"processing {LIB}...", f"{LIB} is up-to-date"])

    def test_without_the_setting_nothing_is_cached(self):
        self.publish()
        for value in (None, ""):
            with self.subTest(value=value):
                env = {} if value is None else {"CORVATH_CACHE_DIR": value}
                run = self.run_tool("-dest", str(self.dest), "-version", "1.2.0", env=env, cwd=self.tmp)
                self.assertEqual(run.rc, 0, run)
                self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["dest", "home"])
                shutil.rmtree(self.dest)

    def test_changed_release_is_downloaded_and_replaces_the_entry(self):
        self.publish(gz=False)
        self.assertEqual(self.fetch(self.tmp / "one", "-header=false").rc, 0)
        changed = LIB_BYTES + b" v2"
        self.publish(files={LIB: changed, HDR: HDR_BYTES}, gz=False)
        self.store.clear_requests()
        run = self.fetch(self.tmp / "one", "-header=false")
        self.assertEqual(run.rc, 0, run)
        self.assertIn(f"{LIB} differs from remote, re-downloading", run.lines)
        self.assertEqual(self.gets(), [f"/release/v1.2.0/lib/{LIB}"])
        self.assertCacheHolds(self.url(LIB), md5_hex(changed), changed)

        self.store.clear_requests()
        self.dest = self.tmp / "two"
        run = self.fetch(self.dest, "-header=false")
        self.assertIn(f'using cached {LIB} (ETag "{md5_hex(changed)}")', run.lines)
        self.assertEqual(self.gets(), [])
        self.assertInstalled(LIB, changed)

    def test_damaged_entry_is_removed_and_the_artifact_downloaded(self):
        self.publish(gz=False)
        etag = md5_hex(LIB_BYTES)

        def flip_a_byte(entry):
            data = bytearray((entry / "data").read_bytes())
            data[100] ^= 1
            (entry / "data").write_bytes(bytes(data))

        def record(**changes):
            def damage(entry):
                meta = json.loads((entry / "meta.json").read_text())
                meta.update(changes)
                (entry / "meta.json").write_text(json.dumps(meta))
            return damage

        cases = {
            "bytes changed, same size": (flip_a_byte, "its bytes have CRC64NVME"),
            "data truncated": (lambda e: (e / "data").write_bytes(LIB_BYTES[:-1]), "bytes, "),
            "record unreadable": (lambda e: (e / "meta.json").write_text("{"), "record cannot be read"),
            "record of another URL": (record(url=self.url(HDR)), "record cannot be read"),
            "recorded CRC64NVME wrong": (record(crc64nvme="0" * 16), "its bytes have CRC64NVME"),
        }
        self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
        for label, (damage, reason) in cases.items():
            with self.subTest(label):
                damage(self.entry_dir(self.url(LIB), etag))
                self.store.clear_requests()
                shutil.rmtree(self.dest, ignore_errors=True)
                run = self.fetch(self.dest, "-header=false")
                self.assertEqual(run.rc, 0, run)
                warnings = [line for line in run.lines
                            if line.startswith(f"warning: removed damaged cache entry for {LIB}: ")]
                self.assertEqual(len(warnings), 1, run)
                self.assertIn(reason, warnings[0])
                self.assertNotIn("using cached", run.err)
                self.assertEqual(self.gets(), [f"/release/v1.2.0/lib/{LIB}"])
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertNoLeftovers()
                # The download put a sound entry back.
                self.assertCacheHolds(self.url(LIB), etag, LIB_BYTES)
                self.assertNoWork()


class Unreachable(CacheTest):
    def test_absent_artifact_is_installed_from_the_newest_entry(self):
        self.publish()
        self.assertEqual(self.fetch(self.tmp / "seed").rc, 0)
        gz_etag = md5_hex(gzip_bytes(LIB_BYTES))
        hdr_etag = md5_hex(gzip_bytes(HDR_BYTES))
        # Each entry's own time: the two may be filed across a second's boundary.
        lib_stamp, hdr_stamp = (
            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(
                self.entries(self.url(name) + ".gz")[etag][0]["cached_at"]))
            for name, etag in ((LIB, gz_etag), (HDR, hdr_etag)))

        self.store.set_routes({})  # every request now fails with 404
        run = self.fetch(self.dest)
        self.assertEqual(run.rc, 0, run)
        self.assertEqual(run.lines, [
            f"processing {LIB}...",
            f'warning: store unreachable; installed cached {LIB} (ETag "{gz_etag}", cached {lib_stamp})',
            f"processing {HDR}...",
            f'warning: store unreachable; installed cached {HDR} (ETag "{hdr_etag}", cached {hdr_stamp})'])
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)
        self.assertEqual((self.dest / (LIB + ".etag")).read_text(), gz_etag)
        self.assertNoLeftovers()

        # A present artifact with the store unreachable is kept as without a cache.
        run = self.fetch(self.dest, "-header=false")
        self.assertEqual(run.rc, 0, run)
        raw = f"{ENDPOINT}/release/v1.2.0/lib/{LIB}"
        self.assertEqual(run.lines, [f"processing {LIB}...",
                                     f"keeping existing {LIB} (could not check remote: HTTP 404: {raw})"])

    def test_newest_of_several_entries_wins(self):
        # Entries of the raw and the compressed copy, the raw one written last.
        self.publish()
        self.assertEqual(self.fetch(self.tmp / "gz", "-header=false").rc, 0)
        older = LIB_BYTES + b" raw"
        self.publish(files={LIB: older}, gz=False)
        time.sleep(1.1)
        self.assertEqual(self.fetch(self.tmp / "raw", "-header=false").rc, 0)
        self.store.set_routes({})
        run = self.fetch(self.dest, "-header=false")
        self.assertEqual(run.rc, 0, run)
        self.assertIn(f'(ETag "{md5_hex(older)}"', run.lines[-1])
        self.assertInstalled(LIB, older)

    def test_without_an_entry_the_run_fails_as_before(self):
        raw = f"{ENDPOINT}/release/v1.2.0/lib/{LIB}"
        run = self.fetch(self.dest)
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.lines, [f"processing {LIB}...",
                                     f"failed to download {LIB}: could not reach {raw}: HTTP 404: {raw}"])

    def test_untrusted_entry_is_not_installed_offline(self):
        self.publish(gz=False)
        self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
        os.chmod(self.entry_dir(self.url(LIB), md5_hex(LIB_BYTES)) / "data", 0o666)
        self.store.set_routes({})
        run = self.fetch(self.dest, "-header=false")
        self.assertEqual(run.rc, 1, run)
        self.assertFalse((self.dest / LIB).exists())


class Trust(CacheTest):
    """Entries someone else could have written are used only when the response vouches for them."""

    def test_entry_others_can_write_or_reached_by_a_link(self):
        def writable(path):
            return lambda entry: os.chmod(entry / path, 0o666 if path == "data" else 0o777)

        def linked(entry):
            # The entry folder replaced by a link to a sound copy of itself.
            real = self.tmp / "elsewhere"
            shutil.copytree(entry, real)
            shutil.rmtree(entry)
            entry.symlink_to(real)

        def linked_data(entry):
            real = self.tmp / "data-elsewhere"
            shutil.copy(entry / "data", real)
            (entry / "data").unlink()
            (entry / "data").symlink_to(real)

        def writable_and_changed(entry):
            writable("data")(entry)
            data = bytearray((entry / "data").read_bytes())
            data[7] ^= 1
            (entry / "data").write_bytes(bytes(data))

        # (label, change, .gz copy, ETag form, used from the cache)
        cases = [
            ("world-writable data, multipart ETag", writable("data"), False, "multipart", False),
            ("world-writable folder, multipart ETag", writable("."), False, "multipart", False),
            ("world-writable data, MD5 ETag of the raw copy", writable("data"), False, "md5", True),
            ("world-writable data, MD5 ETag of a .gz copy", writable("data"), True, "md5", False),
            ("world-writable data changed, MD5 ETag of the raw copy", writable_and_changed, False, "md5", False),
            ("world-writable data, multipart ETag, CRC64NVME of the raw copy", writable("data"), False,
             "multipart+crc64nvme", True),
            ("world-writable data, multipart ETag, SHA-256 of the raw copy", writable("data"), False,
             "multipart+sha256", True),
            ("world-writable data changed, multipart ETag, CRC64NVME of the raw copy", writable_and_changed, False,
             "multipart+crc64nvme", False),
            ("world-writable data, multipart ETag, CRC64NVME of a .gz copy", writable("data"), True,
             "multipart+crc64nvme", False),
            ("linked entry folder", linked, False, "multipart", False),
            ("linked data file", linked_data, False, "md5", False),
        ]
        for label, change, gz, form, used in cases:
            with self.subTest(label):
                for leftover in ("cache", "seed", "elsewhere", "data-elsewhere"):
                    shutil.rmtree(self.tmp / leftover, ignore_errors=True)
                etag_form, _, algorithm = form.partition("+")
                routes = self.publish(gz=gz, etag=etag_form)
                key = self.key(LIB) + (".gz" if gz else "")
                if algorithm:
                    routes[key]["checksum"] = {"algorithm": algorithm}
                    self.store.set_routes(routes)
                self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
                url = self.url(LIB) + (".gz" if gz else "")
                (etag,) = self.entries(url)
                # The entry records the copy's full-object checksum, as the store reported it.
                record, _ = self.entries(url)[etag]
                stored = base64.b64decode(routes[key]["body_b64"])
                self.assertEqual(record.get("checksum"),
                                 f"{algorithm.upper()} {checksum_b64(algorithm, stored)}" if algorithm else None)
                change(self.entry_dir(url, etag))
                self.store.clear_requests()
                shutil.rmtree(self.dest, ignore_errors=True)
                run = self.fetch(self.dest, "-header=false")
                self.assertEqual(run.rc, 0, run)
                self.assertInstalled(LIB, LIB_BYTES)
                self.assertEqual(self.gets() == [], used, run)
                self.assertEqual(f'using cached {LIB} (ETag "{etag}")' in run.lines, used, run)

    def test_unwritable_cache_costs_one_warning(self):
        self.publish()
        # The folder exists but this user cannot add to it.
        (self.cache / "v1").mkdir(parents=True)
        if os.geteuid() == 0:
            # Root writes anywhere: the tool runs as the unprivileged user instead.
            os.chmod(self.tmp, 0o755)
            preexec = drop_privileges
            self.dest.mkdir()
            os.chown(self.dest, 65534, 65534)
        else:
            os.chmod(self.cache / "v1", 0o555)
            preexec = None
        env = self.env(**self.store.env(), CORVATH_CACHE_DIR=self.cache)
        binary = unprivileged_tool(self.tmp, env) if preexec else os.environ["CORVATH_BIN"]
        proc = subprocess.run([binary, "-dest", str(self.dest), "-version", "1.2.0"], env=env,
                              capture_output=True, preexec_fn=preexec, timeout=60)
        os.chmod(self.cache / "v1", 0o755)
        run = Run(proc)
        self.assertEqual(run.rc, 0, run)
        warnings = [line for line in run.lines if line.startswith("warning: ")]
        self.assertEqual(len(warnings), 1, run)
        self.assertRegex(warnings[0], rf"^warning: could not write to the download cache {self.cache}: .*Permission denied")
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertInstalled(HDR, HDR_BYTES)
        self.assertEqual(list((self.cache / "v1").iterdir()), [])


class Expiry(CacheTest):
    def test_entries_unused_for_thirty_days_go_when_another_is_inserted(self):
        self.publish(gz=False)
        self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
        lib_entry = self.entry_dir(self.url(LIB), md5_hex(LIB_BYTES))
        month = time.time() - 31 * 86400
        os.utime(lib_entry / "meta.json", (month, month))
        # A use refreshes an entry: installing from it keeps it young.
        used = self.fetch(self.tmp / "user", "-header=false")
        self.assertIn(f'using cached {LIB} (ETag "{md5_hex(LIB_BYTES)}")', used.lines)
        self.assertGreater((lib_entry / "meta.json").stat().st_mtime, time.time() - 120)

        os.utime(lib_entry / "meta.json", (month, month))
        # Inserting the header's entry: the library is up to date there, so its entry stays unused.
        shutil.copytree(self.tmp / "seed", self.tmp / "hdr")
        run = self.fetch(self.tmp / "hdr")
        self.assertEqual(run.lines[:2], [f"processing {LIB}...", f"{LIB} is up-to-date"])
        self.assertEqual(self.entries(self.url(LIB)), {})
        self.assertFalse(lib_entry.parent.exists())
        hdr_entry = self.entry_dir(self.url(HDR), md5_hex(HDR_BYTES))
        fresh = time.time() - 29 * 86400
        os.utime(hdr_entry / "meta.json", (fresh, fresh))
        self.assertEqual(self.fetch(self.tmp / "again", "-header=false").rc, 0)  # inserts the library
        self.assertTrue(hdr_entry.exists(), "an entry used 29 days ago stays")
        self.assertNoWork()


class Concurrent(CacheTest):
    PROCESSES = 8

    def test_eight_processes_share_one_cache(self):
        big = os.urandom(3 << 20)
        self.publish(files={LIB: big, HDR: HDR_BYTES})
        for round_ in ("cold", "warm"):
            with self.subTest(round_):
                env = self.env(**self.store.env(), CORVATH_CACHE_DIR=self.cache)
                dests = [self.tmp / f"{round_}-{n}" for n in range(self.PROCESSES)]
                procs = [subprocess.Popen([os.environ["CORVATH_BIN"], "-dest", str(d), "-version", "1.2.0"],
                                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                         for d in dests]
                for proc, dest in zip(procs, dests):
                    out, err = proc.communicate(timeout=300)
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertNotIn(b"warning", err)
                    self.assertEqual((dest / LIB).read_bytes(), big)
                    self.assertEqual((dest / HDR).read_bytes(), HDR_BYTES)
                    self.assertNoLeftovers(dest)
                self.assertCacheHolds(self.url(LIB) + ".gz", md5_hex(gzip_bytes(big)), big)
                self.assertCacheHolds(self.url(HDR) + ".gz", md5_hex(gzip_bytes(HDR_BYTES)), HDR_BYTES)
                self.assertNoWork()
                if round_ == "warm":
                    self.assertEqual([r for r in self.gets() if "/lib/" in r], [])
                self.store.clear_requests()


if __name__ == "__main__":
    unittest.main()
