"""Where a single thumbnail comes from and goes: standard input and output,
names whose format the library would not write, the cause of a failed
write, --no-clobber, names shown with their control characters defused, and
format libraries that cannot be loaded."""
import os
import shutil
import subprocess

from cli_support import (CLI, TempDirTest, as_nobody, image_size, read, run, run_on_terminal,
                         write_png)


class SingleFileIoTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.path("photo.png")
        write_png(self.src, 30, 20)
        self.assertEqual(run("square", self.src, self.path("reference.png"), "8").returncode, 0)
        self.reference = read(self.path("reference.png"))

    def test_standard_input_and_output(self):
        with open(self.src, "rb") as source:
            result = run("square", "-", self.path("from-stdin.png"), "8", stdin=source)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(read(self.path("from-stdin.png")), self.reference)

        result = run("square", self.src, "-", "8", text=False)
        self.assertEqual((result.returncode, result.stderr, result.stdout), (0, b"", self.reference))
        self.assertFalse(os.path.exists(self.path("-")))

        result = run("square", "-", "-", "8", input_bytes=read(self.src))
        self.assertEqual((result.returncode, result.stdout), (0, self.reference))

        for name, expected in (("jpg", "jpeg"), ("bmp", "bmp"), ("png", "png")):
            with self.subTest(format=name):
                result = run("--format", name, "aspect", "-", "-", "16", "16:9",
                             input_bytes=read(self.src))
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.path("piped"), "wb") as f:
                    f.write(result.stdout)
                self.assertEqual(image_size(self.path("piped")), (expected, 16, 9))

    def test_a_named_pipe_is_read_once_like_standard_input(self):
        import threading
        fifo = self.path("pipe.png")
        os.mkfifo(fifo)

        def feed():
            try:
                with open(fifo, "wb") as f:
                    f.write(read(self.src))
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=feed)
        writer.start()
        result = run("square", fifo, self.path("from-pipe.png"), "8")
        if writer.is_alive():  # the tool never opened the pipe: release the writer
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(read(self.path("from-pipe.png")), self.reference)

    def test_standard_input_that_is_no_picture_is_named_as_given(self):
        result = run("square", "-", self.path("o.png"), "8", input_bytes=b"not a picture")
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"tamsel: cannot decode '-': unknown image type\n"))

    def test_a_picture_is_not_written_to_a_terminal(self):
        import pty
        controller, terminal = pty.openpty()
        try:
            process = subprocess.run([os.environ.get("TAMSEL_CLI", "tamsel"), "square", self.src,
                                      "-", "8"], stdout=terminal, stderr=subprocess.PIPE,
                                     check=False)
        finally:
            os.close(terminal)
            os.close(controller)
        self.assertEqual(process.returncode, 2)
        self.assertIn(b"terminal", process.stderr)

    def test_names_the_library_would_write_as_png_are_refused(self):
        for name in ("t.webpx", "t.tiff", "t.gif", "thumb", "dir.v2/thumb", "t.png.orig"):
            with self.subTest(name=name):
                result = run("square", self.src, name, "8", cwd=self.dir.name)
                self.assertEqual(result.returncode, 2)
                self.assertIn(f"no format is written for the name '{name}' "
                              "(supported: .png, .jpg, .jpeg, .bmp, .tga, .webp; or give --format "
                              "png|jpg|bmp|tga|webp)",
                              result.stderr)
                self.assertFalse(os.path.exists(self.path(name)))
        result = run("--format", "bmp", "square", self.src, "t.webp", "8", cwd=self.dir.name)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(image_size(self.path("t.webp")), ("bmp", 8, 8))
        # The names the library writes as WebP and TGA get those formats.
        for name, magic in (("t.webp", b"RIFF"), ("t.TGA", b"\0\0\n")):
            with self.subTest(name=name):
                result = run("square", self.src, name, "8", cwd=self.dir.name)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(len(magic)), magic)
        result = run("--format", "webp", "square", self.src, "t.out", "8", cwd=self.dir.name)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(self.path("t.out"), "rb") as f:
            self.assertEqual(f.read(12)[8:], b"WEBP")
        result = run("--format", "gif", "square", self.src, "t.gif", "8", cwd=self.dir.name)
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown format (png, jpg, bmp, tga or webp) 'gif'", result.stderr)

    def test_a_failed_write_names_its_cause(self):
        os.mkdir(self.path("locked"), 0o555)
        with open(self.path("file"), "w") as f:
            f.write("x")
        os.mkdir(self.path("t.png"))
        cases = [
            ("missing/t.png", "directory '{d}/missing' does not exist", None),
            ("file/t.png", "'{d}/file' is not a directory", None),
            ("file/sub/t.png", "a part of '{d}/file/sub' is not a directory", None),
            ("t.png", "'{d}/t.png' is a directory", None),
            ("locked/t.png", "directory '{d}/locked' is not writable", as_nobody),
        ]
        tool = self.tool_for_anyone()
        for name, cause, preexec in cases:
            with self.subTest(name=name):
                target = self.path(name)
                result = run("square", self.src, target, "8", preexec_fn=preexec, cli=tool)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"tamsel: cannot write '{target}': "
                                     f"{cause.format(d=self.dir.name)}\n"))
        # A full device: the write itself reports it.
        result = run("--format", "png", "square", self.src, "/dev/full", "8")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "tamsel: cannot write '/dev/full': "
                             "no space left on the device\n"))

    def mount_small_file_system(self, name, options):
        target = self.path(name)
        os.mkdir(target)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tamsel-test", target],
                                 capture_output=True, check=False)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", target], check=False)
        return target

    def test_a_full_or_read_only_file_system_is_named(self):
        full = self.mount_small_file_system("full", "size=64k")
        read_only = self.mount_small_file_system("ro", "ro,size=64k")
        cases = [(os.path.join(full, "big.bmp"), "no space left on the device"),
                 (os.path.join(read_only, "t.png"), "read-only file system")]
        for target, cause in cases:
            with self.subTest(cause=cause):
                # 300 x 300 pixels as a BMP take 270 000 bytes.
                result = run("square", self.src, target, "300")
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"tamsel: cannot write '{target}': "
                                     f"{cause}\n"))
                self.assertEqual(os.listdir(os.path.dirname(target)), [])

    def test_no_clobber_keeps_an_existing_file(self):
        target = self.path("t.png")
        with open(target, "wb") as f:
            f.write(b"earlier")
        result = run("--no-clobber", "square", self.src, target, "8")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(read(target), b"earlier")
        result = run("square", self.src, target, "8")
        self.assertEqual(read(target), self.reference)

    def test_control_characters_in_names_are_shown_as_question_marks(self):
        for name in ("new\nline.png", "esc\x1b[2J.png", "tab\tand\x7fdel.png"):
            with self.subTest(name=name):
                missing = self.path(name)
                shown = missing.replace("\n", "?").replace("\x1b", "?").replace("\t", "?") \
                    .replace("\x7f", "?")
                result = run("square", missing, self.path("o.png"), "8")
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"tamsel: cannot open '{shown}': no such file or directory\n"))
                result = run("square", "-o", self.path("%s.png"), "8", missing)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"tamsel: cannot open '{shown}': no such file or directory\n"
                                 "converted 0, failed 1, skipped 0\n")


