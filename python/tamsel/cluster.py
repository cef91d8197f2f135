"""Thumbnails of a whole tree of pictures on a Dask distributed cluster.

    from distributed import Client
    import tamsel.cluster

    client = Client("tcp://scheduler:8786")
    result = tamsel.cluster.thumbnails(client, "/shared/photos", "/shared/thumbs", "square", 256)
    print(result.converted, result.failed)

Every worker must see both trees under the same paths (a shared file
system) and have the binding and the library installed. Each task converts a
batch of files (files_per_task: up to 32), so the scheduler's cost per task
is spread over many pictures. The thumbnails go into a mirror of the source tree: a
source photos/2024/beach.jpg becomes thumbs/2024/beach.png (suffix gives the
extension, and so the format).

Selected are the regular files whose names end in .png, .jpg, .jpeg, .bmp
or .tga in any letter case and do not start with "."; links to files and
directories are not followed. Two sources that would write one thumbnail
(a.jpg and a.png side by side) are converted once: the first of the list
(sorted, unless the caller gives it), the other is reported as skipped.

A worker that dies takes its unfinished tasks with it; the scheduler runs
them again elsewhere. The library writes each thumbnail under a temporary
name and renames it into place, so a repeated task only replaces a complete
file by an identical one and a killed one leaves no partial file.

Each task opens the directories it reads and writes one level at a time
without following links, and hands the library paths relative to those
descriptors: a link planted in either tree while the run goes on cannot send
a thumbnail elsewhere. Workers should run one thread each (dask worker
--nthreads 1 --nworkers N), as the library keeps one error message per
process and the binding lets one thread at a time in.

Also a command: python3 -m tamsel.cluster --help.
"""
import argparse
import os
import stat
import sys
import threading

import tamsel

__all__ = ["Result", "thumbnails", "select", "OPERATIONS", "SUFFIXES"]

# What the batch selects; the tool's tree recipe with GNU parallel selects
# the same when given these names.
SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tga")
OPERATIONS = ("square", "aspect", "smart")


class Result:
    """What a run did: converted (how many thumbnails were written), failed
    and skipped (lists of (source path relative to the tree, message))."""

    def __init__(self, converted=0, failed=None, skipped=None):
        self.converted = converted
        self.failed = failed if failed is not None else []
        self.skipped = skipped if skipped is not None else []

    @property
    def ok(self):
        """True when every selected file was converted."""
        return not self.failed and not self.skipped

    def __repr__(self):
        return (f"Result(converted={self.converted}, failed={len(self.failed)}, "
                f"skipped={len(self.skipped)})")


def _walk(root):
    """(sources relative to root, sorted; [(directory, message)] for the
    directories that could not be listed)."""
    found, unlisted = [], []

    def refused(error):
        where = os.path.relpath(error.filename, root) if error.filename else "."
        unlisted.append((where, f"cannot list directory '{error.filename}': {error.strerror}"))

    for directory, directories, names, directory_fd in os.fwalk(root, onerror=refused):
        directories.sort()
        relative = os.path.relpath(directory, root)
        for name in names:
            if name.startswith(".") or not name.lower().endswith(SUFFIXES):
                continue
            try:
                mode = os.stat(name, dir_fd=directory_fd, follow_symlinks=False).st_mode
            except OSError:
                continue
            if stat.S_ISREG(mode):
                found.append(os.path.normpath(os.path.join(relative, name)))
    return sorted(found), sorted(unlisted)


def select(root):
    """The sources of a tree: paths relative to root, sorted."""
    return _walk(root)[0]


def _plan(sources, suffix):
    """(groups, skipped): groups maps a directory to [(source name,
    thumbnail name)], each thumbnail name given once."""
    groups, claimed, skipped = {}, {}, []
    for source in map(os.fsdecode, sources):
        if os.path.isabs(source) or ".." in source.split(os.sep):
            raise ValueError(f"source {source!r} is not a path inside the tree")
        directory, name = os.path.split(os.path.normpath(source))
        thumbnail = os.path.splitext(name)[0] + suffix
        key = (directory, thumbnail)
        if key in claimed:
            skipped.append((source, f"'{source}' would write the same thumbnail as "
                                    f"'{claimed[key]}'; skipped"))
            continue
        claimed[key] = source
        groups.setdefault(directory, []).append((name, thumbnail))
    return groups, skipped


