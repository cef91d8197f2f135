"""Fixtures and helpers shared by the command-line tool's tests: small
pictures written from a few pixels, EXIF segments spliced into them, and the
tool run as a user runs it (TAMSEL_CLI names the built binary)."""
import os
import pty
import struct
import subprocess
import tempfile
import unittest
import zlib

CLI = os.environ.get("TAMSEL_CLI", "tamsel")


def gradient(width, height):
    """Rows of RGB pixels that differ across the picture."""
    return [[(x * 40 % 256, y * 40 % 256, (x + y) * 20 % 256) for x in range(width)]
            for y in range(height)]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(rows, extra_chunks=b""):
    """An RGB PNG of rows; extra_chunks go right after the header."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + extra_chunks + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def write_png(path, width, height, rows=None, extra_chunks=b""):
    with open(path, "wb") as f:
        f.write(png_bytes(rows if rows is not None else gradient(width, height), extra_chunks))


def tiff_with_orientation(orientation, big_endian=True):
    """A TIFF structure whose first directory holds the Orientation tag."""
    e = ">" if big_endian else "<"
    return ((b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", 8) + struct.pack(e + "H", 1)
            + struct.pack(e + "HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(e + "I", 0))


def exif_segment(tiff):
    """A JPEG APP1 segment carrying tiff."""
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def splice_after_start(jpeg, segment):
    """jpeg with segment inserted right after its start-of-image marker."""
    return jpeg[:2] + segment + jpeg[2:]


def read_bmp(path):
    """Rows of RGB pixels of a 24-bit BMP (bottom-up, rows padded to 4 bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack("<I", data[10:14])[0]
    width, height = struct.unpack("<ii", data[18:26])
    stride = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(height):
        start = offset + (height - 1 - y) * stride
        line = data[start:start + width * 3]
        rows.append([tuple(line[x * 3:x * 3 + 3][::-1]) for x in range(width)])
    return rows


def turn(rows, orientation):
    """rows as viewed for an EXIF orientation (independent of the tool's
    table: each case is built from mirrors and quarter turns)."""
    def mirror(r):
        return [list(reversed(row)) for row in r]

    def flip(r):
        return list(reversed(r))

    def transpose(r):
        return [list(column) for column in zip(*r)]

    def clockwise(r):
        return mirror(transpose(r))

    steps = {1: lambda r: r, 2: mirror, 3: lambda r: flip(mirror(r)), 4: flip,
             5: transpose, 6: clockwise, 7: lambda r: flip(mirror(transpose(r))),
             8: lambda r: flip(transpose(r))}
    return [list(row) for row in steps[orientation](rows)]


def image_size(path):
    """(format, width, height) from the file's header."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG"):
        return ("png",) + struct.unpack(">II", data[16:24])
    if data.startswith(b"BM"):
        return ("bmp",) + struct.unpack("<ii", data[18:26])
    if data.startswith(b"\xff\xd8"):
        at = 2
        while at < len(data):
            marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
            if marker in (0xC0, 0xC1, 0xC2):
                height, width = struct.unpack(">HH", data[at + 5:at + 9])
                return ("jpeg", width, height)
            at += 2 + length
    return ("unknown", 0, 0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(*args, cwd=None, stdin=None, input_bytes=None, text=True, preexec_fn=None, cli=CLI):
    if input_bytes is not None:
        return subprocess.run([cli, *args], capture_output=True, input=input_bytes, cwd=cwd,
                              check=False, preexec_fn=preexec_fn)
    return subprocess.run([cli, *args], capture_output=True, text=text, cwd=cwd, check=False,
                          stdin=stdin if stdin is not None else subprocess.DEVNULL,
                          preexec_fn=preexec_fn)


def run_on_terminal(args, stdout=subprocess.PIPE):
    """Runs the tool with standard error on a pseudo-terminal; returns
    (exit status, what reached the terminal as text, standard output)."""
    controller, terminal = pty.openpty()
    with os.fdopen(controller, "rb", buffering=0) as screen:
        process = subprocess.Popen([CLI, *args], stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                data = screen.read(4096)
            except OSError:  # the tool has closed the terminal
                break
            if not data:
                break
            shown += data
        out, _ = process.communicate()
    return process.returncode, shown.decode(errors="replace").replace("\r\n", "\n"), out


def as_nobody():
    """For preexec_fn: run the child as an unprivileged user when the tests
    run as root, so that permissions apply (the tool must then lie where that
    user can run it: see TempDirTest.tool_for_anyone)."""
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        os.chmod(self.dir.name, 0o755)

    def path(self, *names):
        return os.path.join(self.dir.name, *names)

    def tool_for_anyone(self):
        """A copy of the tool in the test's directory, which every user may
        enter (the build tree may lie below a private home directory)."""
        import shutil
        copy = self.path("tamsel-tool")
        shutil.copy(CLI, copy)
        os.chmod(copy, 0o755)
        return copy
