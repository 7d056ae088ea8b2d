#!/usr/bin/python3
"""Benchmarks corvath-download against curl and wget on a local release store.

nginx serves a generated release store over HTTPS (certificate from a throw-away CA, for the
bucket's S3 host name) on a loopback port, and every client reaches it through a CONNECT
proxy (tunnel.py) on another loopback port, as a user behind a proxy reaches S3. Nothing
leaves the loopback interface; every server started here is stopped on the way out.

Cases: a gzip copy and a raw copy of a 256 MiB library made of real shared libraries, an
up-to-date run, start-up cost, peak memory at 16 MiB and 1 GiB, and a fresh destination
installed from a warm download cache (CORVATH_CACHE_DIR) against a download. Wall times are hyperfine
medians; CPU (user + system of the client's processes, servers excluded) is hyperfine's mean;
peak RSS comes from /usr/bin/time -v (for a pipeline: its largest process).

    bench.py --tool build-bench/corvath-download [--out bench/results.md] [--runs 5]
    bench.py --tool ... --cases cache   # only some cases (gz,raw,uptodate,startup,memory,cache)
    bench.py --tool ... --serve     # only start the store and print the environment to use it
    bench.py --tool ... --checksum --cases gz,raw   # the store sends S3 checksum headers

With --checksum, every object of the gzip and raw folders is also served with the full-object
CRC64NVME checksum headers S3 sends (x-amz-checksum-crc64nvme, x-amz-checksum-type), computed
by the independent reference in tests/fixtures/checksum-reference (scripts/setup-checksum-reference.sh
installs it), so the tool verifies that checksum besides the MD5.
"""

import argparse
import datetime
import glob
import hashlib
import json
import os
import platform
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUCKET = "corvath-releases"
REGION = "us-west-2"
HOST = f"{BUCKET}.s3.{REGION}.amazonaws.com"
MiB = 1 << 20
GiB = 1 << 30
MAIN_SIZE = 256 * MiB
CHECKSUM_REFERENCE = HERE.parent / "tests" / "fixtures" / "checksum-reference"
CHECKSUMMED_FOLDERS = ("gz", "raw")
# Debian's libnginx-mod-http-headers-more-filter: lets the store clear a request header.
HEADERS_MORE = Path("/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so")


def conditional_ranges():
    """Whether the store serves ranges on condition of the ETag (If-Match), as S3 does."""
    return HEADERS_MORE.exists()


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


def md5_file(path, chunk=4 * MiB):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while block := f.read(chunk):
            h.update(block)
    return h.hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def artifact_base(tool):
    """corvath-<os>-<arch> as the tool was built (from its CMake cache when there is one)."""
    cache = Path(tool).resolve().parent / "CMakeCache.txt"
    values = {}
    if cache.exists():
        for line in cache.read_text().splitlines():
            for key in ("CORVATH_TARGET_OS", "CORVATH_TARGET_ARCH"):
                if line.startswith(key + ":"):
                    values[key] = line.split("=", 1)[1]
    os_name = values.get("CORVATH_TARGET_OS", "linux")
    arch = values.get("CORVATH_TARGET_ARCH", "amd64")
    return f"corvath-{os_name}-{arch}"


# -- data ------------------------------------------------------------------------------------


def shared_libraries():
    dirs = sorted(glob.glob("/usr/lib/*-linux-gnu")) + ["/usr/lib"]
    seen = set()
    for d in dirs:
        for p in sorted(glob.glob(os.path.join(d, "*.so*"))):
            real = os.path.realpath(p)
            if real in seen or not os.path.isfile(real):
                continue
            seen.add(real)
            yield real


def make_library(path, size):
    """`size` bytes of real shared libraries laid end to end (repeated if there are too few)."""
    left = size
    with open(path, "wb") as out:
        while left > 0:
            wrote = False
            for lib in shared_libraries():
                with open(lib, "rb") as f:
                    data = f.read(left)
                if not data:
                    continue
                out.write(data)
                wrote = True
                left -= len(data)
                if left == 0:
                    break
            if not wrote:
                raise RuntimeError("no shared libraries found to build the artifact from")


def gzip_file(src, dst, level=6):
    with open(dst, "wb") as out:
        run(["gzip", f"-{level}", "-n", "-c", str(src)], stdout=out)