def _tasks(groups, files_per_task):
    """Batches of at most files_per_task files: lists of (directory, pairs)."""
    batch, count = [], 0
    for directory in sorted(groups):
        pairs = groups[directory]
        while pairs:
            part, pairs = pairs[:files_per_task - count], pairs[files_per_task - count:]
            batch.append((directory, part))
            count += len(part)
            if count == files_per_task:
                yield batch
                batch, count = [], 0
    if batch:
        yield batch


_libraries = {}
_libraries_lock = threading.Lock()


def _library(path):
    """One loaded library per worker process and path."""
    with _libraries_lock:
        if path not in _libraries:
            _libraries[path] = tamsel.Library(path)
        return _libraries[path]


def _open_directory(root, relative, create):
    """A descriptor of root/relative, each level below root opened without
    following links (and made first when create is set)."""
    fd = os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in [] if relative in ("", ".") else relative.split(os.sep):
            if create:
                try:
                    os.mkdir(part, 0o755, dir_fd=fd)
                except FileExistsError:
                    pass
            next_fd = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                              dir_fd=fd)
            os.close(fd)
            fd = next_fd
    except BaseException:
        os.close(fd)
        raise
    return fd


def _convert(batch, source_root, destination_root, operation, arguments, library):
    """Runs on a worker: converts one batch; returns (converted, failed)."""
    converted, failed = 0, []
    try:
        call = getattr(_library(library), operation)
    except tamsel.LibraryNotFoundError as error:
        return 0, [(os.path.join(d, name), str(error)) for d, pairs in batch for name, _ in pairs]
    for directory, pairs in batch:
        shown_source = os.path.join(source_root, directory, "")
        shown_destination = os.path.join(destination_root, directory, "")
        fds = []
        try:
            fds.append(_open_directory(source_root, directory, create=False))
            fds.append(_open_directory(destination_root, directory, create=True))
        except OSError as error:
            where = shown_destination if len(fds) else shown_source
            message = f"cannot open directory '{where}': {error.strerror}"
            failed.extend((os.path.join(directory, name), message) for name, _ in pairs)
            for fd in fds:
                os.close(fd)
            continue
        try:
            source_prefix = f"/proc/self/fd/{fds[0]}/"
            destination_prefix = f"/proc/self/fd/{fds[1]}/"
            for name, thumbnail in pairs:
                try:
                    call(source_prefix + name, destination_prefix + thumbnail, *arguments)
                    converted += 1
                except tamsel.Error as error:
                    # Messages name the paths the caller knows.
                    message = error.message.replace(source_prefix, shown_source)
                    message = message.replace(destination_prefix, shown_destination)
                    failed.append((os.path.join(directory, name), message))
        finally:
            for fd in fds:
                os.close(fd)
    return converted, failed


def _check_arguments(operation, arguments):
    if operation not in OPERATIONS:
        raise ValueError(f"operation {operation!r} is none of {', '.join(OPERATIONS)}")
    wanted = {"square": 1, "aspect": 2, "smart": 2}[operation]
    if len(arguments) != wanted:
        raise TypeError(f"{operation} takes {wanted} argument(s) after the trees, "
                        f"not {len(arguments)}")


