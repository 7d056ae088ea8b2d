"""The private way (S3_PRIVATE): the tool hands each artifact to `aws s3 cp`.

A fake `aws` stands in for the real one. It records how it was started (arguments, working
directory, environment, where its standard streams lead) and then does what its plan says:
write the destination file or not, exit with a status, or kill itself with a signal.
"""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest

BIN = os.environ.get("CORVATH_BIN", "")
PREFIX = "[corvath-download] "

# ELF e_machine values of the architectures the release store publishes.
_ELF_ARCH = {3: "386", 62: "amd64", 183: "arm64", 40: "arm", 243: "riscv64", 21: "ppc64le", 22: "s390x"}


def artifact_base():
    """corvath-<os>-<arch> of the binary under test, read from its own ELF header."""
    if os.environ.get("CORVATH_ARTIFACT_BASE"):
        return os.environ["CORVATH_ARTIFACT_BASE"]
    with open(BIN, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        raise unittest.SkipTest("not an ELF binary; set CORVATH_ARTIFACT_BASE")
    order = "<" if head[5] == 1 else ">"
    (machine,) = struct.unpack(order + "H", head[18:20])
    return "corvath-%s-%s" % (sys.platform, _ELF_ARCH[machine])


FAKE_AWS = textwrap.dedent(
    """\
    #!/usr/bin/python3
    import json, os, signal, sys

    CALLS = {calls!r}
    PLAN = {plan!r}

    def describe(fd):
        st = os.fstat(fd)
        return [st.st_dev, st.st_ino, st.st_rdev, st.st_mode]

    with open(PLAN) as f:
        plan = json.load(f)
    done = 0
    if os.path.exists(CALLS):
        with open(CALLS) as f:
            done = sum(1 for _ in f)
    step = plan[min(done, len(plan) - 1)]

    with open("/proc/self/environ", "rb") as f:
        env = dict(item.decode().split("=", 1) for item in f.read().split(b"\\0") if item)
    record = {{
        "args": sys.argv[1:],
        "cwd": os.getcwd(),
        "env": env,
        "stdin": sys.stdin.buffer.read().decode("latin-1"),
        "fd0": describe(0),
        "fd1": describe(1),
        "fd2": describe(2),
    }}
    with open(CALLS, "a") as f:
        f.write(json.dumps(record) + "\\n")

    sys.stdout.write("fake-aws stdout %d\\n" % done)
    sys.stdout.flush()
    sys.stderr.write("fake-aws stderr %d\\n" % done)
    sys.stderr.flush()
    if step.get("content") is not None:
        with open(sys.argv[4], "w") as f:
            f.write(step["content"])
    if step.get("signal"):
        os.kill(os.getpid(), step["signal"])
    sys.exit(step.get("exit", 0))
    """
)

OK = {"content": "payload", "exit": 0}


class FakeAws:
    """An `aws` program in `directory` that follows `plan`, one step per run (the last repeats)."""

    def __init__(self, directory, plan, mode=0o755):
        os.makedirs(directory, exist_ok=True)
        self.calls_path = os.path.join(directory, "calls.jsonl")
        plan_path = os.path.join(directory, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        program = os.path.join(directory, "aws")
        with open(program, "w") as f:
            f.write(FAKE_AWS.format(calls=self.calls_path, plan=plan_path))
        os.chmod(program, mode)

    def calls(self):
        if not os.path.exists(self.calls_path):
            return []
        with open(self.calls_path) as f:
            return [json.loads(line) for line in f]


FAKE_AWS_BUCKET = textwrap.dedent(
    """\
    #!/usr/bin/python3
    import json, os, shutil, sys

    OBJECTS = {objects!r}
    FAILURES = {failures!r}
    CALLS = {calls!r}

    args = sys.argv[1:]
    with open(CALLS, "a") as f:
        f.write(json.dumps(args) + "\\n")
    with open(FAILURES) as f:
        failures = json.load(f)
    NOT_FOUND = "\\nAn error occurred (404) when calling the HeadObject operation: Not Found\\n"

    def fail(key, missing_exit):
        failure = failures.get(key)
        if failure is not None and failure.get("on", args[1]) == args[1]:
            sys.stderr.write(failure["stderr"])
            sys.exit(failure["exit"])
        if not os.path.exists(os.path.join(OBJECTS, key)):
            sys.stderr.write(NOT_FOUND)
            sys.exit(missing_exit)

    if args[:2] == ["s3api", "head-object"]:
        options = dict(a.split("=", 1) for a in args[2:] if a.startswith("--") and "=" in a)
        key = options["--key"]
        fail(key, 254)
        print(json.dumps({{"ContentLength": os.path.getsize(os.path.join(OBJECTS, key))}}))
    elif args[:2] == ["s3", "cp"]:
        key = args[2].split("/", 3)[3]
        fail(key, 1)
        shutil.copyfile(os.path.join(OBJECTS, key), args[3])
    else:
        sys.stderr.write("fake aws: unexpected arguments %r\\n" % (args,))
        sys.exit(252)
    """
)


class FakeAwsBucket:
    """An `aws` in `directory` that answers `s3api head-object` and `s3 cp` for one bucket as the
    AWS CLI does: `objects` maps keys to bytes, `failures` keys to what the tool says and its exit
    status (for one command when "on" names it); any other key is missing (404)."""

    def __init__(self, directory, objects, failures=None):
        self.objects = os.path.join(directory, "objects")
        for key, content in objects.items():
            path = os.path.join(self.objects, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        os.makedirs(self.objects, exist_ok=True)
        failures_path = os.path.join(directory, "failures.json")
        with open(failures_path, "w") as f:
            json.dump(failures or {}, f)
        self.calls_path = os.path.join(directory, "calls.jsonl")
        program = os.path.join(directory, "aws")
        with open(program, "w") as f:
            f.write(FAKE_AWS_BUCKET.format(objects=self.objects, failures=failures_path, calls=self.calls_path))
        os.chmod(program, 0o755)

    def calls(self):
        if not os.path.exists(self.calls_path):
            return []
        with open(self.calls_path) as f:
            return [json.loads(line) for line in f]


class Run:
    def __init__(self, code, stdout, stderr, stderr_stat):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.stderr_stat = stderr_stat

    def lines(self):
        return self.stderr.splitlines()

    def log_lines(self):
        return [l[len(PREFIX):] for l in self.lines() if l.startswith(PREFIX)]


class PrivateWayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("CORVATH_BIN is not set")
        base = artifact_base()
        cls.lib = base + ".so"
        cls.header = base + ".h"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="private-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        self.fakebin = os.path.join(self.tmp, "fakebin")

    def env(self, **settings):
        # Only what is named here: no proxy, CA or pyenv settings from the machine.
        env = {"PATH": self.fakebin, "S3_PRIVATE": "1", "INT_LIBRARY_BUCKET": "private-bucket"}
        for key, value in settings.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run_tool(self, *args, env=None, cwd=None, umask=0o022):
        out_path = os.path.join(self.tmp, "stdout.txt")
        err_path = os.path.join(self.tmp, "stderr.txt")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.run(
                [BIN, *args],
                env=self.env() if env is None else env,
                cwd=cwd or self.work,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                timeout=60,
                preexec_fn=lambda: os.umask(umask),
            )
            err_stat = os.fstat(err.fileno())
        with open(out_path, "rb") as f:
            stdout = f.read()
        with open(err_path, "rb") as f:
            stderr = f.read().decode()
        return Run(proc.returncode, stdout, stderr, err_stat)

    def mode(self, *parts):
        return stat.S_IMODE(os.stat(os.path.join(self.work, *parts)).st_mode)

    def read(self, *parts):
        with open(os.path.join(self.work, *parts)) as f:
            return f.read()

    def test_argument_vector_follows_environment(self):
        cases = [
            # (name, settings, extra args, key prefix, region)
            ("defaults", {}, [], "", "us-west-2"),
            ("prefix and region", {"INT_LIBRARY_PATH": "/libs/stable/", "INT_LIBRARY_REGION": "eu-central-1"},
             [], "libs/stable/", "eu-central-1"),
            ("prefix of slashes only", {"INT_LIBRARY_PATH": "///"}, [], "", "us-west-2"),
            ("doubled inner slash kept", {"INT_LIBRARY_PATH": "//a//b//"}, [], "a//b/", "us-west-2"),
            ("empty values count as unset", {"INT_LIBRARY_PATH": "", "INT_LIBRARY_REGION": ""}, [], "", "us-west-2"),
            ("values otherwise verbatim", {"INT_LIBRARY_PATH": " p ", "INT_LIBRARY_REGION": " r "}, [], " p /", " r "),
            ("version ignored", {"INT_LIBRARY_PATH": "rel"}, ["-version", "9.9.9"], "rel/", "us-west-2"),
        ]
        for name, settings, extra, prefix, region in cases:
            with self.subTest(name):
                self.setUp()
                fake = FakeAws(self.fakebin, [OK])
                run = self.run_tool("-dest", "out/sub", *extra, env=self.env(**settings))
                self.assertEqual(run.code, 0, run.stderr)
                want = []
                for artifact in (self.lib, self.header):
                    uri = "s3://private-bucket/%s%s" % (prefix, artifact)
                    want.append(["s3", "cp", uri, "out/sub/" + artifact, "--region", region])
                self.assertEqual([c["args"] for c in fake.calls()], want)
                copying = [l for l in run.log_lines() if l.startswith("copying ")]
                self.assertEqual(copying, ["copying %s via aws cli..." % args[2] for args in want])

    def test_child_gets_our_environment_directory_and_streams(self):
        fake = FakeAws(self.fakebin, [OK])
        env = self.env(INT_LIBRARY_REGION="ap-south-1", HOME="/nonexistent-home", LC_ALL="C")
        run = self.run_tool("-header=false", env=env)
        self.assertEqual(run.code, 0, run.stderr)
        (call,) = fake.calls()
        self.assertEqual(call["env"], env)
        self.assertEqual(os.path.realpath(call["cwd"]), os.path.realpath(self.work))
        self.assertEqual(call["args"][3], self.lib)  # default dest "." gives the bare name
        # Standard input is the null device; both output streams are our standard error.
        null = os.stat("/dev/null")
        self.assertEqual(call["stdin"], "")
        self.assertEqual(call["fd0"][2], null.st_rdev)
        self.assertTrue(stat.S_ISCHR(call["fd0"][3]))
        ours = [run.stderr_stat.st_dev, run.stderr_stat.st_ino]
        self.assertEqual(call["fd1"][:2], ours)
        self.assertEqual(call["fd2"][:2], ours)
        self.assertEqual(run.stdout, b"")
        self.assertIn("fake-aws stdout 0\n", run.stderr)
        self.assertIn("fake-aws stderr 0\n", run.stderr)
        self.assertEqual(run.lines()[0], PREFIX + "copying s3://private-bucket/%s via aws cli..." % self.lib)

    def test_public_way_settings_are_not_read(self):
        # An invalid CORVATH_CONNECTIONS would be warned about on the public way; here it is not read.
        FakeAws(self.fakebin, [OK])
        run = self.run_tool("-header=false", env=self.env(CORVATH_CONNECTIONS="many"))
        self.assertEqual(run.code, 0, run.stderr)
        self.assertFalse([l for l in run.lines() if "CORVATH_CONNECTIONS" in l], run.stderr)
        self.assertEqual(run.lines()[0], PREFIX + "copying s3://private-bucket/%s via aws cli..." % self.lib)

    def test_bucket_missing_fails_before_anything(self):
        for name, bucket in (("unset", None), ("empty", "")):
            with self.subTest(name):
                self.setUp()
                fake = FakeAws(self.fakebin, [OK])
                env = self.env(INT_LIBRARY_BUCKET=bucket, INT_LIBRARY_PATH="libs", INT_LIBRARY_REGION="x")
                run = self.run_tool(env=env)
                self.assertEqual(run.code, 1)
                self.assertEqual(
                    run.stderr,
                    PREFIX + "failed to download %s: S3_PRIVATE set but INT_LIBRARY_BUCKET is empty\n" % self.lib,
                )
                self.assertEqual(fake.calls(), [])
                self.assertEqual(run.stdout, b"")

    def test_aws_not_on_search_path(self):
        empty = os.path.join(self.tmp, "empty")
        noexec = os.path.join(self.tmp, "noexec")
        os.makedirs(empty)
        FakeAws(noexec, [OK], mode=0o644)
        os.makedirs(os.path.join(self.tmp, "isdir", "aws"))
        cases = [
            ("empty directory", {"PATH": empty}),
            ("not executable, or a directory", {"PATH": noexec + ":" + os.path.join(self.tmp, "isdir")}),
            ("PATH unset", {"PATH": None}),
        ]
        for name, settings in cases:
            with self.subTest(name):
                run = self.run_tool(env=self.env(**settings))
                self.assertEqual(run.code, 1)
                uri = "s3://private-bucket/" + self.lib
                self.assertEqual(
                    run.log_lines(),
                    [
                        "copying %s via aws cli..." % uri,
                        "failed to download %s: aws CLI not found; required for S3_PRIVATE downloads: "
                        'exec: "aws": executable file not found in $PATH' % self.lib,
                    ],
                )
                self.assertEqual(run.lines(), [PREFIX + l for l in run.log_lines()])

    def test_aws_found_through_relative_entry_is_refused(self):
        # The working directory holds an aws; so does its subdirectory "bin".
        fake_here = FakeAws(self.work, [OK])
        fake_bin = FakeAws(os.path.join(self.work, "bin"), [OK])
        cases = [
            ("relative directory", "bin:/nonexistent"),
            ("empty entry", os.path.join(self.tmp, "nothing") + "::/nonexistent"),
            ("dot", "."),
        ]
        for name, path in cases:
            with self.subTest(name):
                run = self.run_tool(env=self.env(PATH=path))
                self.assertEqual(run.code, 1)
                uri = "s3://private-bucket/" + self.lib
                self.assertEqual(
                    run.log_lines()[-1],
                    'failed to download %s: aws s3 cp %s failed: exec: "aws": '
                    "cannot run executable found relative to current directory" % (self.lib, uri),
                )
                self.assertEqual(fake_here.calls() + fake_bin.calls(), [])

    @unittest.skipIf(os.environ.get("CORVATH_BIN_EMULATOR"),
                     "qemu-user runs vfork as fork: exec failures are not reported")
    def test_tool_that_cannot_start_is_a_copy_failure(self):
        # Found (an executable file) but not runnable: its interpreter does not exist.
        os.makedirs(self.fakebin)
        program = os.path.join(self.fakebin, "aws")
        with open(program, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
        os.chmod(program, 0o755)
        run = self.run_tool()
        self.assertEqual(run.code, 1)
        last = run.log_lines()[-1]
        want = "failed to download %s: aws s3 cp s3://private-bucket/%s failed: fork/exec %s: " % (
            self.lib, self.lib, program)
        self.assertTrue(last.startswith(want), last)
        self.assertNotIn("aws CLI not found", run.stderr)

    def test_failed_tool_is_fatal_for_the_library(self):
        cases = [
            ("exit 1", {"content": "partial", "exit": 1}, "exit status 1"),
            ("exit 42", {"content": "partial", "exit": 42}, "exit status 42"),
            ("killed", {"content": "partial", "signal": int(signal.SIGKILL)}, "signal: killed"),
            ("terminated", {"content": "partial", "signal": int(signal.SIGTERM)}, "signal: terminated"),
        ]
        for name, step, cause in cases:
            with self.subTest(name):
                self.setUp()
                fake = FakeAws(self.fakebin, [step])
                run = self.run_tool(umask=0o077)
                self.assertEqual(run.code, 1)
                self.assertEqual(len(fake.calls()), 1, "the header must not be attempted")
                self.assertEqual(
                    run.log_lines()[-1],
                    "failed to download %s: aws s3 cp s3://private-bucket/%s failed: %s" % (self.lib, self.lib, cause),
                )
                self.assertIn("fake-aws stderr 0", run.stderr)
                # What the tool left is not touched: still the mode it was created with.
                self.assertEqual(self.mode(self.lib), 0o600)
                self.assertFalse(os.path.exists(os.path.join(self.work, self.header)))

    def test_success_without_file_only_warns(self):
        fake = FakeAws(self.fakebin, [{"content": None, "exit": 0}])
        run = self.run_tool("-dest", "out", "-header=false")
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(len(fake.calls()), 1)
        warning = run.log_lines()[-1]
        self.assertTrue(
            warning.startswith("warning: could not chmod %s: chmod out/%s: " % (self.lib, self.lib)), warning
        )
        self.assertFalse(os.path.exists(os.path.join(self.work, "out", self.lib)))

    def test_library_then_header_installed_0644_despite_umask(self):
        fake = FakeAws(self.fakebin, [{"content": "library bytes"}, {"content": "header bytes"}])
        # An existing, older header: the tool still runs, and the result is 0644 all the same.
        with open(os.path.join(self.work, self.header), "w") as f:
            f.write("old header")
        os.chmod(os.path.join(self.work, self.header), 0o640)
        run = self.run_tool("-version", "1.2.3", umask=0o077)
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual([c["args"][3] for c in fake.calls()], [self.lib, self.header])
        self.assertEqual(
            run.lines(),
            [
                PREFIX + "copying s3://private-bucket/%s via aws cli..." % self.lib,
                "fake-aws stdout 0",
                "fake-aws stderr 0",
                PREFIX + "copying s3://private-bucket/%s via aws cli..." % self.header,
                "fake-aws stdout 1",
                "fake-aws stderr 1",
            ],
        )
        self.assertEqual(run.stdout, b"")
        self.assertEqual(self.read(self.lib), "library bytes")
        self.assertEqual(self.read(self.header), "header bytes")
        self.assertEqual(self.mode(self.lib), 0o644)
        self.assertEqual(self.mode(self.header), 0o644)

    def test_header_failure_is_only_a_warning(self):
        fake = FakeAws(self.fakebin, [OK, {"content": None, "exit": 1}])
        run = self.run_tool(umask=0o077)
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual(len(fake.calls()), 2)
        self.assertEqual(
            run.log_lines()[-1],
            "warning: could not fetch header %s: aws s3 cp s3://private-bucket/%s failed: exit status 1"
            % (self.header, self.header),
        )
        self.assertEqual(self.mode(self.lib), 0o644)

    def test_header_false_runs_the_tool_once(self):
        fake = FakeAws(self.fakebin, [OK])
        run = self.run_tool("-header=false")
        self.assertEqual(run.code, 0, run.stderr)
        self.assertEqual([c["args"][2] for c in fake.calls()], ["s3://private-bucket/" + self.lib])


if __name__ == "__main__":
    unittest.main()
