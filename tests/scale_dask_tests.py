"""tamsel.cluster on a real Dask cluster on this machine: a scheduler and two
workers, each its own process on loopback, started and stopped by the test.
The thumbnails of a tree of a few hundred pictures must be the tool's own,
byte for byte, also when a worker is killed in the middle of the run."""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import scale_support
from scale_support import Daemons, files_under, local_run, make_tree, read, wait_for

PYTHON_DIR = os.path.join(scale_support.HERE, "..", "python")
MISSING = scale_support.missing_commands("dask")
if importlib.util.find_spec("distributed") is None:
    MISSING.append(f"the distributed module for {sys.executable}")
PICTURES = 300
# Bounds of each wait, generous for a sanitized build on two loaded cores;
# no check depends on how fast anything is.
START_SECONDS = 60
RUN_SECONDS = 100


def cluster_environment():
    """Workers import the binding from the source tree; TAMSEL_LIBRARY (set
    by CTest) names the library they load."""
    path = os.path.abspath(PYTHON_DIR)
    existing = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=path + (":" + existing if existing else ""))


def report(err):
    """The lines of the tool's form in standard error, without what Dask
    logs on its own (rescheduled tasks, time-outs while it shuts down)."""
    return "".join(line for line in err.splitlines(keepends=True)
                   if line.startswith(("tamsel: ", "converted ")))


def libraries_loaded():
    """Runs on a worker: how many libraries its tasks loaded."""
    import tamsel.cluster

    return len(tamsel.cluster._libraries)


class Cluster:
    """dask scheduler and workers, stopped with the test."""

    def __init__(self, test, workers):
        self.dir = tempfile.mkdtemp(prefix="tamsel-dask-")
        test.addCleanup(lambda: __import__("shutil").rmtree(self.dir, ignore_errors=True))
        self.daemons = Daemons(test, self.dir)
        self.scheduler_file = os.path.join(self.dir, "scheduler.json")
        environment = cluster_environment()
        # --idle-timeout and --death-timeout bound their lives should the
        # test itself be killed before it could stop them.
        self.daemons.start("scheduler", ["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                         "--no-dashboard", "--idle-timeout", "120",
                                         "--scheduler-file", self.scheduler_file],
                           env=environment, cwd=self.dir)
        wait_for(lambda: os.path.exists(self.scheduler_file) and os.path.getsize(self.scheduler_file),
                 START_SECONDS, "the scheduler")
        for index in range(workers):
            name = f"worker-{index}"
            self.daemons.start(name, ["dask", "worker", "--scheduler-file", self.scheduler_file,
                                      "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                                      "--no-dashboard", "--name", name, "--death-timeout", "60",
                                      "--local-directory", os.path.join(self.dir, name)],
                               env=environment, cwd=self.dir)
        from distributed import Client

        self.client = Client(scheduler_file=self.scheduler_file, timeout=START_SECONDS)
        test.addCleanup(self.client.close)
        self.client.wait_for_workers(workers, timeout=START_SECONDS)

    def address(self):
        with open(self.scheduler_file) as f:
            return json.load(f)["address"]

    def run(self, *arguments, wait=True):
        """python3 -m tamsel.cluster with arguments, against this cluster."""
        command = [sys.executable, "-m", "tamsel.cluster", "--scheduler-file", self.scheduler_file,
                   *arguments]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=cluster_environment())
        if not wait:
            return process
        out, err = process.communicate(timeout=RUN_SECONDS)
        return process.returncode, out, err


