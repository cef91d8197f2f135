"""Thumbnails from image files, through the tamsel shared library.

    import tamsel
    tamsel.square("photo.jpg", "thumb.png", 128)
    tamsel.aspect("photo.jpg", "wide.jpg", 320, "16:9")
    tamsel.smart("photo.jpg", "detail.png", 200, 120)
    tamsel.batch("photos", "thumbs", 256)

Each function returns None on success and raises tamsel.Error with the
library's message on failure. Paths are str, bytes or os.PathLike.

From bytes to bytes (an upload, a blob from a database), in "png", "jpg" or
"bmp":

    thumb = tamsel.square_bytes(data, 128, "jpg")
    wide = tamsel.aspect_bytes(data, 320, "16:9")
    detail = tamsel.smart_bytes(data, 200, 120)

Many calls over all cores, one worker process each:

    thumbs = tamsel.map(tamsel.square_bytes, [(data, 128) for data in uploads])

The library is found from the path given to load() or Library(), else the
TAMSEL_LIBRARY environment variable, else the system's search for
"libtamsel". The library keeps one error message for the whole process, so
every call and the read of its message happen under one process-wide lock:
threads may call freely, one at a time inside the library. For work in
parallel, run one process per worker: map() does that.
"""
import concurrent.futures
import ctypes
import ctypes.util
import operator
import os
import shutil
import tempfile
import threading

# map() is left out: a star import would hide the built-in of that name.
__all__ = ["Error", "LibraryNotFoundError", "Library", "load", "square", "aspect", "smart", "batch",
           "square_bytes", "aspect_bytes", "smart_bytes", "RATIOS", "FORMATS"]
__version__ = "1.0.0"

# Names of the ratios that aspect() accepts besides their index.
RATIOS = ("1:1", "4:3", "16:9", "3:2")

# The formats the *_bytes functions return, by name; "jpeg" is "jpg".
FORMATS = ("png", "jpg", "bmp")
_SUFFIXES = {"png": ".png", "jpg": ".jpg", "jpeg": ".jpg", "bmp": ".bmp"}

# What a message calls the source of a *_bytes call, instead of the
# private path it was read from.
_BYTES_SOURCE = "<bytes>"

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


def _suffix(format):
    if not isinstance(format, str) or format.lower() not in _SUFFIXES:
        raise ValueError(f"format {format!r} is none of {', '.join(FORMATS)}")
    return _SUFFIXES[format.lower()]


def _source_view(data):
    if isinstance(data, str):
        raise TypeError("data must be the picture's bytes, not str (square() and the others take "
                        "a path)")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"data must be bytes-like, not {type(data).__name__}") from None
    return view if view.c_contiguous and view.format == "B" else memoryview(view.tobytes())


def _write_all(fd, view):
    while len(view) > 0:
        view = view[os.write(fd, view):]


