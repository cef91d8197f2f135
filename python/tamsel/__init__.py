"""Thumbnails from image files, through the tamsel shared library.

    import tamsel
    tamsel.square("photo.jpg", "thumb.png", 128)
    tamsel.aspect("photo.jpg", "wide.jpg", 320, "16:9")
    tamsel.smart("photo.jpg", "detail.png", 200, 120)
    tamsel.batch("photos", "thumbs", 256)

Each function returns None on success and raises tamsel.Error with the
library's message on failure. Paths are str, bytes or os.PathLike.

The library is found from the path given to load() or Library(), else the
TAMSEL_LIBRARY environment variable, else the system's search for
"libtamsel". The library keeps one error message for the whole process, so
every call and the read of its message happen under one process-wide lock:
threads may call freely, one at a time inside the library. For work in
parallel, run one process per worker.
"""
import ctypes
import ctypes.util
import operator
import os
import threading

__all__ = ["Error", "LibraryNotFoundError", "Library", "load", "square", "aspect", "smart", "batch",
           "RATIOS"]
__version__ = "1.0.0"

# Names of the ratios that aspect() accepts besides their index.
RATIOS = ("1:1", "4:3", "16:9", "3:2")

_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

# One lock for the whole process: every Library object of the process may be
# the same loaded library, and so share its one error slot.
_call_lock = threading.Lock()


class Error(Exception):
    """A library call failed; message is the library's own text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded."""


def _path(value, what):
    path = os.fsencode(os.fspath(value))
    if b"\0" in path:
        # C would see only the part before the NUL: another file.
        raise ValueError(f"{what} contains a NUL character: {value!r}")
    return path


def _int(value, what):
    number = operator.index(value)
    if not _INT_MIN <= number <= _INT_MAX:
        # ctypes would wrap it silently into another number.
        raise OverflowError(f"{what} {number} does not fit a C int")
    return number


def _ratio(value):
    if isinstance(value, str):
        try:
            return RATIOS.index(value)
        except ValueError:
            raise ValueError(f"ratio {value!r} is none of {', '.join(RATIOS)}") from None
    return _int(value, "ratio")


def _locate(path):
    """The library file to load and where the choice came from."""
    if path is not None:
        return os.fsdecode(os.fspath(path)), "the path given"
    from_env = os.environ.get("TAMSEL_LIBRARY")
    if from_env:
        return from_env, "TAMSEL_LIBRARY"
    found = ctypes.util.find_library("tamsel")
    if found is None:
        raise LibraryNotFoundError(
            "libtamsel not found: pass its path to tamsel.load(), set TAMSEL_LIBRARY, "
            "or install it where the system finds libraries")
    return found, "the system search"


class Library:
    """One loaded tamsel shared library and its operations."""

    def __init__(self, path=None):
        file, source = _locate(path)
        try:
            self._lib = ctypes.CDLL(file)
        except OSError as error:
            raise LibraryNotFoundError(f"cannot load {file!r} (from {source}): {error}") from None
        self.path = file
        lib = self._lib
        for name, arguments in (("tamsel_square", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
                                ("tamsel_aspect", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                                   ctypes.c_int]),
                                ("tamsel_smart", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                                  ctypes.c_int]),
                                ("tamsel_batch", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int])):
            try:
                function = getattr(lib, name)
            except AttributeError:
                raise LibraryNotFoundError(f"{file!r} is not a tamsel library: no {name}") from None
            function.argtypes = arguments
            function.restype = ctypes.c_int
        lib.tamsel_last_error.argtypes = []
        lib.tamsel_last_error.restype = ctypes.c_char_p

    def _call(self, function, *arguments):
        with _call_lock:
            if function(*arguments):
                return
            message = self._lib.tamsel_last_error()
        raise Error(os.fsdecode(message))

    def square(self, src, dst, size):
        """A size x size thumbnail of the largest centred square of src."""
        self._call(self._lib.tamsel_square, _path(src, "src"), _path(dst, "dst"), _int(size, "size"))

    def aspect(self, src, dst, size, ratio):
        """A thumbnail size pixels wide of the largest centred region of ratio
        ("1:1", "4:3", "16:9", "3:2", or the index 0..3)."""
        self._call(self._lib.tamsel_aspect, _path(src, "src"), _path(dst, "dst"), _int(size, "size"),
                   _ratio(ratio))

    def smart(self, src, dst, width, height):
        """A width x height thumbnail of the region with the most edge detail."""
        self._call(self._lib.tamsel_smart, _path(src, "src"), _path(dst, "dst"),
                   _int(width, "width"), _int(height, "height"))

    def batch(self, src_dir, dst_dir, size):
        """Square thumbnails of every png, jpg, jpeg, bmp, tga, webp, heic,
        heif, avif, tif and tiff file of src_dir into dst_dir; succeeds when
        at least one file was converted."""
        self._call(self._lib.tamsel_batch, _path(src_dir, "src_dir"), _path(dst_dir, "dst_dir"),
                   _int(size, "size"))


_default = None
_default_lock = threading.Lock()


def load(path=None):
    """Loads the library (see the module's help for where it is looked for)
    and makes it the one the module's functions use. Returns it."""
    global _default
    library = Library(path)
    with _default_lock:
        _default = library
    return library


def _library():
    global _default
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default


def square(src, dst, size):
    """A size x size thumbnail of the largest centred square of src."""
    _library().square(src, dst, size)


def aspect(src, dst, size, ratio):
    """A thumbnail size pixels wide of the largest centred region of ratio
    ("1:1", "4:3", "16:9", "3:2", or the index 0..3)."""
    _library().aspect(src, dst, size, ratio)


def smart(src, dst, width, height):
    """A width x height thumbnail of the region with the most edge detail."""
    _library().smart(src, dst, width, height)


def batch(src_dir, dst_dir, size):
    """Square thumbnails of every png, jpg, jpeg, bmp, tga, webp, heic, heif,
    avif, tif and tiff file of src_dir into dst_dir; succeeds when at least one
    file was converted."""
    _library().batch(src_dir, dst_dir, size)
