"""The tool's own modes beside the library's: fit inside a box, crop of the
thumbnail's ratio without stretching, the widened kernel (--antialias), any
aspect ratio, SIZExSIZE, batch formats and quality, the %d pattern token,
and the causes named for sources that cannot be opened."""
import math
import os
import struct
import zlib

from cli_support import (TempDirTest, as_nobody, image_size, png_chunk, read, read_bmp, run,
                         run_on_terminal, write_png)


def flat(width, height, value=(90, 90, 90)):
    return [[value] * width for _ in range(height)]


def std_of_red(rows):
    values = [pixel[0] for row in rows for pixel in row]
    mean = sum(values) / len(values)
    return math.sqrt(sum((v - mean) ** 2 for v in values) / len(values))


class FitTest(TempDirTest):
    def test_the_whole_picture_fits_inside_the_box(self):
        # (source, box, --enlarge, size made); the side the box does not bound
        # is rounded to nearest, halves up, as the library rounds heights.
        cases = [
            ((160, 100), "80x80", False, (80, 50)),
            ((160, 100), "80x", False, (80, 50)),
            ((160, 100), "x30", False, (48, 30)),
            ((100, 160), "80x80", False, (50, 80)),
            ((160, 100), "200x50", False, (80, 50)),
            ((8, 3), "4x", False, (4, 2)),        # 1.5 rounds up
            ((10, 3), "4x", False, (4, 1)),       # 1.2 rounds down
            ((100, 1), "10x10", False, (10, 1)),  # never below 1
            ((64, 48), "512x512", False, (64, 48)),
            ((64, 48), "64x48", False, (64, 48)),
            ((64, 48), "65x", False, (64, 48)),
            ((64, 48), "512x512", True, (512, 384)),
            ((64, 48), "x50", True, (67, 50)),
            ((4, 3), "6x", True, (6, 5)),         # 4.5 rounds up
        ]
        for source, box, enlarge, made in cases:
            with self.subTest(source=source, box=box, enlarge=enlarge):
                src = self.path("s.png")
                write_png(src, *source)
                out = self.path("f.png")
                result = run(*(["--enlarge"] if enlarge else []), "fit", src, out, box)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(image_size(out), ("png", *made))

    def test_fit_resamples_as_the_library_does(self):
        # The whole 160x100 picture is the centred 8:5 region.
        src = self.path("s.png")
        write_png(src, 160, 100)
        self.assertEqual(run("fit", src, self.path("f.png"), "80x80").returncode, 0)
        self.assertEqual(run("aspect", src, self.path("a.png"), "80", "8:5").returncode, 0)
        self.assertEqual(read(self.path("f.png")), read(self.path("a.png")))

    def test_fit_refusals(self):
        src = self.path("s.png")
        write_png(src, 4000, 2)
        cases = [
            (["fit", src, "o.png", "4097x10"], 1, "tamsel: fit: size 4097 out of range 1..4096\n"),
            (["fit", src, "o.png", "x-1"], 1, "tamsel: fit: size -1 out of range 1..4096\n"),
            (["--enlarge", "fit", src, "o.png", "x10"], 1,
             "tamsel: fit: a 20000x10 thumbnail is beyond 4096 on a side\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir.name)
                self.assertEqual((result.returncode, result.stderr), (status, message))
                self.assertFalse(os.path.exists(self.path("o.png")))
        for box in ("x", "0x10", "10x0", "10", "10x10x10", "ax10"):
            with self.subTest(box=box):
                result = run("fit", src, "o.png", box, cwd=self.dir.name)
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr, r"^tamsel: invalid WIDTHxHEIGHT .+\nusage: ")


class CropTest(TempDirTest):
    def test_crop_takes_the_most_detailed_window_of_its_ratio_unstretched(self):
        # 200x100, flat but for stripes in columns 150..199: the 1:2 window is
        # exactly those columns, copied pixel for pixel (no resampling at 1:1).
        rows = flat(200, 100)
        for y in range(100):
            for x in range(150, 200):
                rows[y][x] = (0, 0, 0) if x % 2 else (250, 250, 250)
        src = self.path("s.png")
        write_png(src, 200, 100, rows)
        out = self.path("c.bmp")
        result = run("crop", src, out, "50x100")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        made = read_bmp(out)
        # The window is placed in the 160x80 analysis picture, 1.25 source
        # columns to its pixel: the edge between flat and striped counts too.
        places = [left for left in range(0, 151) if made == [row[left:left + 50] for row in rows]]
        self.assertEqual(len(places), 1)
        self.assertGreaterEqual(places[0], 148)

    def test_crop_centres_on_ties(self):
        # No edge detail anywhere (the search weighs colour, not alpha), yet
        # each column's alpha, flattened onto white, marks where it came from.
        width, height = 160, 80
        raw = b"".join(b"\0" + bytes(v for x in range(width) for v in (0, 0, 0, x))
                       for _ in range(height))
        src = self.path("s.png")
        with open(src, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                    + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))
        out = self.path("c.bmp")
        self.assertEqual(run("crop", src, out, "80x80").returncode, 0)
        lefts = {255 - row[0][0] for row in read_bmp(out)}
        self.assertEqual(lefts, {40})

    def test_crop_keeps_proportions_where_smart_stretches(self):
        src = self.path("s.png")
        write_png(src, 1600, 1000, flat(1600, 1000))
        for size in ("200x200", "64x64", "30x90"):
            with self.subTest(size=size):
                out = self.path("c.png")
                result = run("crop", src, out, size)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                width, height = (int(v) for v in size.split("x"))
                self.assertEqual(image_size(out), ("png", width, height))

    def test_crop_refusals(self):
        src = self.path("s.png")
        write_png(src, 20, 20)
        result = run("crop", src, "o.png", "0x10", cwd=self.dir.name)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "tamsel: crop: size 0 out of range 1..4096\n"))
        result = run("crop", src, "o.png", "10x", cwd=self.dir.name)
        self.assertEqual(result.returncode, 2)