def concat(parts, dst):
    with open(dst, "wb") as out:
        for p in parts:
            with open(p, "rb") as f:
                shutil.copyfileobj(f, out, 4 * MiB)


class Store:
    """The release store's files, their MD5 ETags, and nginx + proxy serving them."""

    def __init__(self, work, names, checksum=False):
        self.work = Path(work)
        self.checksum = checksum
        self.checksums = {}  # url path -> base64 CRC64NVME, for the checksummed folders
        self.www = self.work / "www"
        self.lib, self.hdr = names
        self.etags = {}  # url path -> md5
        self.procs = []
        self.tunnel_cmd = ["/usr/bin/python3", str(HERE / "tunnel.py")]  # the proxy; link.py may swap it
        self.tunnel_args = []  # e.g. ["--delay-ms", "20"] for a simulated link
        self.rate = None       # nginx limit_rate per connection, bytes per second

    # Folders, relative to the bucket root: what INT_LIBRARY_PATH names.
    def folder(self, name):
        return f"bench/{name}"

    def url(self, folder, name):
        return f"https://{HOST}/{self.folder(folder)}/{name}"

    def build(self):
        saved = self.work / "store.json"
        if saved.exists():  # a work directory given again: its store is reused
            state = json.loads(saved.read_text())
            self.etags, self.sizes, self.digest = state["etags"], state["sizes"], state["digest"]
            self.sources = state.get("sources", {})
            self.add_checksums()
            return
        data = self.work / "data"
        data.mkdir(parents=True)
        lib256 = data / "lib-256m"
        log(f"building a {MAIN_SIZE // MiB} MiB library from real shared libraries")
        make_library(lib256, MAIN_SIZE)
        lib16 = data / "lib-16m"
        with open(lib256, "rb") as f, open(lib16, "wb") as out:
            out.write(f.read(16 * MiB))
        log("compressing it with gzip -6")
        gzip_file(lib256, data / "lib-256m.gz")
        gzip_file(lib16, data / "lib-16m.gz")
        # 1 GiB: four copies, and its .gz four gzip members one after the other.
        concat([lib256] * 4, data / "lib-1g")
        concat([data / "lib-256m.gz"] * 4, data / "lib-1g.gz")
        hdr = data / "hdr"
        hdr.write_bytes(b"#pragma once\n#include <stdint.h>\nint32_t corvath_version(void);\n")
        run(["gzip", "-6", "-n", "-k", str(hdr)])

        layout = {
            "gz": {self.lib: lib256, self.lib + ".gz": data / "lib-256m.gz",
                   self.hdr: hdr, self.hdr + ".gz": data / "hdr.gz"},
            "raw": {self.lib: lib256, self.hdr: hdr},
            "gz-16m": {self.lib: lib16, self.lib + ".gz": data / "lib-16m.gz"},
            "raw-16m": {self.lib: lib16},
            "gz-1g": {self.lib: data / "lib-1g", self.lib + ".gz": data / "lib-1g.gz"},
            "raw-1g": {self.lib: data / "lib-1g"},
        }
        digests = {}
        self.sources = {}
        for folder, files in layout.items():
            d = self.www / self.folder(folder)
            d.mkdir(parents=True)
            for name, src in files.items():
                os.link(src, d / name)
                if src not in digests:
                    digests[src] = md5_file(src)
                self.etags[f"/{self.folder(folder)}/{name}"] = digests[src]
                self.sources[f"/{self.folder(folder)}/{name}"] = str(src)
        self.sizes = {k: os.path.getsize(v) for k, v in
                      [("256m", lib256), ("256m.gz", data / "lib-256m.gz"),
                       ("16m", lib16), ("1g", data / "lib-1g")]}
        self.digest = {"256m": digests[lib256], "16m": digests[lib16], "1g": digests[data / "lib-1g"]}
        saved.write_text(json.dumps({"etags": self.etags, "sizes": self.sizes, "digest": self.digest,
                                     "sources": self.sources}))
        self.add_checksums()

    def add_checksums(self):
        """CRC64NVME of the checksummed folders' objects, by the independent reference."""
        if not self.checksum:
            return
        script = CHECKSUM_REFERENCE / "reference.js"
        if shutil.which("node") is None or not (CHECKSUM_REFERENCE / "node_modules").is_dir():
            raise RuntimeError("--checksum needs node and scripts/setup-checksum-reference.sh")
        paths = sorted(p for p in self.sources if p.split("/")[2] in CHECKSUMMED_FOLDERS)
        log(f"computing CRC64NVME of {len(paths)} objects")
        out = run(["node", str(script), "crc64nvme", "--base64", *(self.sources[p] for p in paths)],
                  capture_output=True, text=True).stdout.split()
        self.checksums = dict(zip(paths, out))

    def make_certs(self):
        c = self.work / "tls"
        self.ca = c / "ca.pem"
        if self.ca.exists():
            return
        c.mkdir()
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        run(["openssl", "req", "-x509", *ec, "-keyout", c / "ca.key", "-out", self.ca, "-days", "2",
             "-subj", "/CN=corvath bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
        run(["openssl", "req", *ec, "-keyout", c / "server.key", "-out", c / "server.csr",
             "-subj", f"/CN={HOST}"], **quiet)
        (c / "ext.cnf").write_text(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", c / "server.csr", "-CA", self.ca, "-CAkey", c / "ca.key",
             "-CAcreateserial", "-out", c / "server.pem", "-days", "2", "-extfile", c / "ext.cnf"], **quiet)

    def nginx_conf(self, port):
        def headers(path, md5):
            h = f'add_header ETag \'"{md5}"\' always;'
            if path in self.checksums:
                h += (f" add_header x-amz-checksum-crc64nvme '{self.checksums[path]}' always;"
                      " add_header x-amz-checksum-type FULL_OBJECT always;")
            if conditional_ranges():
                # S3's If-Match: another ETag gets 412. nginx would compare If-Match with its own
                # ETag, which is off (the MD5 one is added), and refuse every condition, so the
                # header is cleared once checked here (headers-more clears it after this check).
                h += (f""" if ($http_if_match !~ '^(|\\*|"{md5}")$') {{ return 412; }}"""
                      " more_clear_input_headers If-Match;")
            return h
        locations = "\n".join(
            f'    location = {path} {{ etag off; {headers(path, md5)} }}'
            for path, md5 in sorted(self.etags.items()))
        tmp = self.work / "nginx-tmp"
        tmp.mkdir(exist_ok=True)
        user = "user root;" if os.geteuid() == 0 else ""
        module = f"load_module {HEADERS_MORE};" if conditional_ranges() else ""
        return f"""
{module}
daemon off;
{user}
worker_processes 1;
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format bench '$request_method $uri $status $body_bytes_sent';
  access_log {self.work}/access.log bench;
  default_type application/octet-stream;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  keepalive_requests 10000;
  {f"limit_rate {self.rate};" if self.rate else ""}
  sendfile off;
  output_buffers 2 512k;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name {HOST};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {self.work}/tls/server.pem;
    ssl_certificate_key {self.work}/tls/server.key;
    root {self.www};
{locations}
  }}
}}
"""

    def start(self):
        port = free_port()
        conf = self.work / "nginx.conf"
        conf.write_text(self.nginx_conf(port))
        err = open(self.work / "nginx-stderr.log", "wb")
        nginx = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(self.work), "-e",
                                  str(self.work / "nginx-error.log")],
                                 stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True)
        self.procs.append(nginx)
        wait_port(port, nginx, "nginx")
        proxy = subprocess.Popen([*self.tunnel_cmd, "--upstream-port", str(port), *self.tunnel_args],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                 start_new_session=True, env={"PATH": "/usr/bin:/bin"})
        self.procs.append(proxy)
        line = proxy.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the proxy did not start")
        self.proxy = f"http://127.0.0.1:{int(line.split()[1])}"

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []


