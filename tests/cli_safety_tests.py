"""The tool on a machine shared with other users: a source that is its own
destination, stems that would climb out of a pattern, standard output opened
for appending, FIFOs nobody reads, links of other users in a batch's input,
and nothing left behind by a signal where files must have names."""
import os
import signal
import subprocess
import time
import zlib

from cli_support import CLI, TempDirTest, png_chunk, read, run, write_png

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def without_proc(args, **popen_args):
    """Starts the tool in a mount namespace of its own without /proc, where
    no unnamed file can be given a name (needs root)."""
    return subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             'umount -l /proc && exec "$0" "$@"', CLI, *args], **popen_args)


def sanitized_tool():
    """True for a tool built with AddressSanitizer, whose leak check at exit
    fails without /proc (where it also reads its options)."""
    with open(CLI, "rb") as f:
        return b"__asan_init" in f.read()


def noise_png(path, side):
    """An RGB picture of random pixels, which takes its encoder a while."""
    import struct
    raw = b"".join(b"\0" + os.urandom(side * 3) for _ in range(side))
    with open(path, "wb") as f:
        f.write(PNG_SIGNATURE + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                + png_chunk(b"IDAT", zlib.compress(raw, 1)) + png_chunk(b"IEND", b""))


class SameFileTest(TempDirTest):
    def test_a_source_that_is_its_own_destination_is_refused(self):
        src = self.path("good.png")
        write_png(src, 30, 20)
        before = read(src)
        os.link(src, self.path("hard.png"))
        os.symlink(src, self.path("soft.png"))
        for destination in (src, self.path("hard.png"), self.path("soft.png")):
            with self.subTest(destination=os.path.basename(destination)):
                result = run("square", src, destination, "8")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 f"tamsel: '{src}' and '{destination}' are the same file: "
                                 "the picture would be replaced by its thumbnail\n")
                self.assertEqual(read(src), before)


