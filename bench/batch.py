#!/usr/bin/env python3
"""Batch throughput: images per second for a directory of wallpaper photos,
tamsel's batch on one core and on every core beside vipsthumbnail with its
default threads and with one thread. Prints a Markdown table.

usage: batch.py TAMSEL [RUNS]

Photos: every JPEG and PNG of the Debian packages plasma-workspace-wallpapers
and mate-backgrounds, linked into one directory under unique names. Each
tool makes a 256 x 256 centred square PNG of every photo into a fresh empty
directory; the runs of the tools take turns, one untimed run each first warms
the page cache, and the table gives the median wall time of RUNS (default 3).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PHOTO_ROOTS = ["/usr/share/wallpapers", "/usr/share/backgrounds/mate"]


def photos():
    """Each photo once: the packages also link some files under other names."""
    found = set()
    for root in PHOTO_ROOTS:
        for directory, _, names in os.walk(root):
            for name in names:
                path = os.path.join(directory, name)
                if name.lower().endswith((".jpg", ".jpeg", ".png")) and not os.path.islink(path):
                    found.add(os.path.realpath(path))
    return sorted(found)


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def print_rates(first_column, labels, times, images, against):
    """The Markdown table of median times and rates, each against labels[0]
    (named against in the last column's heading)."""
    print(f"| {first_column} | seconds | images/s | vs {against} |")
    print("|---|---:|---:|---:|")
    base = statistics.median(times[labels[0]])
    for label in labels:
        median = statistics.median(times[label])
        print(f"| {label} | {median:.2f} | {images / median:.1f} | {base / median:.2f}x |")


def main():
    tamsel = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    sources = photos()
    if not sources:
        sys.exit("no photos: install plasma-workspace-wallpapers and mate-backgrounds")
    work = tempfile.mkdtemp(prefix="tamsel-batch-bench-")
    try:
        indir = os.path.join(work, "in")
        os.mkdir(indir)
        linked = []
        for index, source in enumerate(sources):
            name = f"{index:03}-" + source.strip("/").replace("/", "_")
            os.symlink(source, os.path.join(indir, name))
            linked.append(os.path.join(indir, name))
        cores = os.cpu_count()
        tools = [
            ("tamsel batch, 1 process", {}, lambda out: [tamsel, "-q", "batch", indir, out, "256"]),
            (f"tamsel batch -j 0 ({cores} processes)", {},
             lambda out: [tamsel, "-q", "-j", "0", "batch", indir, out, "256"]),
            ("vipsthumbnail, default threads", {},
             lambda out: ["vipsthumbnail", "-s", "256x256", "-m", "centre", "-o",
                          os.path.join(out, "%s.png"), *linked]),
            ("vipsthumbnail, VIPS_CONCURRENCY=1", {"VIPS_CONCURRENCY": "1"},
             lambda out: ["vipsthumbnail", "-s", "256x256", "-m", "centre", "-o",
                          os.path.join(out, "%s.png"), *linked]),
        ]
        times = {label: [] for label, _, _ in tools}
        for run in range(runs + 1):
            for offset in range(len(tools)):
                label, env, command = tools[(run + offset) % len(tools)]
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                started = time.monotonic()
                result = subprocess.run(command(out), env=dict(os.environ, **env),
                                        capture_output=True, check=False)
                elapsed = time.monotonic() - started
                made = len(os.listdir(out))
                if made != len(sources):
                    sys.exit(f"{label}: {made} of {len(sources)} thumbnails; "
                             f"{result.stderr.decode(errors='replace')[:400]}")
                if run > 0:
                    times[label].append(elapsed)
        print(f"{len(sources)} photos, 256 x 256 centred square PNG each; median of {runs} runs; "
              f"{cores} cores, load average {load_average()} at the end.\n")
        print_rates("tool", [label for label, _, _ in tools], times, len(sources),
                    "tamsel on one core")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
