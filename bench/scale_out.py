#!/usr/bin/python3
"""Scale-out throughput: images per second of tamsel.cluster on a Dask
cluster of this machine with one and with two workers, beside the tool's own
worker processes (-j 1, -j 2) on the same files. Prints Markdown tables.

usage: scale_out.py TAMSEL LIBRARY [RUNS]

Two trees: the wallpaper photos of batch.py (Debian's
plasma-workspace-wallpapers and mate-backgrounds), linked into a tree of
directories under unique names, and 600 small generated pictures (320 x 240
PNG) in the same layout, where the cost of each task shows. Every run makes
a 256 x 256 centred square PNG of each file into a fresh directory; the runs
take turns, one untimed round first, and the tables give the median of RUNS
(default 3). Dask's time runs from handing over the tree to the last result
(the cluster is up and its workers have loaded the library); the start of a
scheduler and its workers is timed apart. Workers run one thread each
(--nthreads 1 --no-nanny); files_per_task is the module's default.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import batch  # noqa: E402  (the photo list of the batch benchmark)
import tamsel.cluster  # noqa: E402
from scale_support import picture  # noqa: E402


def photo_tree(root):
    names = []
    for index, source in enumerate(batch.photos()):
        name = os.path.join(f"set-{index % 4}", f"{index:03}-{os.path.basename(source)}")
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        os.symlink(source, os.path.join(root, name))
        names.append(name)
    return names


def small_tree(root, count=600):
    names = []
    for index in range(count):
        name = os.path.join(f"set-{index % 4}", f"{index:04}.png")
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(picture(index, 320, 240))
        names.append(name)
    return names


def load_library(path):
    """Runs on a worker: loads the library as its tasks will."""
    tamsel.cluster._library(path)


class Cluster:
    def __init__(self, workers, library, work):
        from distributed import Client

        self.dir = tempfile.mkdtemp(dir=work)
        scheduler_file = os.path.join(self.dir, "scheduler.json")
        environment = dict(os.environ, TAMSEL_LIBRARY=library,
                           PYTHONPATH=os.path.join(HERE, "..", "python"))
        started = time.monotonic()
        self.processes = [subprocess.Popen(
            ["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", scheduler_file], env=environment, cwd=self.dir,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        while not (os.path.exists(scheduler_file) and os.path.getsize(scheduler_file)):
            if self.processes[0].poll() is not None:
                sys.exit("dask scheduler did not start")
            time.sleep(0.02)
        for index in range(workers):
            self.processes.append(subprocess.Popen(
                ["dask", "worker", "--scheduler-file", scheduler_file, "--host", "127.0.0.1",
                 "--nthreads", "1", "--no-nanny", "--no-dashboard",
                 "--local-directory", os.path.join(self.dir, f"w{index}")],
                env=environment, cwd=self.dir, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
        self.client = None
        try:
            self.client = Client(scheduler_file=scheduler_file, timeout=60)
            self.client.wait_for_workers(workers, timeout=60)
            self.start_seconds = time.monotonic() - started
            # Each worker loads the library before the timed runs.
            self.client.run(load_library, library)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.client is not None:
            self.client.close()
        for process in reversed(self.processes):
            process.terminate()
            process.wait(timeout=30)


def main():
    tool = os.path.abspath(sys.argv[1])
    library = os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="tamsel-scale-bench-")
    clusters = {}
    try:
        trees = {}
        for label, make in (("wallpaper photos", photo_tree), ("small pictures", small_tree)):
            root = os.path.join(work, label.replace(" ", "-"))
            names = make(root)
            if not names:
                sys.exit("no photos: install plasma-workspace-wallpapers and mate-backgrounds")
            trees[label] = (root, names)
        for workers in (1, 2):
            clusters[workers] = Cluster(workers, library, work)

        def local(jobs):
            def run(root, names, out):
                result = subprocess.run([tool, "-q", "-j", str(jobs), "square", "-o", out + "/", "256",
                                         *(os.path.join(root, n) for n in names)],
                                        capture_output=True, check=False)
                return result.returncode == 0
            return run

        def dask(workers):
            def run(root, names, out):
                # The photo tree links its files, which a walk of the tree
                # leaves out: the list is given.
                result = tamsel.cluster.thumbnails(clusters[workers].client, root, out, "square", 256,
                                                   sources=names, library=library)
                return result.ok and result.converted == len(names)
            return run

        ways = [("tool -j 1", local(1)), ("tool -j 2", local(2)),
                ("Dask, 1 worker", dask(1)), ("Dask, 2 workers", dask(2))]
        times = {(tree, label): [] for tree in trees for label, _ in ways}
        for run_index in range(runs + 1):
            for tree, (root, names) in trees.items():
                for offset in range(len(ways)):
                    label, way = ways[(run_index + offset) % len(ways)]
                    out = os.path.join(work, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    os.mkdir(out)
                    started = time.monotonic()
                    if not way(root, names, out):
                        sys.exit(f"{label} on {tree}: not every file converted")
                    if run_index > 0:
                        times[(tree, label)].append(time.monotonic() - started)
        print(f"256 x 256 centred square PNG of each file; median of {runs} runs; "
              f"{os.cpu_count()} cores, load average {batch.load_average()} at the end.\n")
        for tree, (_, names) in trees.items():
            print(f"{tree}, {len(names)} files:\n")
            batch.print_rates("run", [label for label, _ in ways],
                              {label: times[(tree, label)] for label, _ in ways}, len(names),
                              "tool -j 1")
            print()
        print("Start of a scheduler and its workers until all are connected: " +
              ", ".join(f"{w} worker{'s' if w > 1 else ''} {c.start_seconds:.1f} s"
                        for w, c in clusters.items()))
    finally:
        for cluster in clusters.values():
            cluster.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