class PatternStemTest(TempDirTest):
    def test_stems_dot_and_dot_dot_are_refused(self):
        os.mkdir(self.path("sub"))
        for name in ("...png", "..png"):
            write_png(self.path("sub", name), 30, 20)
        write_png(self.path("sub", "fine.png"), 30, 20)
        result = run("-o", "%s/t.png", "square", "8", self.path("sub", "...png"),
                     self.path("sub", "..png"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"tamsel: '{self.path('sub', '...png')}' refused: its stem '..' cannot "
                      "name a file in the pattern's '%s'\n", result.stderr)
        self.assertIn(f"tamsel: '{self.path('sub', '..png')}' refused: its stem '.' cannot "
                      "name a file in the pattern's '%s'\n", result.stderr)
        self.assertIn("converted 0, failed 2, skipped 0", result.stderr)
        self.assertFalse(os.path.exists(self.path("t.png")), "the pattern climbed a directory")
        self.assertFalse(os.path.exists(self.path("sub", "t.png")))
        # A pattern without %s takes no stem.
        result = run("-o", "one.png", "square", "8", self.path("sub", "...png"))
        self.assertEqual(result.returncode, 0, result.stderr)


class OwnStreamTest(TempDirTest):
    def test_standard_output_opened_for_appending_is_appended_to(self):
        write_png(self.path("x.png"), 30, 20)
        log = self.path("app.log")
        with open(log, "wb") as f:
            f.write(b"earlier\n")
        with open(log, "ab") as appending:
            result = subprocess.run([CLI, "square", "--format", "png", self.path("x.png"),
                                     "/dev/stdout", "16"], stdout=appending,
                                    stderr=subprocess.PIPE, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        content = read(log)
        self.assertTrue(content.startswith(b"earlier\n" + PNG_SIGNATURE), content[:20])


class FifoTest(TempDirTest):
    def test_a_fifo_nobody_reads_fails_at_once(self):
        write_png(self.path("x.png"), 30, 20)
        os.mkfifo(self.path("out.png"))
        for args in (["square", self.path("x.png"), self.path("out.png"), "8"],
                     ["-o", self.path("out.png"), "square", "8", self.path("x.png")]):
            with self.subTest(args=args[0]):
                result = subprocess.run([CLI, *args], capture_output=True, text=True,
                                        timeout=20, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"cannot write '{self.path('out.png')}': "
                              "no reader on the named pipe\n", result.stderr)


class BatchInputLinkTest(TempDirTest):
    def test_a_link_of_another_user_is_skipped_with_its_reason(self):
        if os.getuid() != 0:
            self.skipTest("needs root to make a link of another user")
        os.mkdir(self.path("in"))
        secret = self.path("secret.png")
        write_png(secret, 30, 20)
        os.chmod(secret, 0o600)
        write_png(self.path("in", "plain.png"), 30, 20)
        os.symlink(secret, self.path("in", "evil.png"))
        os.lchown(self.path("in", "evil.png"), 65534, 65534)
        result = run("batch", "-v", self.path("in"), self.path("out"), "8")
        self.assertEqual(result.returncode, 1)
        self.assertIn("tamsel: evil.png: skipped: a symbolic link of another user (links are "
                      "followed only when root's or the caller's)\n", result.stderr)
        self.assertIn("converted 1, failed 0, skipped 1", result.stderr)
        self.assertEqual(os.listdir(self.path("out")), ["plain.png"])


class NothingLeftBehindTest(TempDirTest):
    def setUp(self):
        super().setUp()
        if os.getuid() != 0:
            self.skipTest("needs root for a mount namespace without /proc")
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "umount -l /proc"], capture_output=True, check=False)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace without /proc here")

    def test_standard_input_is_never_spooled_into_a_named_file(self):
        spool = self.path("tmp")
        os.mkdir(spool)
        write_png(self.path("x.png"), 30, 20)
        picture = read(self.path("x.png"))
        tool = without_proc(["square", "-", self.path("out.png"), "8"], stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, "TMPDIR": spool})
        try:
            tool.stdin.write(picture[:40])
            tool.stdin.flush()
            # The spool is made before the first byte is read.
            time.sleep(0.5)
            self.assertEqual(os.listdir(spool), [], "a copy of standard input has a name")
            tool.send_signal(signal.SIGTERM)
            tool.wait(timeout=20)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
            tool.stdin.close()
            tool.stderr.close()
        self.assertEqual(tool.returncode, -signal.SIGTERM)
        self.assertEqual(os.listdir(spool), [])

    def run_until_written(self, args, out_dir, then):
        """Runs the tool without /proc and calls then() as soon as its named
        temporary file shows in out_dir, that is, while the thumbnail is
        written; returns (exit status, standard error)."""
        tool = without_proc(args, stderr=subprocess.PIPE, text=True)
        seen = False
        try:
            deadline = time.monotonic() + 60
            while not seen and tool.poll() is None and time.monotonic() < deadline:
                seen = any(name.startswith(".tamsel-") for name in os.listdir(out_dir))
                if not seen:
                    time.sleep(0.001)
            if seen:
                then(tool)
            _, errors = tool.communicate(timeout=60)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        self.assertTrue(seen, "no named temporary file was seen while the thumbnail was written")
        return tool.returncode, errors

    def test_a_signal_never_leaves_a_named_temporary_output(self):
        big = self.path("big.png")
        noise_png(big, 3000)
        out_dir = self.path("out")
        os.mkdir(out_dir)
        status, _ = self.run_until_written(["square", big, os.path.join(out_dir, "t.png"), "3000"],
                                           out_dir, lambda tool: tool.send_signal(signal.SIGTERM))
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(os.listdir(out_dir), ["t.png"], "a temporary file stayed")
        self.assertTrue(read(os.path.join(out_dir, "t.png")).startswith(PNG_SIGNATURE))

    def test_no_clobber_keeps_a_file_that_appears_while_the_thumbnail_is_made(self):
        if sanitized_tool():
            self.skipTest("a sanitized tool cannot exit normally without /proc")
        os.mkdir(self.path("in"))
        noise_png(self.path("in", "big.png"), 3000)
        out_dir = self.path("out")
        os.mkdir(out_dir)

        def appear(_):
            with open(os.path.join(out_dir, "big.png"), "wb") as f:
                f.write(b"appeared")

        for args, counts in (
                (["--no-clobber", "square", self.path("in", "big.png"),
                  os.path.join(out_dir, "big.png"), "3000"], ""),
                (["--no-clobber", "batch", self.path("in"), out_dir, "3000"],
                 "converted 0, failed 0, skipped 1\n")):
            with self.subTest(command=args[1]):
                for name in os.listdir(out_dir):
                    os.unlink(os.path.join(out_dir, name))
                status, errors = self.run_until_written(args, out_dir, appear)
                self.assertEqual(status, 0, errors)
                self.assertNotIn("tamsel:", errors)
                self.assertTrue(errors.endswith(counts), errors)
                self.assertEqual(read(os.path.join(out_dir, "big.png")), b"appeared")
                self.assertEqual(os.listdir(out_dir), ["big.png"], "a temporary file stayed")


if __name__ == "__main__":
    import unittest
    unittest.main()
