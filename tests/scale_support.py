"""Helpers of the scale-out tests: daemons started for one test and stopped
on every path, a tree of small generated pictures, the tool's own run of it
to compare with, and a runner that tells CTest when a prerequisite is missing
(exit status 77, registered as the tests' skip code) instead of passing."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest
import zlib

from cli_support import CLI

SKIP_CODE = 77
HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "README.md")


def readme_block(name):
    """The shell block of README.md marked <!-- NAME (...) -->."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- " + re.escape(name) + r"[^\n]*-->\n```sh\n(.*?)```", text, re.S)
    if found is None:
        raise AssertionError(f"README.md has no {name} block")
    return found.group(1)


def missing_commands(*names):
    return [name for name in names if shutil.which(name) is None and not os.access(name, os.X_OK)]


def tool_dir():
    """The directory of the tool under test."""
    return os.path.dirname(os.path.abspath(shutil.which(CLI) or CLI))


def tool_environment(**extra):
    """The environment with the built tool first on PATH."""
    return dict(os.environ, PATH=tool_dir() + ":" + os.environ.get("PATH", ""), **extra)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


class Daemons:
    """Processes started in sessions of their own, each stopped (its whole
    session: a daemon's children too) when the test ends, however it ends."""

    def __init__(self, test, log_dir):
        self.log_dir = log_dir
        self.processes = {}
        test.addCleanup(self.stop_all)

    def start(self, name, command, env=None, cwd=None):
        log = open(os.path.join(self.log_dir, name + ".log"), "wb")
        if shutil.which("setpriv"):
            # Should the test be killed (by CTest's time-out, say) before its
            # clean-up runs, the daemon gets SIGTERM as its parent goes.
            command = ["setpriv", "--pdeathsig", "TERM", "--", *command]
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                       start_new_session=True)
        finally:
            log.close()
        self.processes[name] = process
        return process

    def log(self, name):
        with open(os.path.join(self.log_dir, name + ".log"), errors="replace") as f:
            return f.read()

    def kill(self, name, signal_number=signal.SIGKILL):
        process = self.processes[name]
        try:
            os.killpg(process.pid, signal_number)
        except ProcessLookupError:
            pass
        process.wait(timeout=10)

    def stop_all(self):
        for name in reversed(list(self.processes)):
            process = self.processes[name]
            for signal_number, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
                try:
                    os.killpg(process.pid, signal_number)
                except ProcessLookupError:
                    break
                try:
                    process.wait(timeout=grace)
                    # The leader is gone; its session's children get the
                    # same signal before the next daemon.
                except subprocess.TimeoutExpired:
                    continue
            if process.poll() is None:
                process.wait(timeout=5)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def picture(index, width, height):
    """An RGB PNG that differs from those of other indexes."""
    pattern = bytes((i * 7 + index * 13) % 256 for i in range(3 * width + 3 * height + 256))
    raw = b"".join(b"\0" + pattern[3 * y + index % 97:3 * y + index % 97 + 3 * width]
                   for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(raw, 1)) + _chunk(b"IEND", b""))


def make_tree(root, count, width=160, height=120):
    """count pictures in a tree three levels deep; names with spaces and
    quotes among them. Returns their paths relative to root, sorted."""
    names = []
    for index in range(count):
        directory = os.path.join(f"year {2020 + index % 3}", f"month-{index % 7:02}")
        if index % 5 == 0:
            directory = os.path.join(directory, "it's \"here\"")
        name = os.path.join(directory, f"photo {index:04}.png")
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(picture(index, width + index % 11, height + index % 5))
        names.append(name)
    return sorted(names)


def write_tree(root, names):
    """Pictures of different sizes at names (relative to root)."""
    for index, name in enumerate(names):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(picture(index, 300 + index, 280))


def local_run(root, names, out_root, *arguments):
    """The tool's own thumbnails of names (relative to root) into a mirror
    under out_root, one list of files per directory."""
    by_directory = {}
    for name in names:
        by_directory.setdefault(os.path.dirname(name), []).append(os.path.join(root, name))
    for directory, files in by_directory.items():
        os.makedirs(os.path.join(out_root, directory), exist_ok=True)
        result = subprocess.run([CLI, "-q", *arguments[:1], "-o", os.path.join(out_root, directory, ""),
                                 *arguments[1:], *files], capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise AssertionError(f"local run failed: {result.stderr}")


def files_under(root):
    """Every name of a file below root (relative paths, sorted)."""
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    """Runs the module's tests; 77 when every test was skipped for a
    missing prerequisite, so that CTest shows the test as skipped."""
    program = unittest.main(module="__main__", exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        for reason in sorted({reason for _, reason in result.skipped}):
            print(f"SKIPPED: {reason}", file=sys.stderr)
        sys.exit(SKIP_CODE)
    sys.exit(0)
