"""What a person at a terminal sees: a progress line that never mixes into the log."""

import os
import pty
import select
import subprocess
import time
import unittest

from tooltest import LIB, StoreTest, object_route, tool_binary

ERASE = b"\r\x1b[K"


def run_on_terminal(args, env, timeout=60, during=None):
    """Runs the tool with standard error on a pseudo-terminal; returns (status, bytes written)."""
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=follower)
        os.close(follower)
        follower = -1
        output = bytearray()
        deadline = time.monotonic() + timeout
        started = time.monotonic()
        while time.monotonic() < deadline:
            if during and during(time.monotonic() - started):
                during = None
            ready, _, _ = select.select([leader], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            elif proc.poll() is not None:
                break
        proc.wait(timeout=10)
        return proc.returncode, bytes(output).replace(b"\r\n", b"\n")
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)


class Terminal(StoreTest):
    def serve_slowly(self):
        data = os.urandom(600 * 1024)
        self.store.set_routes({self.key(LIB): object_route(data, body_rate=600 * 1024)})
        return data

    def test_progress_is_drawn_and_erased_before_every_log_line(self):
        data = self.serve_slowly()
        env = self.env(TERM="xterm", **self.store.env())
        status, out = run_on_terminal([tool_binary(), "-dest", str(self.dest), "-version", "1.2.0",
                                       "-header=false"], env)
        self.assertEqual(status, 0, out)
        self.assertEqual((self.dest / LIB).read_bytes(), data)
        self.assertIn(ERASE + LIB.encode() + b"  ", out, "a progress line names the artifact")
        self.assertRegex(out, rb"KiB / 600\.0 KiB", "with bytes so far and the total")
        # Every log line starts on a clean line: the progress line is erased first.
        saved = out.index(b"[corvath-download] saved ")
        self.assertEqual(out[saved - len(ERASE):saved], ERASE)
        self.assertTrue(out.endswith(f"saved {self.dest / LIB}\n".encode()), out[-200:])

    def test_dumb_terminal_and_pipes_get_the_plain_log(self):
        self.serve_slowly()
        env = self.env(TERM="dumb", **self.store.env())
        status, out = run_on_terminal([tool_binary(), "-dest", str(self.dest), "-version", "1.2.0",
                                       "-header=false"], env)
        self.assertEqual(status, 0)
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\r", out)

    def test_waiting_for_a_lock_is_shown_and_erased(self):
        self.store.set_routes({self.key(LIB): object_route(b"x" * 10)})
        self.dest.mkdir()
        lock = self.dest / (LIB + ".lock")
        lock.write_bytes(b"")

        def release_after_a_while(elapsed):
            if elapsed > 2.0:
                os.unlink(lock)
                return True
            return False

        env = self.env(TERM="xterm", **self.store.env())
        status, out = run_on_terminal([tool_binary(), "-dest", str(self.dest), "-version", "1.2.0",
                                       "-header=false"], env, during=release_after_a_while)
        self.assertEqual(status, 0, out)
        self.assertIn(b"waiting for another process's lock " + str(lock).encode(), out)
        self.assertRegex(out, rb"\(\ds\)")
        saved = out.index(b"[corvath-download] saved ")
        self.assertEqual(out[saved - len(ERASE):saved], ERASE)


if __name__ == "__main__":
    unittest.main()
