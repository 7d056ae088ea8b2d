"""The download cache shared by several destinations (CORVATH_CACHE_DIR)."""

import base64
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tooltest import (ENDPOINT, HDR, HDR_BYTES, LIB, LIB_BYTES, Run, StoreTest, drop_privileges,
                      gzip_bytes, md5_hex, object_route, require_peer, tool_binary, unprivileged_tool)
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

    def start(self, dest, env=None, preexec=None):
        """The tool started on the library alone, its output in pipes."""
        full = self.env(**{**self.store.env(), "CORVATH_CACHE_DIR": self.cache, **(env or {})})
        return subprocess.Popen([tool_binary(), "-dest", str(dest), "-version", "1.2.0", "-header=false"],
                                env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec)

    def unreachable(self):
        """The environment of a store that cannot be reached: its proxy refuses connections."""
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        return {"HTTPS_PROXY": f"http://127.0.0.1:{port}"}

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

    def test_object_replaced_after_its_head_is_filed_without_the_old_checksum(self):
        # The HEAD still describes the old object (its ETag and SHA-256); the GET brings the new
        # one. The entry holds the new bytes, so the old checksum must not be recorded with them.
        old = b"old library bytes\n" * 64
        routes = self.publish(gz=False)
        key = self.key(LIB)
        routes[key]["checksum"] = {"algorithm": "sha256"}
        routes["HEAD " + key] = {"headers": [["ETag", f'"{md5_hex(old)}"'],
                                             ["x-amz-checksum-sha256", checksum_b64("sha256", old)],
                                             ["x-amz-checksum-type", "FULL_OBJECT"]],
                                 "content_length": len(old)}
        self.store.set_routes(routes)
        run = self.fetch(self.dest, "-header=false")
        self.assertEqual(run.rc, 0, run)
        self.assertInstalled(LIB, LIB_BYTES)
        record, stored = self.entries(self.url(LIB))[md5_hex(LIB_BYTES)]
        self.assertEqual(stored, LIB_BYTES)
        self.assertNotEqual(record.get("checksum"), f"SHA256 {checksum_b64('sha256', old)}")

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

        run = self.fetch(self.dest, env=self.unreachable())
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

        # A present artifact the store does not confirm is kept as without a cache.
        self.store.set_routes({})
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
        run = self.fetch(self.dest, "-header=false", env=self.unreachable())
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
        run = self.fetch(self.dest, "-header=false", env=self.unreachable())
        self.assertEqual(run.rc, 1, run)
        self.assertFalse((self.dest / LIB).exists())

    def test_store_that_answers_no_is_reachable(self):
        # A release withdrawn from the store (404) or closed to this user (403) is not installed
        # from the cache: the run fails as it would without one.
        self.publish(gz=False)
        self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
        raw = f"{ENDPOINT}/release/v1.2.0/lib/{LIB}"
        for status in (404, 403):
            with self.subTest(status=status):
                refusal = {"status": status, "body_text": "no"}
                self.store.set_routes({self.key(LIB): refusal, self.key(LIB) + ".gz": refusal})
                shutil.rmtree(self.dest, ignore_errors=True)
                run = self.fetch(self.dest, "-header=false")
                self.assertEqual(run.rc, 1, run)
                self.assertEqual(run.lines, [f"processing {LIB}...",
                                             f"failed to download {LIB}: could not reach {raw}: "
                                             f"HTTP {status}: {raw}"])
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
            # A CRC can be matched at will by appending a few bytes: it vouches for nothing.
            ("world-writable data, multipart ETag, CRC64NVME of the raw copy", writable("data"), False,
             "multipart+crc64nvme", False),
            ("world-writable data, multipart ETag, CRC32C of the raw copy", writable("data"), False,
             "multipart+crc32c", False),
            ("world-writable data, multipart ETag, SHA-256 of the raw copy", writable("data"), False,
             "multipart+sha256", True),
            ("world-writable data, multipart ETag, SHA-1 of the raw copy", writable("data"), False,
             "multipart+sha1", True),
            ("world-writable data, multipart ETag, CRC64NVME and SHA-256 of the raw copy", writable("data"),
             False, "multipart+crc64nvme+sha256", True),
            ("world-writable data changed, multipart ETag, SHA-256 of the raw copy", writable_and_changed, False,
             "multipart+sha256", False),
            ("world-writable data, multipart ETag, CRC64NVME of a .gz copy", writable("data"), True,
             "multipart+crc64nvme", False),
            ("linked entry folder", linked, False, "multipart", False),
            ("linked data file", linked_data, False, "md5", False),
        ]
        for label, change, gz, form, used in cases:
            with self.subTest(label):
                for leftover in ("cache", "seed", "elsewhere", "data-elsewhere"):
                    shutil.rmtree(self.tmp / leftover, ignore_errors=True)
                etag_form, *algorithms = form.split("+")
                algorithm = algorithms[0] if algorithms else ""
                routes = self.publish(gz=gz, etag=etag_form)
                key = self.key(LIB) + (".gz" if gz else "")
                stored = base64.b64decode(routes[key]["body_b64"])
                if algorithm:
                    routes[key]["checksum"] = {"algorithm": algorithm}
                    # Further algorithms are reported beside the first.
                    routes[key]["headers"] += [[f"x-amz-checksum-{more}", checksum_b64(more, stored)]
                                               for more in algorithms[1:]]
                    self.store.set_routes(routes)
                self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
                url = self.url(LIB) + (".gz" if gz else "")
                (etag,) = self.entries(url)
                # The entry records the copy's full-object checksum, as the store reported it.
                record, _ = self.entries(url)[etag]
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


