"""The command-line tool as a user runs it: exit codes, messages, files made.

Run by CTest with TAMSEL_CLI naming the built binary."""
import os
import re
import subprocess
import tempfile
import unittest

from cli_support import CLI, image_size, run_on_terminal, write_png


def run(*args, cwd=None):
    return subprocess.run([CLI, *args], capture_output=True, text=True, cwd=cwd, check=False)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.src = self.path("photo.png")
        write_png(self.src, 60, 40)

    def path(self, name):
        return os.path.join(self.dir.name, name)


class SingleFileTest(CliTest):
    def test_success_writes_the_thumbnail_and_prints_nothing(self):
        cases = [
            (["square", "{src}", "out.png", "16"], ("png", 16, 16)),
            (["aspect", "{src}", "wide.jpg", "32", "16:9"], ("jpeg", 32, 18)),
            (["aspect", "{src}", "classic.bmp", "30", "4:3"], ("bmp", 30, 23)),
            (["aspect", "{src}", "photo32.png", "30", "3"], ("png", 30, 20)),
            (["aspect", "{src}", "same.png", "9", "1:1"], ("png", 9, 9)),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                args = [a.format(src=self.src) for a in args]
                result = run(*args, cwd=self.dir.name)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(image_size(self.path(args[2])), expected)

    def test_smart_makes_exactly_the_requested_size(self):
        result = run("smart", self.src, self.path("smart.png"), "24x10")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(image_size(self.path("smart.png")), ("png", 24, 10))

    def test_library_failure_prints_its_message_and_exits_1(self):
        missing = self.path("missing.png")
        cases = [
            (["square", "{src}", "o.png", "0"], "square: size 0 out of range 1..4096"),
            (["square", "{src}", "o.png", "-5"], "square: size -5 out of range 1..4096"),
            (["square", "{src}", "o.png", "2147483647"], "square: size 2147483647 out of range 1..4096"),
            (["aspect", "{src}", "o.png", "4097", "16:9"], "aspect: size 4097 out of range 1..4096"),
            (["aspect", "{src}", "o.png", "10", "4"], "aspect: ratio 4 out of range 0..3"),
            (["aspect", "{src}", "o.png", "10", "-1"], "aspect: ratio -1 out of range 0..3"),
            (["smart", "{src}", "o.png", "0x10"], "smart: size 0 out of range 1..4096"),
            (["smart", "{src}", "o.png", "10x5000"], "smart: size 5000 out of range 1..4096"),
            (["square", missing, "o.png", "10"],
             f"cannot open '{missing}': no such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                args = [a.format(src=self.src) for a in args]
                result = run(*args, cwd=self.dir.name)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"tamsel: {message}\n"))
                self.assertFalse(os.path.exists(self.path("o.png")))

    def test_usage_errors_exit_2_with_a_usage_line(self):
        cases = [
            [],
            ["resize", "{src}", "o.png", "10"],
            ["square", "{src}", "o.png"],
            ["square", "{src}", "o.png", "10", "extra"],
            ["square", "{src}", "o.png", "12x"],
            ["square", "{src}", "o.png", "x12"],
            ["square", "{src}", "o.png", "1e3"],
            ["square", "{src}", "o.png", ""],
            ["square", "{src}", "o.png", " 12"],
            ["square", "{src}", "o.png", "12.0"],
            ["square", "{src}", "o.png", "2147483648"],
            ["square", "{src}", "o.png", "-2147483649"],
            ["square", "{src}", "o.png", "99999999999999999999"],
            ["aspect", "{src}", "o.png", "10", "5:0"],
            ["aspect", "{src}", "o.png", "10", ""],
            ["aspect", "{src}", "o.png", "10", "16:9x"],
            ["smart", "{src}", "o.png", "12x"],
            ["smart", "{src}", "o.png", "x12"],
            ["smart", "{src}", "o.png", "12"],
            ["smart", "{src}", "o.png", "12x12x12"],
            ["smart", "{src}", "o.png", "12x4294967306"],
            ["batch", "{src}", "outdir", "1e3"],
            ["--frobnicate", "square", "{src}", "o.png", "10"],
            ["-v", "square", "{src}", "o.png", "10"],
        ]
        for args in cases:
            with self.subTest(args=args):
                args = [a.format(src=self.src) for a in args]
                result = run(*args, cwd=self.dir.name)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertRegex(result.stderr, r"^tamsel: .+\nusage: tamsel ")
                self.assertFalse(os.path.exists(self.path("o.png")))
                self.assertFalse(os.path.exists(self.path("outdir")))

    def test_help_and_version(self):
        result = run("--help")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for command in ("square IN OUT SIZE", "aspect IN OUT SIZE RATIO", "smart IN OUT WIDTHxHEIGHT",
                        "batch [-v] [--format png|jpg|bmp|tga|webp] INDIR OUTDIR SIZE", "fit IN OUT WIDTHxHEIGHT",
                        "crop IN OUT WIDTHxHEIGHT"):
            self.assertIn(command, result.stdout)
        result = run("--version")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^tamsel \d+\.\d+\.\d+\n$")

    def test_double_dash_ends_options(self):
        os.rename(self.src, self.path("-photo.png"))
        result = run("--", "square", "-photo.png", "-out.png", "8", cwd=self.dir.name)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(image_size(self.path("-out.png")), ("png", 8, 8))


class BatchTest(CliTest):
    def setUp(self):
        super().setUp()
        self.indir = self.path("in")
        self.outdir = self.path("out/thumbs")
        os.mkdir(self.indir)
        write_png(os.path.join(self.indir, "good.png"), 20, 10)
        write_png(os.path.join(self.indir, "photo.JPG"), 10, 30)
        with open(os.path.join(self.indir, "broken.png"), "w") as f:
            f.write("not a picture")
        with open(os.path.join(self.indir, "notes.txt"), "w") as f:
            f.write("not selected")
        # Selected by its name, but the batch does not open pipes.
        os.mkfifo(os.path.join(self.indir, "pipe.png"))

    def test_off_a_terminal_only_the_counts_line(self):
        # One file failed: the run as a whole did not succeed.
        result = run("batch", self.indir, self.outdir, "12")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "converted 2, failed 1, skipped 1\n"))
        self.assertEqual(sorted(os.listdir(self.outdir)), ["good.png", "photo.png"])
        self.assertEqual(image_size(os.path.join(self.outdir, "photo.png")), ("png", 12, 12))

    def test_verbose_lists_each_failed_file_with_its_message(self):
        broken = os.path.join(self.indir, "broken.png")
        for flag_first in (True, False):
            with self.subTest(flag_first=flag_first):
                args = ["-v", "batch", self.indir, self.outdir, "12"] if flag_first else \
                    ["batch", self.indir, self.outdir, "12", "--verbose"]
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                # The listing's order decides the order of the first two lines.
                self.assertEqual(sorted(lines[:-1]), [
                    f"tamsel: broken.png: cannot decode '{broken}': unknown image type",
                    "tamsel: pipe.png: skipped: not a regular file or directory"])
                self.assertEqual(lines[-1], "converted 2, failed 1, skipped 1")

    def test_failed_batch_exits_1_with_the_batch_message(self):
        os.remove(os.path.join(self.indir, "good.png"))
        os.remove(os.path.join(self.indir, "photo.JPG"))
        result = run("batch", self.indir, self.outdir, "12")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, "converted 0, failed 1, skipped 1\n"
                         f"tamsel: batch: no files could be processed in '{self.indir}'\n")

    def test_failure_before_any_file_prints_only_the_message(self):
        missing = self.path("missing")
        cases = [
            ([missing, self.outdir, "12"], f"batch: cannot open directory '{missing}'"),
            ([self.indir, self.src, "12"], f"batch: output path '{self.src}' is not a directory"),
            ([self.indir, self.outdir, "0"], "batch: size 0 out of range 1..4096"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run("batch", *args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"tamsel: {message}\n"))

    def test_progress_on_a_terminal(self):
        # A name with an escape sequence must reach the terminal defused.
        write_png(os.path.join(self.indir, "odd\x1b[2Jname.png"), 8, 8)
        status, text, stdout = run_on_terminal(["-v", "batch", self.indir, self.outdir, "12"])
        self.assertEqual((status, stdout), (1, b""))
        # Four files are attempted of the five selected (the pipe is skipped
        # without an attempt); each attempt shows how many are done so far.
        self.assertEqual(len(re.findall(r"\r\x1b\[K\[[0-4]/5\] ", text)), 4)
        for name in ("good.png", "photo.JPG", "broken.png", "odd?[2Jname.png"):
            self.assertIn(name, text)
        self.assertNotIn("\x1b[2J", text)
        self.assertRegex(text, r"\r\x1b\[Ktamsel: broken\.png: cannot decode .*: unknown image type\n")
        self.assertTrue(text.endswith("\r\x1b[Kconverted 3, failed 1, skipped 1\n"), repr(text))


if __name__ == "__main__":
    unittest.main()
