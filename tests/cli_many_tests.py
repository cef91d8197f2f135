"""Many files in one call: lists with an output pattern, directories, worker
processes (-j), counts and exit status, repeated destinations, -q and
--no-clobber, progress on a terminal."""
import os
import re
import shutil
import subprocess
import time

from cli_support import CLI, TempDirTest, image_size, read, run, run_on_terminal, write_png


def tree_of_files(directory):
    """{relative path: bytes} of every file below directory."""
    found = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, directory)] = read(path)
    return found


class ListTest(TempDirTest):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("a"))
        os.mkdir(self.path("b"))
        self.files = []
        for index in range(6):
            name = self.path("a" if index % 2 else "b", f"p{index}.png")
            write_png(name, 20 + index, 12)
            self.files.append(name)

    def test_pattern_conventions(self):
        os.mkdir(self.path("a", "thumbs"))
        os.mkdir(self.path("out"))
        cases = [
            # Relative patterns are taken from each file's own directory.
            ("tn_%s.jpg", lambda f: os.path.join(os.path.dirname(f), "tn_" + stem(f) + ".jpg"), "jpeg"),
            (self.path("out") + "/", lambda f: self.path("out", stem(f) + ".png"), "png"),
            (self.path("out", "%s-small.bmp"), lambda f: self.path("out", stem(f) + "-small.bmp"), "bmp"),
        ]
        sources = [f for f in self.files if "/b/" not in f]
        for pattern, where, kind in cases:
            with self.subTest(pattern=pattern):
                result = run("square", "-o", pattern, "8", *sources)
                self.assertEqual((result.returncode, result.stderr),
                                 (0, f"converted {len(sources)}, failed 0, skipped 0\n"))
                for source in sources:
                    self.assertEqual(image_size(where(source)), (kind, 8, 8))

    def test_every_operation_takes_a_list(self):
        cases = [(["square", "9"], (9, 9)), (["aspect", "16", "16:9"], (16, 9)),
                 (["smart", "5x7"], (5, 7))]
        for command, size in cases:
            with self.subTest(command=command):
                out = self.path(command[0] + "-%s.png")
                result = run(command[0], "-o", out, *command[1:], *self.files[:2])
                self.assertEqual(result.returncode, 0, result.stderr)
                for source in self.files[:2]:
                    self.assertEqual(image_size(out.replace("%s", stem(source))), ("png",) + size)

    def test_a_failure_is_reported_counted_and_sets_the_exit_status(self):
        broken = self.path("a", "broken.png")
        with open(broken, "w") as f:
            f.write("not a picture")
        result = run("square", "-o", self.path("%s.png"), "8", self.files[0], broken, self.files[1])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"tamsel: cannot decode '{broken}': unknown image type\n"
                         "converted 2, failed 1, skipped 0\n")

    def test_two_sources_for_one_destination_are_warned_about(self):
        twin = self.path("a", "p0.png")  # p0 of b/ has the same stem
        write_png(twin, 9, 9)
        result = run("square", "-o", self.path("%s.png"), "8", self.files[0], twin)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         f"tamsel: warning: '{twin}' and '{self.files[0]}' would both write "
                         f"'{self.path('p0.png')}'; '{twin}' is skipped\n"
                         "converted 1, failed 0, skipped 1\n")

    def test_a_source_is_never_its_own_destination(self):
        before = read(self.files[0])
        result = run("square", "-o", "%s.png", "8", self.files[0])
        self.assertEqual(result.returncode, 1)
        self.assertIn("it is its own destination", result.stderr)
        self.assertEqual(read(self.files[0]), before)

    def test_workers_make_the_same_files(self):
        made = {}
        for jobs in ("1", "3", "0"):
            out = self.path("out" + jobs)
            os.mkdir(out)
            result = run("-j", jobs, "square", "-o", out + "/", "8", *self.files)
            self.assertEqual((result.returncode, result.stderr), (0, "converted 6, failed 0, skipped 0\n"))
            made[jobs] = tree_of_files(out)
        self.assertEqual(len(made["1"]), 6)
        self.assertEqual(made["1"], made["3"])
        self.assertEqual(made["1"], made["0"])

    def test_progress_of_a_list_on_a_terminal(self):
        os.mkdir(self.path("out"))
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                status, shown, _ = run_on_terminal(["-j", jobs, "square", "-o", self.path("out") + "/",
                                                    "8", *self.files])
                self.assertEqual(status, 0)
                self.assertEqual(len(re.findall(r"\r\x1b\[K\[[0-5]/6\] [^\r]*/p\d\.png", shown)), 6,
                                 repr(shown))
                self.assertTrue(shown.endswith("\r\x1b[Kconverted 6, failed 0, skipped 0\n"), repr(shown))

    def test_quiet_keeps_only_failures(self):
        twin = self.path("a", "p0.png")
        write_png(twin, 9, 9)
        missing = self.path("missing.png")
        result = run("-q", "square", "-o", self.path("%s.png"), "8", self.files[0], twin, missing)
        self.assertEqual((result.returncode, result.stderr),
                         (1, f"tamsel: cannot open '{missing}': no such file or directory\n"))

    def test_quiet_list_on_a_terminal_shows_only_failures(self):
        missing = self.path("missing.png")
        own = self.path("a", "own.png")  # its own destination: skipped without a word
        write_png(own, 9, 9)
        status, shown, _ = run_on_terminal(["-q", "-j", "2", "square", "-o", "%s.png", "8",
                                            self.files[1], missing, own])
        self.assertEqual((status, shown), (1, f"tamsel: cannot open '{missing}': no such file or directory\n"))

    def test_usage_errors(self):
        cases = [["square", "-o", "%s.png", "8"], ["square", "-o", "%s.gif", "8", "x.png"],
                 ["square", "-o", "%s", "8", "x.png"], ["square", "-o", "%s.png", "8", "-"],
                 ["-j", "-1", "batch", "in", "out", "8"], ["-j", "x", "batch", "in", "out", "8"],
                 ["-j", "2", "square", "in.png", "out.png", "8"], ["-o", "x/", "batch", "in", "out", "8"],
                 ["-q", "-v", "batch", "in", "out", "8"], ["square", "-o"],
                 ["--format", "png", "square", "-o", "-", "8", "x.png"]]
        for args in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir.name)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"^tamsel: .+\nusage: tamsel ")


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def children_of(pid):
    """How many processes have pid as their parent now."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            count += int(fields[1]) == pid
    return count


def workers_at_once(args, preexec_fn=None, prefix=()):
    """Runs the tool on files that all fail, with standard error a pipe that
    is full, so that each worker stops at its first message; counts the
    workers then, and lets them go. Returns (exit status, standard error,
    workers besides the tool itself)."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filled = 0
    try:
        while True:
            filled += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    # prefix, if any, ends by executing the tool in its own process.
    process = subprocess.Popen([*prefix, CLI, *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=write_end, preexec_fn=preexec_fn)
    os.close(write_end)
    # Settled: the same count for half a second.
    count, since = children_of(process.pid), time.monotonic()
    start = since
    while time.monotonic() - since < 0.5 and time.monotonic() - start < 20:
        now = children_of(process.pid)
        if now != count:
            count, since = now, time.monotonic()
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as pipe:
        errors = pipe.read()
    process.wait()
    return process.returncode, errors[filled:].decode(), count


class WorkerCountTest(TempDirTest):
    """-j 0 starts one worker per CPU the process may run on."""

    def setUp(self):
        super().setUp()
        self.files = []
        for index in range(8):
            self.files.append(self.path(f"broken{index}.png"))
            with open(self.files[-1], "w") as f:
                f.write("not a picture")
        self.args = ["-j", "0", "square", "-o", self.path("%s.out.png"), "8", *self.files]

    def check_run(self, run_result, workers):
        status, errors, count = run_result
        self.assertEqual(status, 1)
        self.assertEqual(sorted(errors.splitlines()),
                         sorted([f"tamsel: cannot decode '{f}': unknown image type" for f in self.files]
                                + ["converted 0, failed 8, skipped 0"]))
        # No more workers than files; a single worker is the tool itself.
        workers = min(workers, len(self.files))
        self.assertEqual(count, workers if workers > 1 else 0)

    def test_the_affinity_mask_bounds_the_workers(self):
        usable = sorted(os.sched_getaffinity(0))
        for cpus in ([usable[0]], usable[:2], usable[:3]):
            with self.subTest(cpus=cpus):
                self.check_run(workers_at_once(self.args, lambda: os.sched_setaffinity(0, cpus)),
                               len(cpus))

    def test_the_cgroup_quota_of_every_level_bounds_the_workers(self):
        """The tool in a cgroup of its own, with the hierarchy's files
        replaced (in a mount namespace of the run's own) by a tree whose
        cpu.max files set the quotas."""
        with open("/proc/self/mounts") as f:
            root = next((line.split()[1] for line in f if line.split()[2] == "cgroup2"), None)
        if root is None or os.getuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root, unshare and a cgroup v2 hierarchy")
        name = f"tamsel-test-{os.getpid()}"
        try:
            os.mkdir(os.path.join(root, name))
        except OSError as error:
            self.skipTest(f"cannot make a cgroup: {error}")
        self.addCleanup(os.rmdir, os.path.join(root, name))
        usable = len(os.sched_getaffinity(0))
        # (quota above, quota of the tool's own cgroup, workers)
        cases = [("100000 100000", "max 100000", 1), ("max 100000", "100000 100000", 1),
                 ("max 100000", "max 100000", usable), ("max", "max", usable)]
        if usable >= 3:
            cases += [("150000 100000", "max 100000", 2), ("250000 100000", "150000 200000", 1),
                      ("max 100000", "200001 100000", 3)]
        script = ('echo $$ > "$1/cgroup.procs" && mount --make-rprivate / && '
                  'mount --bind "$2" "$3" && shift 3 && exec "$@"')
        for above, own, workers in cases:
            with self.subTest(above=above, own=own):
                fake = self.path("fake")
                os.makedirs(os.path.join(fake, name), exist_ok=True)
                with open(os.path.join(fake, "cpu.max"), "w") as f:
                    f.write(above + "\n")
                with open(os.path.join(fake, name, "cpu.max"), "w") as f:
                    f.write(own + "\n")
                prefix = ["unshare", "-m", "sh", "-c", script, "sh", os.path.join(root, name), fake,
                          root]
                self.check_run(workers_at_once(self.args, prefix=prefix), workers)


class DirectoryTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.indir = self.path("in")
        os.mkdir(self.indir)
        for index in range(12):
            write_png(os.path.join(self.indir, f"p{index:02}.png"), 20 + index, 15)

    def test_workers_make_the_same_files_and_counts(self):
        with open(os.path.join(self.indir, "broken.png"), "w") as f:
            f.write("not a picture")
        made = {}
        for jobs in ("1", "4", "0"):
            out = self.path("out" + jobs)
            result = run("-j", jobs, "batch", self.indir, out, "8")
            self.assertEqual((result.returncode, result.stderr), (1, "converted 12, failed 1, skipped 0\n"))
            made[jobs] = tree_of_files(out)
        self.assertEqual(len(made["1"]), 12)
        self.assertEqual(made["1"], made["4"])
        self.assertEqual(made["1"], made["0"])

    def test_every_file_converted_exits_0(self):
        result = run("-j", "3", "batch", self.indir, self.path("out"), "8")
        self.assertEqual((result.returncode, result.stderr), (0, "converted 12, failed 0, skipped 0\n"))

    def test_progress_with_workers_on_a_terminal(self):
        status, shown, _ = run_on_terminal(["-j", "3", "batch", self.indir, self.path("out"), "8"])
        self.assertEqual(status, 0)
        self.assertEqual(len(re.findall(r"\r\x1b\[K\[\d+/12\] p\d\d\.png", shown)), 12, repr(shown))
        self.assertTrue(shown.endswith("\r\x1b[Kconverted 12, failed 0, skipped 0\n"), repr(shown))

    def test_sources_of_one_stem_make_one_file_with_a_warning(self):
        write_png(os.path.join(self.indir, "p00.jpg"), 5, 5)  # p00.png makes p00.png as well
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                out = self.path("out" + jobs)
                result = run("-j", jobs, "batch", self.indir, out, "8")
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 2, result.stderr)
                self.assertRegex(lines[0], r"^tamsel: warning: '.*/p00\.(png|jpg)' is skipped: another "
                                 r"file of the directory also makes '.*/p00\.png'$")
                self.assertEqual(lines[1], "converted 12, failed 0, skipped 1")
                self.assertEqual(len(os.listdir(out)), 12)

    def test_no_clobber_keeps_existing_thumbnails(self):
        out = self.path("out")
        os.mkdir(out)
        with open(os.path.join(out, "p03.png"), "wb") as f:
            f.write(b"earlier")
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                result = run("--no-clobber", "-j", jobs, "batch", self.indir, out, "8")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read(os.path.join(out, "p03.png")), b"earlier")
        # Everything kept: still a success, and nothing is rewritten.
        result = run("--no-clobber", "batch", self.indir, out, "8")
        self.assertEqual((result.returncode, result.stderr), (0, "converted 0, failed 0, skipped 12\n"))

    def test_a_missing_input_directory_creates_no_output_directory(self):
        out = self.path("new", "out")
        result = run("batch", self.path("missing"), out, "8")
        self.assertEqual((result.returncode, result.stderr),
                         (1, f"tamsel: batch: cannot open directory '{self.path('missing')}'\n"))
        self.assertFalse(os.path.exists(self.path("new")))

    def test_quiet_batch_prints_each_failure_and_nothing_else(self):
        for name in ("broken.png", "empty.jpg"):
            with open(os.path.join(self.indir, name), "w") as f:
                f.write("not a picture" if name == "broken.png" else "")
        write_png(os.path.join(self.indir, "p00.jpg"), 5, 5)  # a warning without -q
        expected = sorted([
            f"tamsel: broken.png: cannot decode '{self.indir}/broken.png': unknown image type",
            f"tamsel: empty.jpg: cannot decode '{self.indir}/empty.jpg': unknown image type"])
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs, terminal=False):
                result = run("-q", "-j", jobs, "batch", self.indir, self.path("out" + jobs), "8")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(sorted(result.stderr.splitlines()), expected)
            with self.subTest(jobs=jobs, terminal=True):
                status, shown, _ = run_on_terminal(["-q", "-j", jobs, "batch", self.indir,
                                                    self.path("tty" + jobs), "8"])
                self.assertEqual(status, 1)
                self.assertNotIn("\r", shown)  # no progress line
                self.assertEqual(sorted(shown.splitlines()), expected)

    def test_quiet_batch_prints_nothing_on_success(self):
        result = run("-q", "batch", self.indir, self.path("out"), "8")
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_a_newline_in_a_name_cannot_forge_a_line(self):
        forged = "x.png\nconverted 100, failed 0, skipped 0\n.png"
        with open(os.path.join(self.indir, forged), "w") as f:
            f.write("not a picture")
        result = run("-v", "batch", self.indir, self.path("out"), "8")
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertTrue(lines[0].startswith("tamsel: x.png?converted 100, failed 0, skipped 0?.png: "),
                        lines[0])
        self.assertEqual(lines[1], "converted 12, failed 1, skipped 0")


if __name__ == "__main__":
    import unittest
    unittest.main()