class _Scratch:
    """A place for one call's files that no one else can see or change: the
    source in an unnamed memory file (read by the library through
    /proc/self/fd), and the thumbnail, which the library must write under a
    name whose extension chooses the format, in a directory of mode 0700
    made under an unpredictable name. Without memfd_create or /proc the
    source goes into that directory too. Everything goes when it closes."""

    def __init__(self, view):
        self.directory = tempfile.mkdtemp(prefix="tamsel-")
        self.memory_fd = -1
        try:
            self.source = self._unnamed(view) or self._named(view)
        except BaseException:
            self.close()
            raise

    def _unnamed(self, view):
        try:
            self.memory_fd = os.memfd_create("tamsel-source", os.MFD_CLOEXEC)
        except (AttributeError, OSError):
            return None
        path = f"/proc/self/fd/{self.memory_fd}"
        if not os.path.exists(path):
            return None
        _write_all(self.memory_fd, view)
        return path

    def _named(self, view):
        path = os.path.join(self.directory, "source")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
        try:
            _write_all(fd, view)
        finally:
            os.close(fd)
        return path

    def close(self):
        if self.memory_fd >= 0:
            os.close(self.memory_fd)
            self.memory_fd = -1
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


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

    def _bytes_call(self, function, data, format, *arguments):
        suffix = _suffix(format)
        view = _source_view(data)
        with _Scratch(view) as scratch:
            thumbnail = os.path.join(scratch.directory, "thumbnail" + suffix)
            try:
                self._call(function, os.fsencode(scratch.source), os.fsencode(thumbnail), *arguments)
            except Error as error:
                raise Error(error.message.replace(f"'{scratch.source}'", f"'{_BYTES_SOURCE}'")) from None
            with open(thumbnail, "rb") as f:
                return f.read()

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

    def square_bytes(self, data, size, format="png"):
        """square() from the picture's bytes (bytes, bytearray, memoryview) to
        the thumbnail's bytes in format ("png", "jpg" or "bmp")."""
        return self._bytes_call(self._lib.tamsel_square, data, format, _int(size, "size"))

    def aspect_bytes(self, data, size, ratio, format="png"):
        """aspect() from the picture's bytes to the thumbnail's bytes."""
        return self._bytes_call(self._lib.tamsel_aspect, data, format, _int(size, "size"),
                                _ratio(ratio))

    def smart_bytes(self, data, width, height, format="png"):
        """smart() from the picture's bytes to the thumbnail's bytes."""
        return self._bytes_call(self._lib.tamsel_smart, data, format, _int(width, "width"),
                                _int(height, "height"))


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


def square_bytes(data, size, format="png"):
    """A size x size thumbnail of the largest centred square of the picture
    in data (bytes-like), as bytes in format ("png", "jpg" or "bmp"). The
    source and the thumbnail pass through files no other user can see:
    an unnamed memory file and a private directory, both gone on return. A
    message names the source '<bytes>'."""
    return _library().square_bytes(data, size, format)


def aspect_bytes(data, size, ratio, format="png"):
    """aspect() from the picture's bytes to the thumbnail's bytes (see
    square_bytes)."""
    return _library().aspect_bytes(data, size, ratio, format)


def smart_bytes(data, width, height, format="png"):
    """smart() from the picture's bytes to the thumbnail's bytes (see
    square_bytes)."""
    return _library().smart_bytes(data, width, height, format)


def _usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _start_worker(path):
    """In each worker: locks of its own (a forked worker may have copied one
    held by another thread of the parent), and the parent's library."""
    global _call_lock, _default_lock, _default
    _call_lock = threading.Lock()
    _default_lock = threading.Lock()
    _default = None
    if path is not None:
        load(path)


def map(function, arguments, workers=None, errors="raise"):
    """Calls function(*args) for every tuple args of arguments, spread over
    worker processes, and returns the results in the order of arguments.

    function is one of the module's functions (square, square_bytes, ...)
    or any other function a worker can import (not a lambda). workers is the
    number of processes, by default one per CPU this process may run on; each
    loads the library the module's functions use here (the one given to
    load(), else found as usual). With errors="raise" the first failed call,
    in the order of arguments, raises its tamsel.Error and the calls not yet
    started are dropped; with errors="return" its Error takes its place among
    the results. The library keeps one error message per process, so
    processes, not threads, are how calls run side by side; on platforms
    that start workers afresh (spawn, forkserver) the calling script needs
    the usual `if __name__ == "__main__":` guard."""
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    jobs = [tuple(job) for job in arguments]
    count = _usable_cpus() if workers is None else _int(workers, "workers")
    if count < 1:
        raise ValueError(f"workers must be at least 1, not {count}")
    if not jobs:
        return []
    with _default_lock:
        path = _default.path if _default is not None else None
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(count, len(jobs)),
                                                initializer=_start_worker,
                                                initargs=(path,)) as pool:
        futures = [pool.submit(function, *job) for job in jobs]
        try:
            for future in futures:
                try:
                    results.append(future.result())
                except Error as error:
                    if errors == "raise":
                        raise
                    results.append(error)
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    return results