class Hostile(CacheTest):
    """A cache and a destination that other users can write to."""

    def test_entry_is_filed_from_the_installed_bytes_not_from_the_destination_path(self):
        # The destination's folder is swapped while the body is on its way: the tool installs
        # into the folder it locked, and the entry holds those bytes, not what now stands at
        # the destination's path.
        routes = self.publish(gz=False)
        routes["GET " + self.key(LIB)] = dict(routes[self.key(LIB)], delay_headers=1.5)
        self.store.set_routes(routes)
        proc = self.start(self.dest)
        deadline = time.monotonic() + 60
        while not self.requests("GET"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        moved = self.tmp / "moved"
        self.dest.rename(moved)
        self.dest.mkdir()
        (self.dest / LIB).write_bytes(b"planted bytes")
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual((moved / LIB).read_bytes(), LIB_BYTES)
        self.assertCacheHolds(self.url(LIB), md5_hex(LIB_BYTES), LIB_BYTES)

    def test_what_is_not_a_regular_file_in_the_cache_is_skipped(self):
        # A FIFO would block an open forever while the run holds the destination's lock.
        def fifo(name):
            def plant(entry):
                (entry / name).unlink()
                os.mkfifo(entry / name)
            return plant

        def fifo_in_older_entry(entry):
            # Another ETag's entry, met while the new one supersedes it.
            older = entry.parent / key_name("older-etag")
            shutil.copytree(entry, older)
            fifo("data")(older)
            shutil.rmtree(entry)

        # (label, change, store reachable)
        cases = [("data", fifo("data"), True), ("record", fifo("meta.json"), True),
                 ("data, offline", fifo("data"), False), ("record, offline", fifo("meta.json"), False),
                 ("another entry's data", fifo_in_older_entry, True)]
        self.publish(gz=False)
        for label, change, reachable in cases:
            with self.subTest(label):
                shutil.rmtree(self.cache, ignore_errors=True)
                shutil.rmtree(self.dest, ignore_errors=True)
                self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
                shutil.rmtree(self.tmp / "seed")
                change(self.entry_dir(self.url(LIB), md5_hex(LIB_BYTES)))
                proc = self.start(self.dest, env=None if reachable else self.unreachable())
                try:
                    _, err = proc.communicate(timeout=30)
                finally:
                    proc.kill()
                    proc.wait()
                if reachable:
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertInstalled(LIB, LIB_BYTES)
                    self.assertCacheHolds(self.url(LIB), md5_hex(LIB_BYTES), LIB_BYTES)
                else:
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertFalse((self.dest / LIB).exists())

    def test_interrupted_filing_leaves_no_half_built_entry(self):
        # The filing is held at its copy by strace, and the run is interrupted meanwhile.
        strace = shutil.which("strace")
        require_peer(strace is not None, "strace, which holds the filing")
        self.publish(gz=False)
        env = self.env(**self.store.env(), CORVATH_CACHE_DIR=self.cache)
        proc = subprocess.Popen([strace, "-f", "-o", os.devnull, "-e", "trace=copy_file_range", "-e",
                                 "inject=copy_file_range:delay_enter=3000000", tool_binary(), "-dest",
                                 str(self.dest), "-version", "1.2.0", "-header=false"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        folder = self.cache / "v1" / key_name(self.url(LIB))
        deadline = time.monotonic() + 60
        while not any((p / "data").exists() for p in folder.glob(".tmp-*")):
            if proc.poll() is not None or time.monotonic() > deadline:
                reason = f"strace could not hold the run: {proc.stderr.read()!r}"
                if os.environ.get("CORVATH_BIN_EMULATOR"):
                    self.skipTest(reason + " (under an emulator the tool's calls are the emulator's)")
                self.fail(reason)
            time.sleep(0.01)
        (tool,) = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        os.kill(int(tool), signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertEqual(list(folder.iterdir()) if folder.exists() else [], [])

    def test_entry_of_another_size_than_the_store_copy_is_refused_before_copying(self):
        # A planted entry as large as the file-size limit allows no copy of: the run refuses it
        # by its size, so nothing is copied and the limit is never reached.
        self.publish(gz=False)
        self.assertEqual(self.fetch(self.tmp / "seed", "-header=false").rc, 0)
        entry = self.entry_dir(self.url(LIB), md5_hex(LIB_BYTES))
        planted = 64 << 20
        os.chmod(entry / "data", 0o666)
        os.truncate(entry / "data", planted)  # sparse
        record = json.loads((entry / "meta.json").read_text())
        record["size"] = planted
        (entry / "meta.json").write_text(json.dumps(record))

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, 8 << 20))

        proc = self.start(self.dest, preexec=small_files)
        out, err = proc.communicate(timeout=60)
        run = Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))
        self.assertEqual(run.rc, 0, run)
        self.assertEqual([line for line in run.lines if line.startswith("warning: ")],
                         [f"warning: removed damaged cache entry for {LIB}: it holds {planted} bytes, "
                          f"the store's copy has {len(LIB_BYTES)}"])
        self.assertInstalled(LIB, LIB_BYTES)
        self.assertCacheHolds(self.url(LIB), md5_hex(LIB_BYTES), LIB_BYTES)


