#!/usr/bin/env python3
"""The one operation's targets side by side in one run, on one core,
interleaved: a photo tagged with each EXIF orientation against the same photo
untagged and against vipsthumbnail; smart 200x120 (and sizes whose window
is searched) against vipsthumbnail's attention crop; `--format jpg` and standard output against a file
destination. Prints Markdown tables of median wall time, the others as
multiples of the row's reference, and peak RSS.

usage: pipeline_targets.py --tamsel BIN [--before BIN] [--runs N] [--work DIR] [--core C]
                           [--tables tagged,smart,destinations] [--smart-sizes WxH,...]
(--before: an earlier build of the tool, for the smart table)
"""
import argparse
import os
import re
import statistics
import struct
import subprocess
import time

JPEG = "/usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg"
PNG = "/usr/share/wallpapers/Patak/contents/images/5120x2880.png"


def tiff_with_orientation(value):
    # Big-endian TIFF: header, one directory of one SHORT entry, no next one.
    return b"MM\0*" + struct.pack(">I", 8) + struct.pack(">H", 1) + \
        struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + struct.pack(">I", 0)


def tagged_jpeg(src, dst, orientation):
    data = open(src, "rb").read()
    payload = b"Exif\0\0" + tiff_with_orientation(orientation)
    segment = b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload
    open(dst, "wb").write(data[:2] + segment + data[2:])


def run_once(cmd, env, rss_file, stdout_path):
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", rss_file] + cmd, env=env,
                              stdout=out, stderr=subprocess.PIPE, text=True)
        wall = (time.perf_counter() - start) * 1e3
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {proc.stderr.strip()}")
    with open(rss_file) as f:
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    return wall, rss / 1024


def measure(cmds, runs, env, work):
    """Median ms and peak MiB per command; the commands take turns."""
    rss_file = os.path.join(work, "time-v.txt")
    sink = os.path.join(work, "stdout.bin")
    samples = {k: [] for k in cmds}
    for k in cmds:
        run_once(cmds[k], env, rss_file, sink)  # warm the page cache
    keys = list(cmds)
    for run in range(runs):
        for k in keys[run % len(keys):] + keys[:run % len(keys)]:
            samples[k].append(run_once(cmds[k], env, rss_file, sink))
    return {k: (statistics.median(s[0] for s in v), max(s[1] for s in v))
            for k, v in samples.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tamsel", required=True)
    parser.add_argument("--before")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--work", default="/tmp/tamsel-pipeline-targets")
    parser.add_argument("--core", default="2")
    parser.add_argument("--tables", default="tagged,smart,destinations")
    parser.add_argument("--smart-sizes", default="200x120,100x100,64x64")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1")
    pin = ["taskset", "-c", args.core]
    print(f"load average {os.getloadavg()[0]:.1f} at the start; {args.runs} interleaved runs, "
          f"core {args.core}, medians; RSS the largest of the runs.\n")

    tables = args.tables.split(",")
    if "tagged" in tables:
        tagged_table(args, pin, env)
    if "smart" in tables:
        smart_table(args, pin, env)
    if "destinations" in tables:
        destinations_table(args, pin, env)


def tagged_table(args, pin, env):
    t, w = args.tamsel, args.work
    print("Tagged photo, square 128 to PNG (jpeg-15mp with an APP1 Exif segment):\n")
    print("| orientation | tamsel ms | RSS MiB | untagged ms | RSS | tagged / untagged time | RSS "
          "| vipsthumbnail ms | RSS | vips / tamsel |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for orientation in range(1, 9):
        src = os.path.join(w, f"tagged{orientation}.jpg")
        tagged_jpeg(JPEG, src, orientation)
        cmds = {"tagged": pin + [t, "square", src, os.path.join(w, "t.png"), "128"],
                "plain": pin + [t, "square", JPEG, os.path.join(w, "p.png"), "128"],
                "vips": pin + ["vipsthumbnail", src, "-s", "128x128", "-m", "centre", "-o",
                               os.path.join(w, "v.png")]}
        m = measure(cmds, args.runs, env, w)
        print(f"| {orientation} | {m['tagged'][0]:.0f} | {m['tagged'][1]:.0f} | {m['plain'][0]:.0f} | "
              f"{m['plain'][1]:.0f} | {m['tagged'][0] / m['plain'][0]:.2f} | "
              f"{m['tagged'][1] / m['plain'][1]:.2f} | {m['vips'][0]:.0f} | {m['vips'][1]:.0f} | "
              f"{m['vips'][0] / m['tagged'][0]:.2f}x |", flush=True)



def smart_table(args, pin, env):
    t, w = args.tamsel, args.work
    print("\nSmart to PNG against vipsthumbnail -m attention (200x120: the window is the whole "
          "160x90 analysis picture; the other sizes search it):\n")
    print("| photo | size | tamsel ms | RSS MiB | vipsthumbnail ms | RSS | vips / tamsel "
          "| before ms | RSS |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, src in (("jpeg-15mp", JPEG), ("png-15mp-alpha", PNG)):
        for size in args.smart_sizes.split(","):
            cmds = {"tamsel": pin + [t, "smart", src, os.path.join(w, "s.png"), size],
                    "vips": pin + ["vipsthumbnail", src, "-s", size, "-m", "attention", "-o",
                                   os.path.join(w, "sv.png")]}
            if args.before:
                cmds["before"] = pin + [args.before, "smart", src, os.path.join(w, "sb.png"), size]
            m = measure(cmds, args.runs, env, w)
            before = f"{m['before'][0]:.0f} | {m['before'][1]:.0f}" if args.before else " | "
            print(f"| {name} | {size} | {m['tamsel'][0]:.0f} | {m['tamsel'][1]:.0f} | "
                  f"{m['vips'][0]:.0f} | {m['vips'][1]:.0f} | {m['vips'][0] / m['tamsel'][0]:.2f}x "
                  f"| {before} |", flush=True)



def destinations_table(args, pin, env):
    t, w = args.tamsel, args.work
    print("\nDestinations, square 128 of jpeg-15mp (standard output into a file):\n")
    print("| destination | ms | RSS MiB | / file destination |")
    print("|---|---:|---:|---:|")
    cmds = {"file out.jpg": pin + [t, "square", JPEG, os.path.join(w, "d.jpg"), "128"],
            "--format jpg out.png": pin + [t, "--format", "jpg", "square", JPEG,
                                           os.path.join(w, "d.png"), "128"],
            "- --format jpg": pin + [t, "--format", "jpg", "square", JPEG, "-", "128"],
            "file out.png": pin + [t, "square", JPEG, os.path.join(w, "e.png"), "128"],
            "- (PNG)": pin + [t, "square", JPEG, "-", "128"]}
    m = measure(cmds, args.runs, env, w)
    for k, (ms, rss) in m.items():
        ref = m["file out.png" if "PNG" in k or k.endswith(".png") and "format" not in k
                else "file out.jpg"][0]
        print(f"| {k} | {ms:.0f} | {rss:.0f} | {ms / ref:.2f} |", flush=True)


if __name__ == "__main__":
    main()