if __name__ == "__main__":
    import unittest
    unittest.main()


class FormatLibraryTest(TempDirTest):
    """The tool as shipped, run where one format library's file is unusable
    (in a mount namespace of the run's own, /dev/null is bound over it):
    only the files of that format, or WebP destinations, fail, each with one
    line naming the library; the tool itself starts and every other format
    works."""

    def setUp(self):
        super().setUp()
        if os.getuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        self.sonames = os.environ.get("TAMSEL_OPENED_LIBRARIES", "").split(",")
        self.png = self.path("photo.png")
        write_png(self.png, 30, 20)
        self.sources = {"heic": self.path("photo.heic"), "tiff": self.path("photo.tif"),
                        "webp": self.path("photo.webp")}
        for command in (["heif-enc", "-q", "60", self.png, "-o", self.sources["heic"]],
                        ["convert", self.png, "-compress", "lzw", self.sources["tiff"]],
                        ["cwebp", "-quiet", self.png, "-o", self.sources["webp"]]):
            subprocess.run(command, check=True, capture_output=True)

    def library_file(self, soname):
        listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True,
                                 check=True).stdout
        for line in listing.splitlines():
            if line.strip().startswith(soname + " ") and "x86-64" in line:
                return os.path.realpath(line.split("=>")[1].strip())
        self.fail(f"{soname} is not on the loader's search path")

    def run_without(self, soname, *args):
        script = 'mount --make-rprivate / && mount --bind /dev/null "$1" && shift && exec "$@"'
        return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.library_file(soname),
                               CLI, *args], capture_output=True, text=True, check=False,
                              stdin=subprocess.DEVNULL)

    def loads(self, library, soname):
        """Whether opening library opens soname (itself or a dependency)."""
        if library == soname:
            return True
        listing = subprocess.run(["ldd", self.library_file(library)],
                                 capture_output=True, text=True, check=True).stdout
        return any(line.split()[0] == soname for line in listing.splitlines() if line.strip())

    def test_a_file_whose_library_cannot_be_loaded_fails_alone(self):
        self.assertEqual(len(self.sonames), 4, self.sonames)
        library_of = {"heic": "libheif", "tiff": "libtiff", "webp": "libwebp"}
        for soname in self.sonames:
            with self.subTest(soname=soname):
                result = self.run_without(soname, "--version")
                self.assertEqual(result.returncode, 0, result.stderr)
                for name, source in [*self.sources.items(), ("png", self.png)]:
                    out = self.path(f"{name}.png")
                    result = self.run_without(soname, "square", source, out, "8")
                    library = next((s for s in self.sonames
                                    if s.split(".so")[0] == library_of.get(name)), None)
                    if library is not None and self.loads(library, soname):
                        self.assertEqual(result.returncode, 1)
                        self.assertTrue(result.stderr.startswith(
                            f"tamsel: cannot decode '{source}': {library} cannot be loaded ("),
                            result.stderr)
                        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                        self.assertFalse(os.path.exists(out))
                    else:
                        self.assertEqual((result.returncode, result.stderr), (0, ""), name)
                        os.remove(out)
                out = self.path("out.webp")
                result = self.run_without(soname, "square", self.png, out, "8")
                if soname.startswith("libwebp."):
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stderr.startswith(
                        f"tamsel: cannot encode '{out}': {soname} cannot be loaded ("),
                        result.stderr)
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    os.remove(out)