def _batch_size(files, client):
    """Up to 32 files a task, but at least four tasks for every worker
    thread, so that a small tree still spreads over the cluster."""
    threads = sum(worker.get("nthreads", 1) for worker in client.scheduler_info()["workers"].values())
    return max(1, min(32, -(-files // (4 * max(threads, 1)))))


def thumbnails(client, source_root, destination_root, operation, *arguments, sources=None,
               suffix=".png", files_per_task=None, library=None, progress=None):
    """Thumbnails of every source of source_root into a mirror of it under
    destination_root (made when missing), converted on client's cluster.

    operation and arguments are those of the binding: "square", size;
    "aspect", size, ratio; "smart", width, height. sources: paths relative to
    source_root (default: select(source_root)). files_per_task: the batch of
    each task (default: up to 32, fewer when the tree would otherwise give
    less than four tasks per worker thread). library: the path of the
    library on the workers (default: each worker's own search). progress,
    when given, is called with (tasks done, tasks in all) after each task.
    Returns a Result; a task the cluster could not finish counts its files
    as failed with the cluster's message, a directory that could not be
    listed counts as one failed entry."""
    _check_arguments(operation, arguments)
    if files_per_task is not None and files_per_task < 1:
        raise ValueError(f"files_per_task {files_per_task} is below 1")
    source_root = os.path.abspath(os.fspath(source_root))
    destination_root = os.path.abspath(os.fspath(destination_root))
    # As the tool's batch: no destination is made for a source that is not there.
    source_stat = os.stat(source_root)
    os.makedirs(destination_root, exist_ok=True)
    if os.path.samestat(source_stat, os.stat(destination_root)):
        raise ValueError(f"destination '{destination_root}' is the source directory")
    unlisted = []
    if sources is None:
        sources, unlisted = _walk(source_root)
    groups, skipped = _plan(sources, suffix)
    if files_per_task is None:
        files_per_task = _batch_size(sum(len(pairs) for pairs in groups.values()), client)
    batches = list(_tasks(groups, files_per_task))
    result = Result(failed=unlisted, skipped=skipped)
    if not batches:
        return result
    from distributed import as_completed

    futures = {client.submit(_convert, batch, source_root, destination_root, operation, arguments,
                             library, pure=False): batch for batch in batches}
    done = 0
    for future in as_completed(futures):
        # A task reported finished whose worker dies before its result is
        # fetched runs again elsewhere: result() waits for that run.
        try:
            converted, failed = future.result()
        except Exception as error:  # its error, or cancelled as when the scheduler goes
            result.failed.extend((os.path.join(d, name), f"task lost: {error!r}")
                                 for d, pairs in futures[future] for name, _ in pairs)
        else:
            result.converted += converted
            result.failed.extend(failed)
        future.release()
        done += 1
        if progress is not None:
            progress(done, len(batches))
    result.failed.sort()
    return result


def _sizes(text):
    width, _, height = text.lower().partition("x")
    return int(width), int(height)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m tamsel.cluster",
        description="Thumbnails of a tree of pictures into a mirror of it, on a Dask cluster. "
                    "Exit status 0 when every file was converted, 1 otherwise, 2 for a wrong "
                    "command line.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="the scheduler's address, e.g. tcp://host:8786")
    where.add_argument("--scheduler-file", help="the file dask scheduler --scheduler-file wrote")
    parser.add_argument("--files-per-task", type=int, metavar="N",
                        help="files in each task (default: up to 32, at least 4 tasks a worker)")
    parser.add_argument("--library", help="path of libtamsel on the workers")
    parser.add_argument("--suffix", default=".png", help="the thumbnails' extension (.png)")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only failures")
    parser.add_argument("source")
    parser.add_argument("destination")
    parser.add_argument("operation", choices=OPERATIONS)
    parser.add_argument("arguments", nargs="+",
                        help="square: SIZE; aspect: SIZE RATIO; smart: WIDTHxHEIGHT")
    options = parser.parse_args(argv)
    try:
        if options.operation == "square" and len(options.arguments) == 1:
            arguments = (int(options.arguments[0]),)
        elif options.operation == "aspect" and len(options.arguments) == 2:
            ratio = options.arguments[1]
            arguments = (int(options.arguments[0]), int(ratio) if ratio.isdigit() else ratio)
        elif options.operation == "smart" and len(options.arguments) == 1:
            arguments = _sizes(options.arguments[0])
        else:
            raise ValueError("wrong number of sizes")
    except ValueError as error:
        parser.error(f"{options.operation} {' '.join(options.arguments)}: {error}")
    if options.files_per_task is not None and options.files_per_task < 1:
        parser.error("--files-per-task must be at least 1")
    from distributed import Client

    with Client(options.scheduler or None, scheduler_file=options.scheduler_file,
                timeout=60) as client:
        try:
            result = thumbnails(client, options.source, options.destination, options.operation,
                                *arguments, suffix=options.suffix,
                                files_per_task=options.files_per_task, library=options.library)
        except OSError as error:
            print(f"tamsel: {error.filename}: {error.strerror}", file=sys.stderr)
            return 1
        except ValueError as error:
            print(f"tamsel: {error}", file=sys.stderr)
            return 1
    for _, message in result.failed:
        print(f"tamsel: {message}", file=sys.stderr)
    if not options.quiet:
        for _, message in result.skipped:
            print(f"tamsel: {message}", file=sys.stderr)
    print(f"converted {result.converted}, failed {len(result.failed)}, "
          f"skipped {len(result.skipped)}", file=sys.stderr)
    return 0 if result.ok else 1


if __name__ == "__main__":
    # Run as the module of its package, so that the workers import the task
    # function by name rather than receive a copy of this script.
    from tamsel import cluster

    sys.exit(cluster.main())
