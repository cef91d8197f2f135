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


def picture_bytes(width, height):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "p.png")
        write_png(path, width, height)
        with open(path, "rb") as f:
            return f.read()


class BytesTest(BindingTest):
    """The *_bytes functions give the bytes the path functions write, and
    their files are out of every other user's sight and gone afterwards."""

    def setUp(self):
        super().setUp()
        self.data = self.src.read_bytes()
        # Every temporary file or directory of the calls lands here.
        self.scratch = self.root / "tmp"
        self.scratch.mkdir()
        patcher = mock.patch.object(tempfile, "tempdir", str(self.scratch))
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_the_same_bytes_as_the_path_functions_in_each_format(self):
        cases = [
            ("square", lambda d, f: tamsel.square_bytes(d, 20, f),
             lambda dst: tamsel.square(self.src, dst, 20)),
            ("aspect", lambda d, f: tamsel.aspect_bytes(d, 30, "16:9", f),
             lambda dst: tamsel.aspect(self.src, dst, 30, "16:9")),
            ("smart", lambda d, f: tamsel.smart_bytes(d, 12, 9, f),
             lambda dst: tamsel.smart(self.src, dst, 12, 9)),
        ]
        for name, from_bytes, from_path in cases:
            for format, suffix in (("png", ".png"), ("jpg", ".jpg"), ("JPEG", ".jpg"), ("bmp", ".bmp")):
                with self.subTest(operation=name, format=format):
                    expected_path = self.root / f"{name}{suffix}"
                    from_path(expected_path)
                    expected = expected_path.read_bytes()
                    for data in (self.data, bytearray(self.data), memoryview(self.data)):
                        self.assertEqual(from_bytes(data, format), expected)
        self.assertEqual(tamsel.square_bytes(self.data, 20), (self.root / "square.png").read_bytes())
        self.assertEqual(os.listdir(self.scratch), [])

    def test_failures_name_the_source_bytes_and_leave_nothing(self):
        cases = [
            (lambda: tamsel.square_bytes(b"not a picture", 8),
             "cannot decode '<bytes>': unknown image type"),
            (lambda: tamsel.square_bytes(b"", 8), "cannot decode '<bytes>': unknown image type"),
            (lambda: tamsel.smart_bytes(self.data, 8, 0), "smart: size 0 out of range 1..4096"),
            (lambda: tamsel.aspect_bytes(self.data, 8, 7), "aspect: ratio 7 out of range 0..3"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(tamsel.Error) as caught:
                    call()
                self.assertEqual(caught.exception.message, message)
                self.assertEqual(os.listdir(self.scratch), [])

    def test_arguments_are_refused_before_any_file_is_made(self):
        cases = [
            (lambda: tamsel.square_bytes(self.data, 8, "webp"), ValueError),
            (lambda: tamsel.square_bytes(self.data, 8, None), ValueError),
            (lambda: tamsel.square_bytes(str(self.src), 8), TypeError),
            (lambda: tamsel.square_bytes(12, 8), TypeError),
            (lambda: tamsel.square_bytes(self.data, 2**40), OverflowError),
            (lambda: tamsel.aspect_bytes(self.data, 8, "5:4"), ValueError),
        ]
        for index, (call, expected) in enumerate(cases):
            with self.subTest(case=index), mock.patch.object(os, "memfd_create") as memfd:
                with self.assertRaises(expected):
                    call()
                memfd.assert_not_called()
                self.assertEqual(os.listdir(self.scratch), [])

    def seen_by_the_library(self, call):
        """(source path, destination path, mode of the destination's
        directory, entries of that directory) as the library got them."""
        seen = []
        original = tamsel.Library._call

        def spy(library, function, src, dst, *arguments):
            folder = os.path.dirname(os.fsdecode(dst))
            seen.append((os.fsdecode(src), os.fsdecode(dst), os.stat(folder).st_mode & 0o7777,
                         sorted(os.listdir(folder))))
            return original(library, function, src, dst, *arguments)

        with mock.patch.object(tamsel.Library, "_call", spy):
            result = call()
        self.assertEqual(len(seen), 1)
        return result, seen[0]

    def test_the_source_is_unnamed_and_the_thumbnail_private(self):
        result, (src, dst, mode, entries) = self.seen_by_the_library(
            lambda: tamsel.square_bytes(self.data, 8))
        self.assertRegex(src, r"^/proc/self/fd/\d+$")
        self.assertEqual(os.path.dirname(os.path.dirname(dst)), str(self.scratch))
        self.assertEqual(os.path.basename(dst), "thumbnail.png")
        self.assertEqual((mode, entries), (0o700, []))
        self.assertEqual(png_size_of(result), (8, 8))
        self.assertEqual(os.listdir(self.scratch), [])

    def test_without_memory_files_the_source_goes_into_the_private_directory(self):
        with mock.patch.object(os, "memfd_create", side_effect=OSError(38, "not implemented")):
            result, (src, dst, mode, entries) = self.seen_by_the_library(
                lambda: tamsel.square_bytes(self.data, 8))
        self.assertEqual(os.path.dirname(src), os.path.dirname(dst))
        self.assertEqual((mode, entries), (0o700, ["source"]))
        self.assertEqual(result, tamsel.square_bytes(self.data, 8))
        self.assertEqual(os.listdir(self.scratch), [])


def png_size_of(data):
    assert data.startswith(b"\x89PNG")
    return struct.unpack(">II", data[16:24])


class MapTest(BindingTest):
    """map() spreads calls over worker processes and keeps their order."""

    def test_results_in_order_from_several_processes(self):
        sources = [picture_bytes(20 + index, 12 + index % 4) for index in range(12)]
        jobs = [(data, 4 + index) for index, data in enumerate(sources)]
        got = tamsel.map(tamsel.square_bytes, jobs, workers=3)
        self.assertEqual(got, [tamsel.square_bytes(*job) for job in jobs])
        pids = tamsel.map(os.getpid, [()] * 24, workers=2)
        self.assertLessEqual(len(set(pids)), 2)
        self.assertNotIn(os.getpid(), pids)

    def test_path_functions_and_failures(self):
        outs = [self.root / f"t{index}.png" for index in range(4)]
        missing = self.root / "missing.png"
        jobs = [(self.src, outs[0], 8), (missing, outs[1], 8), (self.src, outs[2], 9)]
        got = tamsel.map(tamsel.square, jobs, workers=2, errors="return")
        self.assertEqual((got[0], got[2]), (None, None))
        self.assertIsInstance(got[1], tamsel.Error)
        self.assertEqual(got[1].message, f"cannot decode '{missing}': can't fopen")
        self.assertEqual((png_size(outs[0]), png_size(outs[2])), ((8, 8), (9, 9)))
        with self.assertRaises(tamsel.Error) as caught:
            tamsel.map(tamsel.square, jobs, workers=2)
        self.assertEqual(caught.exception.message, f"cannot decode '{missing}': can't fopen")

    def test_workers_use_the_library_that_was_loaded(self):
        library = tamsel.load(BUILT_LIBRARY)
        with mock.patch.dict(os.environ, {"TAMSEL_LIBRARY": "/nonexistent/libtamsel.so"}):
            got = tamsel.map(tamsel.square_bytes, [(self.src.read_bytes(), 6)], workers=1)
        self.assertEqual(png_size_of(got[0]), (6, 6))
        self.assertIsInstance(library, tamsel.Library)

    def test_arguments(self):
        self.assertEqual(tamsel.map(tamsel.square, []), [])
        with self.assertRaises(ValueError):
            tamsel.map(tamsel.square, [(self.src, self.root / "x.png", 8)], workers=0)
        with self.assertRaises(ValueError):
            tamsel.map(tamsel.square, [(self.src, self.root / "x.png", 8)], errors="ignore")
        self.assertNotIn("map", tamsel.__all__)  # a star import keeps the built-in


if __name__ == "__main__":
    unittest.main()