def wait_port(port, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


# -- measuring -------------------------------------------------------------------------------


class Bench:
    def __init__(self, args, store, work):
        self.args = args
        self.store = store
        self.work = Path(work)
        self.tool = str(Path(args.tool).resolve())
        home = self.work / "home"
        home.mkdir(exist_ok=True)
        # Only what the clients need; nothing from the caller's environment leaks in.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
                    "HTTPS_PROXY": store.proxy, "SSL_CERT_FILE": str(store.ca)}
        p, ca = shlex.quote(store.proxy), shlex.quote(str(store.ca))
        self.curl = f"curl -s --proxy {p} --cacert {ca}"
        self.wget = f"wget -q -e use_proxy=on -e https_proxy={p} --ca-certificate={ca}"

    def tool_cmd(self, folder, dest, extra="-header=false"):
        return (f"INT_LIBRARY_PATH={self.store.folder(folder)} {shlex.quote(self.tool)} "
                f"-dest {shlex.quote(str(dest))} {extra}").strip()

    def one_stream(self, key, folder, dest, check):
        """The same build in one stream (CORVATH_CONNECTIONS=1), where the default takes ranges."""
        if self.env.get("CORVATH_CONNECTIONS") == "1":
            return []
        return [(key, "corvath-download, CORVATH_CONNECTIONS=1",
                 f"CORVATH_CONNECTIONS=1 {self.tool_cmd(folder, dest)}", check)]

    def hyperfine(self, name, cmd, runs, prepare=None):
        """Wall times of `runs` runs after one warm-up, and their mean CPU time."""
        out = self.work / "hyperfine.json"
        hf = ["hyperfine", "--shell", "bash", "--warmup", "1", "--runs", str(runs),
              "--style", "basic", "--export-json", str(out), f"--command-name={name}"]
        if prepare:
            hf += ["--prepare", prepare]
        run(hf + [cmd], env=self.env, stdout=sys.stderr)
        r = json.loads(out.read_text())["results"][0]
        return r["times"], r["user"] + r["system"]

    def peak(self, cmd, prepare=None):
        """One run under /usr/bin/time -v: peak RSS in KiB, CPU and wall seconds."""
        if prepare:
            run(["bash", "-c", prepare], env=self.env)
        out = self.work / "time.txt"
        t0 = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", str(out), "bash", "-c", cmd], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.monotonic() - t0
        if proc.returncode != 0:
            raise RuntimeError(f"failed ({proc.returncode}): {cmd}\n{proc.stderr.decode(errors='replace')}")
        fields = {}
        for line in out.read_text().splitlines():
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
        return {"rss_kib": int(fields["Maximum resident set size (kbytes)"]),
                "cpu": float(fields["User time (seconds)"]) + float(fields["System time (seconds)"]),
                "wall": wall, "stderr": proc.stderr.decode(errors="replace")}

    def measure(self, case, entries, runs, prepare=None):
        """Times the commands of one case in alternating rounds, so that a change in the
        machine's load while the case runs weighs on every command alike. `entries` holds
        (key, name, command, check) tuples; returns a row per key."""
        rounds = max(1, min(self.args.rounds, runs))
        times = {key: [] for key, *_ in entries}
        cpu = {key: 0.0 for key, *_ in entries}
        for r in range(rounds):
            n = runs // rounds + (1 if r < runs % rounds else 0)
            for key, name, cmd, check in entries:
                log(f"{case}: {name} (round {r + 1}/{rounds})")
                t, c = self.hyperfine(name, cmd, n, prepare)
                times[key] += t
                cpu[key] += c * n
                if check:
                    check()
        rows = {}
        for key, name, cmd, check in entries:
            p = self.peak(cmd, prepare)
            if check:
                check()
            rows[key] = {"case": case, "name": name, "cmd": cmd, "median": statistics.median(times[key]),
                         "cpu": cpu[key] / runs, "runs": runs, "rss_kib": p["rss_kib"]}
        return rows

    def expect_file(self, path, digest):
        def check():
            got = md5_file(path)
            if got != digest:
                raise RuntimeError(f"{path}: MD5 {got}, expected {digest}")
        return check

    def run_all(self):
        self.load = [os.getloadavg()[0]]
        a = self.args
        s = self.store
        lib = s.lib
        work = self.work
        d = work / "dest"
        out = d / lib
        clean = f"rm -rf {shlex.quote(str(d))} && mkdir -p {shlex.quote(str(d))}"
        want = s.digest["256m"]
        results = {}
        self.upd_requests = None
        self.mem = {}
        self.cache_check = None
        wanted = set(a.cases.split(","))

        o = shlex.quote(str(out))
        check = self.expect_file(out, want)

        # 1. gzip copy
        if "gz" in wanted:
            gz_url = shlex.quote(s.url("gz", lib + ".gz"))
            # md5sum writes its line to a file: on standard output it would reach gunzip.
            md5_out = shlex.quote(str(work / "peer.md5"))
            results.update(self.measure("gzip copy, 256 MiB", [
                ("gz_tool", "corvath-download", self.tool_cmd("gz", d), check),
                ("gz_curl", "curl | tee >(md5sum) | gunzip",
                 f"{self.curl} {gz_url} | tee >(md5sum > {md5_out}) | gunzip > {o}", check),
                ("gz_wget", "wget | gunzip", f"{self.wget} -O- {gz_url} | gunzip > {o}", check),
                *self.one_stream("gz_one", "gz", d, check),
            ], a.runs, clean))

        # 2. raw copy (the store folder has no .gz, so the tool falls back to the raw copy)
        if "raw" in wanted:
            raw_url = shlex.quote(s.url("raw", lib))
            results.update(self.measure("raw copy, 256 MiB", [
                ("raw_tool", "corvath-download", self.tool_cmd("raw", d), check),
                ("raw_curl", "curl -o && md5sum", f"{self.curl} -o {o} {raw_url} && md5sum {o}", check),
                *self.one_stream("raw_one", "raw", d, check),
            ], a.runs, clean))

        # 3. up to date: library and header with sidecars already installed
        if "uptodate" in wanted:
            upd = work / "uptodate"
            run(["bash", "-c", self.tool_cmd("gz", upd, "")], env=self.env, stderr=subprocess.DEVNULL)
            access = work / "access.log"
            access.write_text("")  # nginx appends, so it goes on at the new end
            second = subprocess.run(["bash", "-c", self.tool_cmd("gz", upd, "")], env=self.env,
                                    capture_output=True, text=True)
            if second.returncode != 0 or second.stderr.count("is up-to-date") != 2:
                raise RuntimeError(f"the up-to-date run did not find both artifacts up to date:\n{second.stderr}")
            requests = access.read_text().splitlines()
            if len(requests) != 2 or any(not r.startswith("HEAD ") or not r.endswith(" 200 0") for r in requests):
                raise RuntimeError(f"the up-to-date run sent more than two HEAD requests: {requests}")
            self.upd_requests = requests
            heads = " ".join(shlex.quote(s.url("gz", n + ".gz")) for n in (s.lib, s.hdr))
            results.update(self.measure("up to date", [
                ("upd_tool", "corvath-download (2 HEAD)", self.tool_cmd("gz", upd, ""), None),
                ("upd_curl", "curl -sI URL URL", f"{self.curl} -I {heads}", None),
            ], a.quick_runs))

        # 4. start-up cost
        if "startup" in wanted:
            tool = shlex.quote(self.tool)
            results.update(self.measure("start-up", [
                ("skip", "SKIP_DOWNLOAD=1", f"SKIP_DOWNLOAD=1 {tool}", None),
                ("printv", "-print-version -version 1.0.0", f"{tool} -print-version -version 1.0.0", None),
            ], a.quick_runs))

        # 5. peak memory must not grow with the artifact
        if "memory" in wanted:
            mem = {}
            for folder, key in (("gz-16m", "16m"), ("gz-1g", "1g"), ("raw-16m", "16m"), ("raw-1g", "1g")):
                log(f"peak memory: {folder}")
                p = self.peak(self.tool_cmd(folder, d), clean)
                self.expect_file(out, s.digest[key])()
                mem[folder] = p
            self.mem = mem

        # 6. warm cache: a fresh destination gets the gzip copy's artifact from the download cache
        if "cache" in wanted:
            cache = shlex.quote(str(work / "cache"))
            warm = f"CORVATH_CACHE_DIR={cache} {self.tool_cmd('gz', d)}"
            seeded = subprocess.run(["bash", "-c", f"{clean} && {warm} && rm -rf {shlex.quote(str(d))} && {warm}"],
                                    env=self.env, capture_output=True, text=True)
            if seeded.returncode != 0 or f"using cached {lib}" not in seeded.stderr:
                raise RuntimeError(f"the second run did not install from the cache:\n{seeded.stderr}")
            # The work directory is this machine's; the table names it <work>.
            self.cache_check = [line.replace(str(work), "<work>") for line in seeded.stderr.strip().splitlines()[-2:]]
            results.update(self.measure("fresh destination, 256 MiB", [
                ("cache_dl", "corvath-download (download)", self.tool_cmd("gz", d), check),
                ("cache_tool", "corvath-download (warm cache)", warm, check),
            ], a.runs, clean))

        self.results = results
        self.load.append(os.getloadavg()[0])

    # -- report --------------------------------------------------------------------------------

    def report(self):
        r = self.results
        s = self.store
        ratios = {
            "gz_curl": ("gz_tool", "≤ 0.28"), "gz_wget": ("gz_tool", None),
            "raw_curl": ("raw_tool", "≤ 0.75"), "upd_curl": ("upd_tool", "≤ 1.2"),
            "cache_dl": ("cache_tool", "≤ 0.35"),
            # The default may take ranges: never more than 5 % slower than one stream.
            "gz_one": ("gz_tool", "≤ 1.05"), "raw_one": ("raw_tool", "≤ 1.05"),
        }
        lines = []
        cpu = os.cpu_count()
        model = cpu_model()
        date = datetime.date.today().isoformat()
        lines.append(f"Measured {date} on {cpu} cores ({model}, {platform.system()} {platform.release()}); "
                     f"nginx {nginx_version()} on loopback over HTTPS through a CONNECT proxy; "
                     f"1-minute load average {self.load[0]:.2f} before, {self.load[1]:.2f} after.")
        lines.append(f"Artifact: {s.sizes['256m'] / MiB:.0f} MiB of shared libraries, "
                     f"`.gz` {s.sizes['256m.gz'] / MiB:.1f} MiB (gzip -6, "
                     f"{s.sizes['256m'] / s.sizes['256m.gz']:.2f}:1). "
                     f"Wall: median of {self.args.runs} runs (start-up and up to date: {self.args.quick_runs}), "
                     f"taken in {self.args.rounds} rounds that alternate between the commands of a case, "
                     "each after a warm-up run; CPU: user + system of the client's processes; "
                     "peak RSS: largest process.")
        if self.env.get("CORVATH_CONNECTIONS") == "1":
            lines.append(f"corvath-download fetches each object in one stream (CORVATH_CONNECTIONS=1): without "
                         f"{HEADERS_MORE.name} this store refuses conditional ranges. Parallel ranges are "
                         "measured by bench/link.py.")
        else:
            lines.append("The store serves byte ranges on condition of the ETag (If-Match; another ETag gets "
                         "412), as S3 does; corvath-download runs with its default settings.")
        if s.checksum:
            lines.append("The store sends full-object CRC64NVME checksum headers for the gzip and raw copies, "
                         "so the tool verifies that checksum besides the MD5.")
        lines.append("")
        lines.append("| case | command | wall | CPU | peak RSS | MB/s out | corvath ÷ peer (wall) | target |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---|")
        for key, row in r.items():
            ratio, target = "", ""
            if key in ratios and ratios[key][0] in r:
                base, target = ratios[key]
                q = r[base]["median"] / row["median"]
                ratio = f"{q:.2f}"
                if target:
                    limit = float(target.split()[-1])
                    target = f"{target} {'met' if q <= limit else 'MISSED'}"
            size = s.sizes["256m"] if key.startswith(("gz_", "raw_", "cache_")) else 0
            rate = f"{size / row['median'] / 1e6:.0f}" if size else ""
            lines.append(f"| {row['case']} | {code_cell(row['name'])} | {fmt_time(row['median'])} | "
                         f"{fmt_time(row['cpu'])} | {row['rss_kib'] / 1024:.1f} MiB | {rate} | {ratio} | "
                         f"{target or ''} |")
        if self.cache_check:
            rss = r["cache_tool"]["rss_kib"]
            lines.append("")
            lines.append("Fresh destination: the warm-cache row installs from an entry the download row's run "
                         "left in the cache (its log: " + "; ".join(f"`{x}`" for x in self.cache_check) +
                         f"); the ratio is warm cache ÷ download. Peak RSS {rss / 1024:.1f} MiB, "
                         f"download {r['cache_dl']['rss_kib'] / 1024:.1f} MiB: "
                         f"{'met' if rss < 16 * 1024 else 'MISSED'} (< 16 MiB, the download's limit).")
        if self.upd_requests:
            lines.append("")
            lines.append(f"Up to date: the tool's requests as nginx logged them (method, path, status, body bytes): "
                         + "; ".join(f"`{r}`" for r in self.upd_requests) + ".")
        if not self.mem:
            return "\n".join(lines) + "\n"
        lines.append("")
        lines.append("Peak RSS of corvath-download by artifact size (one run each):")
        lines.append("")
        lines.append("| copy | 16 MiB | 1 GiB | 1 GiB wall | flat (≤ 1 MiB apart) and < 16 MiB |")
        lines.append("|---|---:|---:|---:|---|")
        for kind in ("gz", "raw"):
            small, big = self.mem[f"{kind}-16m"], self.mem[f"{kind}-1g"]
            ok = abs(big["rss_kib"] - small["rss_kib"]) <= 1024 and max(big["rss_kib"], small["rss_kib"]) < 16 * 1024
            lines.append(f"| {'gzip' if kind == 'gz' else 'raw'} | {small['rss_kib'] / 1024:.1f} MiB | "
                         f"{big['rss_kib'] / 1024:.1f} MiB | {fmt_time(big['wall'])} | {'met' if ok else 'MISSED'} |")
        return "\n".join(lines) + "\n"