class AntialiasTest(TempDirTest):
    """The stripes and the zone plate of bench/antialias.py, 1000x1000,
    reduced to 430, 230 and 128. Pillow's LANCZOS left a standard deviation of
    1.4, 1.0, 0.9 (stripes) and 34.6, 18.5, 10.3 (zone plate), vipsthumbnail
    1.8, 0.0, 1.4 and 34.6, 18.4, 10.3 (bench/README.md); --antialias must
    stay within twice Pillow's figure. The library's kernel is the default
    and aliases: above 80 on both."""

    SIDE = 1000
    BOUNDS = {"stripes": {430: 2.8, 230: 2.0, 128: 1.8},
              "zone plate": {430: 69.2, 230: 37.0, 128: 20.6}}

    @classmethod
    def pictures(cls):
        side = cls.SIDE
        stripes = [[(0, 0, 0) if x % 2 == 0 else (255, 255, 255) for x in range(side)]] * side
        zone = []
        for y in range(side):
            row = []
            for x in range(side):
                r2 = (x - side / 2) ** 2 + (y - side / 2) ** 2
                v = round(127.5 + 127.5 * math.cos(math.pi * r2 / side))
                row.append((v, v, v))
            zone.append(row)
        return {"stripes": stripes, "zone plate": zone}

    def test_reductions_do_not_alias(self):
        for name, rows in self.pictures().items():
            src = self.path(name.replace(" ", "_") + ".png")
            write_png(src, self.SIDE, self.SIDE, rows)
            for size, bound in self.BOUNDS[name].items():
                with self.subTest(picture=name, size=size):
                    smooth = self.path("smooth.bmp")
                    sharp = self.path("sharp.bmp")
                    self.assertEqual(run("--antialias", "square", src, smooth, str(size)).returncode, 0)
                    self.assertEqual(run("square", src, sharp, str(size)).returncode, 0)
                    self.assertLessEqual(std_of_red(read_bmp(smooth)), bound)
                    self.assertGreater(std_of_red(read_bmp(sharp)), 80.0)

    def test_every_operation_takes_it(self):
        src = self.path("s.png")
        write_png(src, 360, 240)
        for args, size in ((["square", "20"], (20, 20)), (["aspect", "20", "3:4"], (20, 27)),
                           (["smart", "20x10"], (20, 10)), (["fit", "30x30"], (30, 20)),
                           (["crop", "10x20"], (10, 20))):
            with self.subTest(args=args):
                out = self.path("o.png")
                result = run("--antialias", args[0], src, out, *args[1:])
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(image_size(out), ("png", *size))
                default = self.path("d.png")
                self.assertEqual(run(args[0], src, default, *args[1:]).returncode, 0)
                self.assertNotEqual(read(out), read(default))

    def test_a_turned_picture_is_turned_first(self):
        # An EXIF orientation 6 picture against the same picture stored upright.
        from cli_support import tiff_with_orientation, turn, gradient
        rows = gradient(40, 24)
        turned = self.path("turned.png")
        write_png(turned, 40, 24, rows,
                  extra_chunks=png_chunk(b"eXIf", tiff_with_orientation(6)))
        upright_rows = turn(rows, 6)
        upright = self.path("upright.png")
        write_png(upright, 24, 40, upright_rows)
        a, b = self.path("a.bmp"), self.path("b.bmp")
        self.assertEqual(run("--antialias", "aspect", turned, a, "12", "3:5").returncode, 0)
        self.assertEqual(run("--antialias", "aspect", upright, b, "12", "3:5").returncode, 0)
        first, second = read_bmp(a), read_bmp(b)
        self.assertEqual((len(first[0]), len(first)), (12, 20))
        # The passes run in the other order on the stored frame: a rounding
        # step at most.
        worst = max(abs(p - q) for ra, rb in zip(first, second) for pa, pb in zip(ra, rb)
                    for p, q in zip(pa, pb))
        self.assertLessEqual(worst, 1)


class RatioAndSizeTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.path("s.png")
        write_png(self.src, 300, 200)

    def test_any_ratio_landscape_or_portrait(self):
        cases = [("5:4", 100, 80), ("3:4", 30, 40), ("9:16", 36, 64), ("1:100", 2, 200),
                 ("100:1", 200, 2), ("1:1", 10, 10), ("16:9", 32, 18), ("0", 10, 10),
                 ("1", 12, 9), ("2", 32, 18), ("3", 30, 20)]
        for ratio, width, height in cases:
            with self.subTest(ratio=ratio):
                out = self.path("o.png")
                result = run("aspect", self.src, out, str(width), ratio)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(image_size(out), ("png", width, height))

    def test_one_ratio_in_any_spelling_gives_one_thumbnail(self):
        made = []
        for ratio in ("4:3", "1", "8:6", "100:75"):
            out = self.path(f"o{len(made)}.png")
            self.assertEqual(run("aspect", self.src, out, "40", ratio).returncode, 0)
            made.append(read(out))
        self.assertEqual(len(set(made)), 1)

    def test_ratio_refusals(self):
        for ratio in ("0:1", "1:0", "101:1", "1:101", "a:b", "3:", ":4", "3:4:5", "-3:4"):
            with self.subTest(ratio=ratio):
                result = run("aspect", self.src, "o.png", "10", ratio, cwd=self.dir.name)
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr, r"^tamsel: invalid RATIO .+\nusage: ")
        result = run("aspect", self.src, "o.png", "10", "4", cwd=self.dir.name)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "tamsel: aspect: ratio 4 out of range 0..3\n"))

    def test_a_square_size_may_be_written_size_x_size(self):
        self.assertEqual(run("square", self.src, self.path("a.png"), "20").returncode, 0)
        self.assertEqual(run("square", self.src, self.path("b.png"), "20x20").returncode, 0)
        self.assertEqual(read(self.path("a.png")), read(self.path("b.png")))
        for size in ("20x21", "20x", "x20"):
            with self.subTest(size=size):
                result = run("square", self.src, "o.png", size, cwd=self.dir.name)
                self.assertEqual(result.returncode, 2)
        os.mkdir(self.path("in"))
        write_png(self.path("in", "p.png"), 30, 30)
        result = run("batch", self.path("in"), self.path("out"), "8x8")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(image_size(self.path("out", "p.png")), ("png", 8, 8))
        result = run("batch", self.path("in"), self.path("out2"), "8x9")
        self.assertEqual(result.returncode, 2)