@unittest.skipIf(MISSING, f"missing {', '.join(MISSING)} (scripts/setup installs python3-distributed)")
class DaskClusterTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, *names):
        return os.path.join(self.dir.name, *names)

    def assert_same_as_local(self, names, thumbs, *operation):
        local = self.path("local-" + os.path.basename(thumbs))
        local_run(self.path("photos"), names, local, *(operation or ("square", "64")))
        self.assertEqual(files_under(thumbs), files_under(local))
        for name in files_under(local):
            self.assertEqual(read(os.path.join(thumbs, name)), read(os.path.join(local, name)), name)

    def test_a_tree_gives_the_tools_thumbnails_and_failures_are_counted(self):
        names = make_tree(self.path("photos"), PICTURES)
        cluster = Cluster(self, 2)
        status, _, err = cluster.run("--files-per-task", "16", self.path("photos"),
                                     self.path("thumbs"), "square", "64")
        self.assertEqual((status, report(err)), (0, f"converted {PICTURES}, failed 0, skipped 0\n"))
        self.assert_same_as_local(names, self.path("thumbs"))
        # Both workers took tasks: each loaded the library.
        self.assertEqual(sorted(cluster.client.run(libraries_loaded).values()), [1, 1])

        # A broken file fails with the library's message naming it; a second
        # source of the same thumbnail is skipped; the rest is converted.
        broken = self.path("photos", "year 2020", "broken.jpg")
        with open(broken, "wb") as f:
            f.write(b"not a picture")
        with open(self.path("photos", "year 2021", "month-01", "photo 0001.jpg"), "wb") as f:
            f.write(read(self.path("photos", "year 2021", "month-01", "photo 0001.png")))
        status, _, err = cluster.run("-q", self.path("photos"), self.path("again"), "square", "64")
        self.assertEqual(status, 1)
        self.assertEqual(report(err), f"tamsel: cannot decode '{broken}': unknown image type\n"
                              f"converted {PICTURES}, failed 1, skipped 1\n")

        # A source tree that is not there: status 1, no destination made.
        status, _, err = cluster.run(self.path("nowhere"), self.path("never"), "square", "64")
        self.assertEqual((status, report(err)),
                         (1, f"tamsel: {self.path('nowhere')}: No such file or directory\n"))
        self.assertFalse(os.path.exists(self.path("never")))

        # A wrong command line: status 2, nothing converted.
        status, _, err = cluster.run(self.path("photos"), self.path("never"), "square")
        self.assertEqual(status, 2, err)
        self.assertFalse(os.path.exists(self.path("never")))

    def test_links_in_either_tree_are_not_followed(self):
        names = make_tree(self.path("photos"), 20)
        make_tree(self.path("elsewhere"), 3)
        os.symlink(self.path("elsewhere"), self.path("photos", "linked"))
        # A link planted where the mirror of a directory goes.
        os.makedirs(self.path("thumbs"))
        os.mkdir(self.path("outside"))
        os.symlink(self.path("outside"), self.path("thumbs", "year 2021"))
        cluster = Cluster(self, 1)
        status, _, err = cluster.run(self.path("photos"), self.path("thumbs"), "square", "64")
        diverted = [n for n in names if n.startswith("year 2021" + os.sep)]
        self.assertEqual(status, 1)
        self.assertEqual(report(err).splitlines()[-1],
                         f"converted {len(names) - len(diverted)}, failed {len(diverted)}, skipped 0")
        self.assertIn("tamsel: cannot open directory "
                      f"'{self.path('thumbs', 'year 2021', 'month-00', '')}': Not a directory\n",
                      report(err))
        self.assertEqual(files_under(self.path("outside")), [])
        self.assertFalse(os.path.exists(self.path("thumbs", "linked")))

        # The other operations, their sizes as the tool's command line has them.
        for operation in (("aspect", "72", "16:9"), ("aspect", "40", "3"), ("smart", "48x30")):
            with self.subTest(operation=operation):
                thumbs = self.path("-".join(operation))
                status, _, err = cluster.run(self.path("photos"), thumbs, *operation)
                self.assertEqual((status, report(err)),
                                 (0, f"converted {len(names)}, failed 0, skipped 0\n"))
                self.assert_same_as_local(names, thumbs, *operation)

    def test_a_worker_killed_mid_run_loses_no_file(self):
        names = make_tree(self.path("photos"), PICTURES, 480, 360)
        cluster = Cluster(self, 2)
        run = cluster.run("--files-per-task", "4", self.path("photos"), self.path("thumbs"),
                          "square", "64", wait=False)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        workers = {info["name"]: address
                   for address, info in cluster.client.scheduler_info()["workers"].items()}

        # Once a part of the tree is done, kill a worker that holds tasks.
        victim = None
        deadline = time.monotonic() + RUN_SECONDS
        while victim is None and run.poll() is None and time.monotonic() < deadline:
            if len(files_under(self.path("thumbs"))) >= PICTURES // 5:
                processing = cluster.client.processing()
                victim = next((name for name, address in workers.items()
                               if processing.get(address)), None)
            if victim is None:
                time.sleep(0.01)
        self.assertIsNotNone(victim, "the run ended before a worker holding tasks was seen")
        cluster.daemons.kill(victim)
        killed_at = len(files_under(self.path("thumbs")))

        _, err = run.communicate(timeout=RUN_SECONDS)
        # Dask may log what it rescheduled; no file failed.
        self.assertEqual((run.returncode, report(err)),
                         (0, f"converted {PICTURES}, failed 0, skipped 0\n"), err)
        self.assertLess(killed_at, PICTURES, "the worker was killed after the last thumbnail")
        # The scheduler saw the connection close and dropped the worker.
        wait_for(lambda: len(cluster.client.scheduler_info()["workers"]) == 1, START_SECONDS,
                 "the scheduler to drop the killed worker")
        # Exactly the mirror of the tree, no temporary or partial file left.
        self.assert_same_as_local(names, self.path("thumbs"))


if __name__ == "__main__":
    scale_support.main()