def emit_table(lines, out=None):
    """Prints a table made of `lines`, and writes it to `out` too when one is named."""
    text = "\n".join(lines) + "\n"
    if out:
        Path(out).write_text(text)
    print(text)


def fmt_time(sec):
    return f"{sec * 1000:.1f} ms" if sec < 1 else f"{sec:.2f} s"


def code_cell(text):
    """`text` as code in a Markdown table cell: a pipe ends the cell, even in code."""
    return "`" + text.replace("|", "\\|") + "`"


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def nginx_version():
    p = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
    return p.stderr.strip().rpartition("/")[2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the corvath-download binary")
    ap.add_argument("--out", default=str(HERE / "results.md"), help="Markdown table to write")
    ap.add_argument("--runs", type=int, default=10, help="hyperfine runs of the transfer cases")
    ap.add_argument("--quick-runs", type=int, default=30, help="hyperfine runs of the quick cases")
    ap.add_argument("--rounds", type=int, default=3, help="alternating rounds the runs of a case are split into")
    ap.add_argument("--cases", default="gz,raw,uptodate,startup,memory,cache",
                    help="cases to run, comma-separated")
    ap.add_argument("--work", help="work directory (default: a new one under /var/tmp, removed)")
    ap.add_argument("--serve", action="store_true", help="start the store, print its environment, wait")
    ap.add_argument("--checksum", action="store_true",
                    help="serve the gzip and raw copies with S3's CRC64NVME checksum headers")
    args = ap.parse_args()

    for prog in ("nginx", "hyperfine", "curl", "wget", "gzip", "gunzip", "openssl", "/usr/bin/time"):
        if shutil.which(prog) is None:
            sys.exit(f"bench: {prog} is missing (bench/run.sh installs it)")

    # A plain kill still stops the servers and removes the work directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="corvath-bench-", dir="/var/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    base = artifact_base(args.tool)
    store = Store(work, (base + ".so", base + ".h"), checksum=args.checksum)
    try:
        store.build()
        store.make_certs()
        store.start()
        if args.serve:
            print(f"export HTTPS_PROXY={store.proxy} SSL_CERT_FILE={store.ca}")
            print(f"# folders: INT_LIBRARY_PATH=bench/{{gz,raw,gz-16m,raw-16m,gz-1g,raw-1g}}; work: {work}")
            sys.stdout.flush()
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
            signal.sigwait({signal.SIGINT, signal.SIGTERM})
            return
        bench = Bench(args, store, work)
        if not conditional_ranges():
            # Without headers-more nginx refuses every conditional range (see nginx_conf): this
            # store can only measure one stream per object.
            log(f"no {HEADERS_MORE} (bench/run.sh installs it): measuring one stream per object")
            bench.env["CORVATH_CONNECTIONS"] = "1"
        bench.run_all()
        text = bench.report()
        Path(args.out).write_text(text)
        print(text)
    finally:
        store.stop()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
