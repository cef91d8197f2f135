#!/usr/bin/env python3
"""Python throughput: images per second for the photos of batch.py, read
into memory and made into 256 x 256 centred square PNGs with
tamsel.square_bytes, one call after another in one process, from several
threads of one process, and with tamsel.map over worker processes (one per
CPU this process may run on). Prints a Markdown table.

usage: TAMSEL_LIBRARY=build-bench/libtamsel.so PYTHONPATH=python python3 bench/python_map.py [RUNS]

The ways take turns, one untimed round first; the table gives the median
wall time of RUNS (default 3). Every way must return the same bytes.
"""
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from batch import load_average, photos, print_rates  # noqa: E402

import tamsel  # noqa: E402


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sources = photos()
    if not sources:
        sys.exit("no photos: install plasma-workspace-wallpapers and mate-backgrounds")
    pictures = []
    for path in sources:
        with open(path, "rb") as f:
            pictures.append(f.read())
    jobs = [(data, 256) for data in pictures]
    cpus = len(os.sched_getaffinity(0))
    threads = 8

    def one_process():
        return [tamsel.square_bytes(*job) for job in jobs]

    def in_threads():
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            return list(pool.map(lambda job: tamsel.square_bytes(*job), jobs))

    def in_processes():
        return tamsel.map(tamsel.square_bytes, jobs)

    ways = [("square_bytes in a loop, 1 process", one_process),
            (f"square_bytes from {threads} threads, 1 process", in_threads),
            (f"tamsel.map(square_bytes), {cpus} processes", in_processes)]
    times = {label: [] for label, _ in ways}
    expected = None
    for run in range(runs + 1):
        for offset in range(len(ways)):
            label, way = ways[(run + offset) % len(ways)]
            started = time.monotonic()
            made = way()
            elapsed = time.monotonic() - started
            if expected is None:
                expected = made
            elif made != expected:
                sys.exit(f"{label}: other bytes than the first way's")
            if run > 0:
                times[label].append(elapsed)
    print(f"{len(sources)} photos in memory, 256 x 256 centred square PNG each; median of {runs} "
          f"runs; {cpus} CPUs, load average {load_average()} at the end.\n")
    print_rates("way", [label for label, _ in ways], times, len(sources), "one process")


if __name__ == "__main__":
    main()
