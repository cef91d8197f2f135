"""Pictures with an EXIF orientation: turned upright before the region is
chosen, exactly as a source stored upright would be; --no-rotate and hostile
tags give the library's bytes for the picture as stored."""
import os
import struct
import subprocess

from cli_support import (TempDirTest, exif_segment, png_chunk, read, read_bmp, run,
                         splice_after_start, tiff_with_orientation, turn, write_png, gradient)

# (arguments after the command, output name): every operation, every format.
OPERATIONS = [
    (["square", "8"], "t.png"),
    (["aspect", "10", "16:9"], "t.jpg"),
    (["aspect", "9", "4:3"], "t.bmp"),
    (["smart", "7x12"], "t.png"),
]


class OrientationTest(TempDirTest):
    def thumbnail(self, source, command, name, *options):
        out = self.path("out-" + name)
        if os.path.exists(out):
            os.remove(out)
        result = run(*options, command[0], source, out, *command[1:])
        self.assertEqual((result.returncode, result.stderr), (0, ""), command)
        return read(out)

    def test_png_exif_chunk_every_orientation_matches_an_upright_source(self):
        stored = gradient(23, 14)
        for orientation in range(1, 9):
            for big_endian in (True, False):
                tagged = self.path(f"tagged{orientation}.png")
                write_png(tagged, 23, 14, stored,
                          png_chunk(b"eXIf", tiff_with_orientation(orientation, big_endian)))
                upright = self.path(f"upright{orientation}.png")
                write_png(upright, 0, 0, turn(stored, orientation))
                for command, name in OPERATIONS:
                    with self.subTest(orientation=orientation, big_endian=big_endian, command=command):
                        self.assertEqual(self.thumbnail(tagged, command, name),
                                         self.thumbnail(upright, command, name))

    def test_no_rotate_gives_the_stored_pictures_thumbnail(self):
        stored = gradient(23, 14)
        tagged = self.path("tagged.png")
        write_png(tagged, 23, 14, stored, png_chunk(b"eXIf", tiff_with_orientation(6)))
        plain = self.path("plain.png")
        write_png(plain, 23, 14, stored)
        for command, name in OPERATIONS:
            with self.subTest(command=command):
                self.assertEqual(self.thumbnail(tagged, command, name, "--no-rotate"),
                                 self.thumbnail(plain, command, name))
                self.assertNotEqual(self.thumbnail(tagged, command, name),
                                    self.thumbnail(plain, command, name))

    def jpeg_with_its_pixels(self):
        """A JPEG made by the tool, and its decoded pixels (a smart
        thumbnail of the picture's own size takes every pixel unchanged)."""
        write_png(self.path("seed.png"), 24, 16)
        base = self.path("base.jpg")
        self.assertEqual(run("smart", self.path("seed.png"), base, "24x16").returncode, 0)
        self.assertEqual(run("smart", base, self.path("decoded.bmp"), "24x16").returncode, 0)
        return read(base), read_bmp(self.path("decoded.bmp"))

    def test_jpeg_app1_orientation_6_gives_the_rotated_thumbnail(self):
        base, pixels = self.jpeg_with_its_pixels()
        for orientation in (3, 6, 8):
            tagged = self.path(f"o{orientation}.jpg")
            with open(tagged, "wb") as f:
                # An APP0 first, as cameras write it: the tag need not come first.
                f.write(splice_after_start(base, b"\xff\xe0\x00\x06JFXX" +
                                           exif_segment(tiff_with_orientation(orientation))))
            upright = self.path(f"upright{orientation}.png")
            write_png(upright, 0, 0, turn(pixels, orientation))
            for command, name in OPERATIONS:
                with self.subTest(orientation=orientation, command=command):
                    self.assertEqual(self.thumbnail(tagged, command, name),
                                     self.thumbnail(upright, command, name))

    def test_tiff_orientation_tag_gives_the_upright_thumbnail(self):
        # The library reads a TIFF as stored; the tool turns it by the tag of
        # its first directory, also one written after the pixels past the
        # first 256 KiB (tiffset appends the directory it rewrites).
        for width, height, orientations in ((23, 14, range(1, 9)), (310, 300, (6, 3))):
            stored = gradient(width, height)
            plain = self.path(f"plain{width}.png")
            write_png(plain, width, height, stored)
            for orientation in orientations:
                tagged = self.path(f"tagged{width}-{orientation}.tif")
                subprocess.run(["convert", plain, "-compress", "none", tagged], check=True)
                subprocess.run(["tiffset", "-s", "274", str(orientation), tagged], check=True)
                upright = self.path(f"upright{width}-{orientation}.png")
                write_png(upright, 0, 0, turn(stored, orientation))
                for command, name in OPERATIONS:
                    with self.subTest(size=width, orientation=orientation, command=command):
                        self.assertEqual(self.thumbnail(tagged, command, name),
                                         self.thumbnail(upright, command, name))
                        self.assertEqual(self.thumbnail(tagged, command, name, "--no-rotate"),
                                         self.thumbnail(plain, command, name))

    def test_an_exif_orientation_inside_a_heic_is_not_applied_again(self):
        # libheif turns a HEIF picture as its irot and imir properties say;
        # the Exif block heif-enc copies from the JPEG is not a second turn.
        base, _ = self.jpeg_with_its_pixels()
        tagged = self.path("o6.jpg")
        with open(tagged, "wb") as f:
            f.write(splice_after_start(base, exif_segment(tiff_with_orientation(6))))
        heic = self.path("o6.heic")
        subprocess.run(["heif-enc", "-q", "60", tagged, "-o", heic], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(heic, "rb") as f:
            self.assertIn(tiff_with_orientation(6)[:8], f.read(), "heif-enc kept the Exif block")
        for command, name in OPERATIONS:
            with self.subTest(command=command):
                self.assertEqual(self.thumbnail(heic, command, name),
                                 self.thumbnail(heic, command, name, "--no-rotate"))

    def test_batch_and_lists_turn_pictures_upright_too(self):
        stored = gradient(23, 14)
        indir = self.path("in")
        os.mkdir(indir)
        write_png(os.path.join(indir, "tagged.png"), 23, 14, stored,
                  png_chunk(b"eXIf", tiff_with_orientation(6)))
        upright = self.path("upright.png")
        write_png(upright, 0, 0, turn(stored, 6))
        expected = self.thumbnail(upright, ["square", "8"], "t.png")
        self.assertEqual(run("batch", indir, self.path("out"), "8").returncode, 0)
        self.assertEqual(read(self.path("out", "tagged.png")), expected)
        result = run("square", "-o", self.path("list-%s.png"), "8", os.path.join(indir, "tagged.png"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(self.path("list-tagged.png")), expected)

    def test_hostile_tags_leave_the_picture_as_stored(self):
        stored = gradient(20, 12)
        good = tiff_with_orientation(6)
        entry_at = 10  # the first directory entry
        hostile = {
            "orientation 0": tiff_with_orientation(0),
            "orientation 9": tiff_with_orientation(9),
            "orientation 65535": tiff_with_orientation(65535),
            "type LONG": good[:entry_at + 2] + struct.pack(">H", 4) + good[entry_at + 4:],
            "count 0": good[:entry_at + 4] + struct.pack(">I", 0) + good[entry_at + 8:],
            "directory past the end": good[:4] + struct.pack(">I", 0xFFFFFFF0) + good[8:],
            "directory at the last byte": good[:4] + struct.pack(">I", len(good) - 1) + good[8:],
            "65535 entries": good[:8] + struct.pack(">H", 65535) + good[10:],
            "entry cut short": good[:entry_at + 9],
            "no byte order": b"XX\0*" + good[4:],
            "empty": b"",
            "header only": good[:4],
        }
        plain = self.path("plain.png")
        write_png(plain, 20, 12, stored)
        expected = self.thumbnail(plain, ["square", "8"], "t.png")
        for label, tiff in hostile.items():
            with self.subTest(label=label):
                tagged = self.path("hostile.png")
                write_png(tagged, 20, 12, stored, png_chunk(b"eXIf", tiff))
                self.assertEqual(self.thumbnail(tagged, ["square", "8"], "t.png"), expected)

    def test_hostile_jpeg_segments_leave_the_picture_as_stored(self):
        base, _ = self.jpeg_with_its_pixels()
        segment = exif_segment(tiff_with_orientation(6))
        hostile = {
            # A length that runs past the end of the file.
            "segment longer than the file": base[:2] + b"\xff\xe1\xff\xff" + segment[4:] ,
            "length below 2": base[:2] + b"\xff\xe1\x00\x01" + base[2:],
            "Exif header cut": base[:2] + b"\xff\xe1\x00\x06Exi" + base[2:],
            "tag after the scan": base[:-2] + segment + base[-2:],
        }
        self.assertEqual(run("square", self.path("base.jpg"), self.path("plain.png"), "8").returncode, 0)
        expected = read(self.path("plain.png"))
        for label, data in hostile.items():
            with self.subTest(label=label):
                tagged = self.path("hostile.jpg")
                with open(tagged, "wb") as f:
                    f.write(data)
                result = run("square", tagged, self.path("t.png"), "8")
                # A damaged file may fail to decode, but never crashes or turns.
                self.assertIn(result.returncode, (0, 1), result.stderr)
                if result.returncode == 0:
                    self.assertEqual(read(self.path("t.png")), expected)


if __name__ == "__main__":
    import unittest
    unittest.main()