class OtherFileSystem(CacheTest):
    def test_install_from_a_cache_on_another_file_system_keeps_memory_low(self):
        shm = Path("/dev/shm")
        if os.environ.get("CORVATH_BIN_EMULATOR") or os.environ.get("CORVATH_BIN_SANITIZE"):
            self.skipTest("the peak memory of an emulated or instrumented binary is not the tool's own")
        require_peer(os.access("/usr/bin/time", os.X_OK), "/usr/bin/time, which measures the peak memory")
        if not shm.is_dir() or shm.stat().st_dev == self.tmp.stat().st_dev:
            self.skipTest("no second file system at /dev/shm")
        self.cache = Path(tempfile.mkdtemp(dir=shm))
        self.addCleanup(shutil.rmtree, self.cache, ignore_errors=True)
        # An entry of this user's filed by hand: 24 MiB, more than any buffer of the tool.
        data = os.urandom(24 << 20)
        etag = md5_hex(data)
        self.store.set_routes({self.key(LIB): {"headers": [["ETag", f'"{etag}"']], "content_length": len(data)}})
        entry = self.entry_dir(self.url(LIB), etag)
        entry.mkdir(parents=True)
        (entry / "data").write_bytes(data)
        (entry / "meta.json").write_text(json.dumps({
            "url": self.url(LIB), "etag": etag, "size": len(data), "md5": etag,
            "crc64nvme": checksum_bytes("crc64nvme", data).hex(), "cached_at": int(time.time())}))
        # Measured by time(1): a child of this process would count this process's memory too.
        env = self.env(**self.store.env(), CORVATH_CACHE_DIR=self.cache)
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", tool_binary(), "-dest", str(self.dest), "-version",
                               "1.2.0", "-header=false"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(f'using cached {LIB} (ETag "{etag}")', err)
        self.assertEqual((self.dest / LIB).read_bytes(), data)
        # Peak resident memory stays within what a download of the same object needs.
        self.assertLess(int(err.splitlines()[-1]), 16 << 10, err)  # KiB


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