class FormatAndPatternTest(TempDirTest):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("in"))
        write_png(self.path("in", "a.png"), 40, 30)
        write_png(self.path("in", "b.png"), 30, 40)

    def test_batch_writes_the_format_asked_for(self):
        for name, extension, kind in (("jpg", "jpg", "jpeg"), ("png", "png", "png"),
                                      ("bmp", "bmp", "bmp"), ("webp", "webp", "webp")):
            with self.subTest(format=name):
                out = self.path("out-" + name)
                result = run("--format", name, "batch", self.path("in"), out, "16")
                self.assertEqual((result.returncode, result.stderr),
                                 (0, "converted 2, failed 0, skipped 0\n"))
                self.assertEqual(sorted(os.listdir(out)), [f"a.{extension}", f"b.{extension}"])
                made = os.path.join(out, "a." + extension)
                if kind == "webp":
                    data = read(made)
                    self.assertEqual((data[:4], data[8:12]), (b"RIFF", b"WEBP"))
                else:
                    self.assertEqual(image_size(made), (kind, 16, 16))

    def test_one_stem_in_two_formats_makes_one_thumbnail(self):
        # The decoder goes by content: a PNG named .bmp is read all the same.
        with open(self.path("in", "a.png"), "rb") as f, open(self.path("in", "a.bmp"), "wb") as g:
            g.write(f.read())
        result = run("--format", "jpg", "batch", self.path("in"), self.path("out"), "16")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"warning: '.*/in/a\.(png|bmp)' is skipped: another file "
                                        r"of the directory also makes '.*/out/a\.jpg'\n"
                                        r"converted 2, failed 0, skipped 1\n$")
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["a.jpg", "b.jpg"])

    def test_batch_progress_on_a_terminal_with_a_format(self):
        status, shown, _ = run_on_terminal(["--format", "jpg", "batch", self.path("in"),
                                            self.path("out"), "16"])
        self.assertEqual(status, 0)
        self.assertTrue(shown.endswith("converted 2, failed 0, skipped 0\n"), repr(shown))
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["a.jpg", "b.jpg"])

    def test_quality_sets_the_jpeg_quality(self):
        sizes = {}
        src = self.path("in", "a.png")
        for quality in ("1", "50", "90", "100"):
            out = self.path(f"q{quality}.jpg")
            result = run("--quality", quality, "square", src, out, "30")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            sizes[quality] = os.path.getsize(out)
        self.assertLess(sizes["1"], sizes["50"])
        self.assertLess(sizes["50"], sizes["100"])
        self.assertEqual(run("square", src, self.path("plain.jpg"), "30").returncode, 0)
        self.assertEqual(read(self.path("plain.jpg")), read(self.path("q90.jpg")))
        result = run("--quality", "30", "--format", "jpg", "batch", self.path("in"),
                     self.path("out"), "30")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(run("--quality", "30", "square", src, self.path("q30.jpg"), "30").returncode, 0)
        self.assertEqual(read(self.path("out", "a.jpg")), read(self.path("q30.jpg")))
        webp = {}
        for quality in ("5", "90", "100"):
            out = self.path(f"q{quality}.webp")
            self.assertEqual(run("--quality", quality, "square", src, out, "30").returncode, 0)
            webp[quality] = read(out)
        self.assertLess(len(webp["5"]), len(webp["100"]))
        self.assertEqual(run("square", src, self.path("plain.webp"), "30").returncode, 0)
        self.assertEqual(read(self.path("plain.webp")), webp["90"])
        for bad in ("0", "101", "x", ""):
            with self.subTest(quality=bad):
                result = run("--quality", bad, "square", src, self.path("o.jpg"), "30")
                self.assertEqual(result.returncode, 2)
                self.assertIn("invalid quality (1..100)", result.stderr)

    def test_directory_token_in_the_pattern(self):
        for directory in ("x", "y"):
            os.mkdir(self.path(directory))
            write_png(self.path(directory, "5120x2880.png"), 20, 20)
        out = self.path("thumbs")
        os.mkdir(out)
        result = run("square", "-o", out + "/%d-%s.png", "8", self.path("x", "5120x2880.png"),
                     self.path("y", "5120x2880.png"))
        self.assertEqual((result.returncode, result.stderr),
                         (0, "converted 2, failed 0, skipped 0\n"))
        self.assertEqual(sorted(os.listdir(out)), ["x-5120x2880.png", "y-5120x2880.png"])
        # A source in the working directory names the working directory.
        result = run("square", "-o", "%d.png", "8", "5120x2880.png", cwd=self.path("x"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.path("x", "x.png")))


class SourceCauseTest(TempDirTest):
    def test_a_source_that_cannot_be_opened_says_why(self):
        os.mkdir(self.path("dir.png"))
        locked = self.path("locked.png")
        write_png(locked, 8, 8)
        os.chmod(locked, 0)
        tool = self.tool_for_anyone()
        cases = [(self.path("missing.png"), "no such file or directory", None),
                 (self.path("dir.png"), "it is a directory", None),
                 (locked, "permission denied", as_nobody)]
        for source, cause, preexec in cases:
            with self.subTest(cause=cause):
                result = run("square", source, self.path("o.png"), "8", preexec_fn=preexec,
                             cli=tool)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"tamsel: cannot open '{source}': {cause}\n"))
        # A file that opens but is no picture keeps the decoder's words.
        with open(self.path("text.png"), "w") as f:
            f.write("not a picture")
        result = run("square", self.path("text.png"), self.path("o.png"), "8")
        self.assertEqual(result.stderr,
                         f"tamsel: cannot decode '{self.path('text.png')}': unknown image type\n")

    def test_help_names_every_mode_and_option(self):
        result = run("--help")
        for text in ("fit IN OUT WIDTHxHEIGHT", "crop IN OUT WIDTHxHEIGHT", "--antialias",
                     "--enlarge", "--quality N", "W:H", "SIZExSIZE", "%d",
                     "batch [-v] [--format png|jpg|bmp|tga|webp] INDIR OUTDIR SIZE"):
            self.assertIn(text, result.stdout)
