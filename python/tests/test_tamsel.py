"""The Python binding against the built library (TAMSEL_LIBRARY names it)."""
import ctypes.util
import os
import pathlib
import struct
import tempfile
import threading
import unittest
import zlib
from unittest import mock

import tamsel

BUILT_LIBRARY = os.environ.get("TAMSEL_LIBRARY")


def setUpModule():
    # Every test needs the built library; without it the suite fails rather
    # than skipping itself and passing.
    if not BUILT_LIBRARY:
        raise RuntimeError("TAMSEL_LIBRARY must name the built library (libtamsel.so)")


def write_png(path, width, height):
    """An RGB PNG whose pixels vary across the picture."""
    rows = b"".join(
        b"\0" + bytes(v for x in range(width) for v in (x * 40 % 256, y * 40 % 256, (x + y) * 20 % 256))
        for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head.startswith(b"\x89PNG"), f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


def jpeg_size(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError(f"{path} is not a JPEG")


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = pathlib.Path(self.dir.name)
        self.src = self.root / "photo.png"
        write_png(self.src, 48, 32)


class OperationsTest(BindingTest):
    def test_thumbnails_from_str_bytes_and_pathlike(self):
        cases = [
            (lambda: tamsel.square(str(self.src), str(self.root / "a.png"), 20), "a.png", (20, 20)),
            (lambda: tamsel.square(self.src, self.root / "b.png", 7), "b.png", (7, 7)),
            (lambda: tamsel.square(os.fsencode(self.src), os.fsencode(self.root / "c.png"), 5), "c.png", (5, 5)),
            (lambda: tamsel.aspect(self.src, self.root / "d.png", 32, "16:9"), "d.png", (32, 18)),
            (lambda: tamsel.aspect(self.src, self.root / "e.png", 30, 1), "e.png", (30, 23)),
            (lambda: tamsel.aspect(self.src, self.root / "f.png", 30, "3:2"), "f.png", (30, 20)),
        ]
        for call, name, size in cases:
            with self.subTest(name=name):
                self.assertIsNone(call())
                self.assertEqual(png_size(self.root / name), size)
        tamsel.aspect(self.src, self.root / "g.jpg", 40, "4:3")
        self.assertEqual(jpeg_size(self.root / "g.jpg"), (40, 30))

    def test_smart_makes_exactly_the_requested_size(self):
        tamsel.smart(self.src, self.root / "smart.png", 24, 10)
        self.assertEqual(png_size(self.root / "smart.png"), (24, 10))

    def test_batch(self):
        indir, outdir = self.root / "in", self.root / "out" / "thumbs"
        indir.mkdir()
        write_png(indir / "one.png", 10, 20)
        write_png(indir / "two.JPG", 30, 20)
        (indir / "notes.txt").write_text("not selected")
        tamsel.batch(indir, outdir, 8)
        self.assertEqual(sorted(os.listdir(outdir)), ["one.png", "two.png"])
        self.assertEqual(png_size(outdir / "two.png"), (8, 8))

    def test_failures_raise_error_with_the_library_message(self):
        missing = self.root / "missing.png"
        out = self.root / "out.png"
        empty = self.root / "empty"
        empty.mkdir()
        cases = [
            (lambda: tamsel.square(missing, out, 10), f"cannot decode '{missing}': can't fopen"),
            (lambda: tamsel.square(self.src, out, 0), "square: size 0 out of range 1..4096"),
            (lambda: tamsel.square(self.src, out, -(2**31)),
             "square: size -2147483648 out of range 1..4096"),
            (lambda: tamsel.aspect(self.src, out, 10, 4), "aspect: ratio 4 out of range 0..3"),
            (lambda: tamsel.smart(self.src, out, 10, 4097), "smart: size 4097 out of range 1..4096"),
            (lambda: tamsel.square(self.src, self.root / "no" / "dir" / "x.png", 10), None),
            (lambda: tamsel.batch(empty, self.root / "bout", 10), f"batch: no images found in '{empty}'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(tamsel.Error) as caught:
                    call()
                self.assertTrue(caught.exception.message)
                self.assertEqual(str(caught.exception), caught.exception.message)
                if message is not None:
                    self.assertEqual(caught.exception.message, message)
                self.assertFalse(out.exists())

    def test_arguments_c_cannot_take_are_refused_before_the_call(self):
        out = self.root / "out.png"
        cases = [
            (lambda: tamsel.square(self.src, str(out) + "\0.jpg", 10), ValueError),
            (lambda: tamsel.square(str(self.src) + "\0", out, 10), ValueError),
            (lambda: tamsel.square(self.src, out, 2**32 + 10), OverflowError),
            (lambda: tamsel.smart(self.src, out, 10, -(2**31) - 1), OverflowError),
            (lambda: tamsel.square(self.src, out, 10.0), TypeError),
            (lambda: tamsel.square(None, out, 10), TypeError),
            (lambda: tamsel.aspect(self.src, out, 10, "5:4"), ValueError),
            (lambda: tamsel.aspect(self.src, out, 10, 2.0), TypeError),
        ]
        for index, (call, expected) in enumerate(cases):
            with self.subTest(case=index):
                with self.assertRaises(expected):
                    call()
                self.assertFalse(out.exists())

    def test_many_threads_each_get_their_own_outcome(self):
        threads_count, rounds = 24, 6
        barrier = threading.Barrier(threads_count)
        problems = []

        def outcome(call):
            try:
                call()
            except tamsel.Error as error:
                return error.message
            return None

        def worker(index):
            # Each round either succeeds or fails with a message only this
            # thread can produce.
            missing = self.root / f"missing-{index}.png"
            size = 4 + index % 5
            barrier.wait()
            for round_ in range(rounds):
                out = self.root / f"t{index}-{round_}.png"
                kind = round_ % 3
                if kind == 0:
                    got = outcome(lambda: tamsel.square(self.src, out, size))
                    if got is not None or png_size(out) != (size, size):
                        problems.append((index, round_, got))
                elif kind == 1:
                    got = outcome(lambda: tamsel.square(missing, out, size))
                    if got != f"cannot decode '{missing}': can't fopen":
                        problems.append((index, round_, got))
                else:
                    got = outcome(lambda: tamsel.aspect(self.src, out, size, 10 + index))
                    if got != f"aspect: ratio {10 + index} out of range 0..3":
                        problems.append((index, round_, got))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(threads_count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(problems, [])


class LoadingTest(unittest.TestCase):
    def environment_without_library(self):
        return mock.patch.dict(os.environ, {k: v for k, v in os.environ.items() if k != "TAMSEL_LIBRARY"},
                               clear=True)

    def test_explicit_path_comes_first(self):
        with mock.patch.dict(os.environ, {"TAMSEL_LIBRARY": "/nonexistent/libtamsel.so"}):
            library = tamsel.Library(pathlib.Path(BUILT_LIBRARY))
        self.assertEqual(library.path, BUILT_LIBRARY)

    def test_environment_variable_comes_before_the_system_search(self):
        with mock.patch.object(ctypes.util, "find_library", return_value="/nonexistent/libtamsel.so"):
            self.assertEqual(tamsel.Library().path, BUILT_LIBRARY)

    def test_system_search_comes_last(self):
        with self.environment_without_library(), \
                mock.patch.object(ctypes.util, "find_library", return_value=BUILT_LIBRARY) as search:
            self.assertEqual(tamsel.Library().path, BUILT_LIBRARY)
        search.assert_called_once_with("tamsel")

    def test_clear_errors_when_the_library_cannot_be_had(self):
        with self.environment_without_library(), \
                mock.patch.object(ctypes.util, "find_library", return_value=None):
            with self.assertRaisesRegex(tamsel.LibraryNotFoundError, "TAMSEL_LIBRARY"):
                tamsel.Library()
        with self.assertRaisesRegex(tamsel.LibraryNotFoundError, "/nonexistent/libtamsel.so"):
            tamsel.Library("/nonexistent/libtamsel.so")
        with mock.patch.dict(os.environ, {"TAMSEL_LIBRARY": "/nonexistent/libtamsel.so"}):
            with self.assertRaisesRegex(tamsel.LibraryNotFoundError, "from TAMSEL_LIBRARY"):
                tamsel.Library()
        libc = ctypes.util.find_library("c")
        if libc is not None:
            with self.assertRaisesRegex(tamsel.LibraryNotFoundError, "not a tamsel library"):
                tamsel.Library(libc)

    def test_load_sets_the_library_the_functions_use(self):
        library = tamsel.load(BUILT_LIBRARY)
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(tamsel.Error) as caught:
                tamsel.square(os.path.join(folder, "none.png"), os.path.join(folder, "o.png"), 8)
        self.assertIn("can't fopen", caught.exception.message)
        self.assertIsInstance(library, tamsel.Library)


if __name__ == "__main__":
    unittest.main()
