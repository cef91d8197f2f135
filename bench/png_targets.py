#!/usr/bin/env python3
"""The PNG targets side by side in one run: square 128 and 16:9 320 of the
bench's PNG photos by this tamsel, by an earlier tamsel (a build of another
checkout, optional) and by vipsthumbnail, all on one core, interleaved.
Prints a Markdown table: median wall time, the others as multiples of this
tamsel, the spread (slowest / fastest run) and the peak RSS.

usage: png_targets.py --tamsel BIN [--before BIN] [--runs N] [--work DIR]
"""
import argparse
import os
import statistics

import compare

PHOTOS = [p for p in compare.PHOTOS if p[0].startswith("png")]
JOBS = [("square 128", "square", 128, 128, "png"), ("16:9 320", "aspect", 320, 180, "png")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tamsel", required=True)
    parser.add_argument("--before")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--work", default="/tmp/tamsel-png-targets")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rss_file = os.path.join(args.work, "time-v.txt")
    env = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1")
    tools = {"tamsel": args.tamsel}
    if args.before:
        tools["before"] = args.before
    print(f"{compare.cpu_model()}, load average {os.getloadavg()[0]:.1f} at the start; "
          f"{args.runs} interleaved runs, one core (taskset), medians.\n")
    print("| photo, job | tamsel ms | spread | RSS MiB | before | RSS | vipsthumbnail | spread | RSS |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, path, _ in PHOTOS:
        for job in JOBS:
            cmd = {}
            for tool, binary in tools.items():
                cmd[tool] = ["taskset", "-c", "2"] + compare.commands(
                    "tamsel", binary, path, os.path.join(args.work, f"{tool}.png"), job)
            cmd["vips"] = ["taskset", "-c", "2"] + compare.commands(
                "vips", None, path, os.path.join(args.work, "vips.png"), job)
            samples = {t: [] for t in cmd}
            for t in cmd:
                compare.run_once(cmd[t], env, rss_file)  # warm the page cache
            for run in range(args.runs):
                order = list(cmd)[run % len(cmd):] + list(cmd)[:run % len(cmd)]
                for t in order:
                    samples[t].append(compare.run_once(cmd[t], env, rss_file))
            med = {t: statistics.median(s[0] for s in samples[t]) for t in cmd}
            spread = {t: max(s[0] for s in samples[t]) / min(s[0] for s in samples[t]) for t in cmd}
            rss = {t: max(s[1] for s in samples[t]) for t in cmd}
            before = (f"{med['before'] / med['tamsel']:.2f}x ({med['before']:.0f}) | {rss['before']:.0f}"
                      if "before" in cmd else " | ")
            print(f"| {name} {job[0]} | {med['tamsel']:.0f} | {spread['tamsel']:.2f} | "
                  f"{rss['tamsel']:.0f} | {before} | {med['vips'] / med['tamsel']:.2f}x "
                  f"({med['vips']:.0f}) | {spread['vips']:.2f} | {rss['vips']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
