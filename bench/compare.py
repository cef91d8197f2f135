#!/usr/bin/python3
"""End-to-end thumbnail timings: the tamsel tool against vipsthumbnail,
ImageMagick's convert and Pillow on the same real photos, jobs and output
sizes, one core each, plus the stage breakdown of bench_stages.

Run through bench/run-compare.sh, which installs the packages and builds the
binaries. Prints Markdown tables on standard output.

    compare.py --tamsel BIN --stages BIN [--decode BIN] --work DIR [--runs N]
    compare.py pillow SRC DST WIDTH HEIGHT [draft]   (one timed Pillow job)
"""

import argparse
import datetime
import os
import platform
import re
import statistics
import struct
import subprocess
import sys
import time

# The fixed photo set: Debian wallpaper packages, never committed.
WALLPAPERS = "/usr/share/wallpapers"
MATE = "/usr/share/backgrounds/mate"
PHOTOS = [
    ("jpeg-15mp", f"{WALLPAPERS}/SafeLanding/contents/images/5120x2880.jpg",
     "JPEG baseline 5120x2880"),
    ("jpeg-18mp-prog", f"{MATE}/abstract/Elephants_5640x3172.jpg",
     "JPEG progressive 5640x3172"),
    ("jpeg-2.5mp", f"{MATE}/nature/Storm.jpg", "JPEG baseline 1920x1280"),
    ("png-15mp-alpha", f"{WALLPAPERS}/Patak/contents/images/5120x2880.png",
     "PNG RGBA 5120x2880"),
    ("png-small", f"{WALLPAPERS}/IceCold/contents/screenshot.png", "PNG RGBA 400x225"),
]
# (name, tamsel operation, output width, output height, extension)
JOBS = [
    ("square 128 png", "square", 128, 128, "png"),
    ("square 128 jpg", "square", 128, 128, "jpg"),
    ("16:9 320 jpg", "aspect", 320, 180, "jpg"),
    ("smart 200x200 png", "smart", 200, 200, "png"),
]
ENLARGE = ("enlarge 160 -> 4096 bmp", "square", 4096, 4096, "bmp")
TOOLS = ["tamsel", "vips", "magick", "pillow", "pillow-draft"]
# The JPEG targets: each JPEG job at least this much faster than vipsthumbnail,
# the 15 MP baseline no slower than Pillow in draft mode, peak RSS no more
# than vipsthumbnail's, and the bomb's square within BOMB_RSS_MIB.
JPEG_JOBS = ["square 128 png", "16:9 320 jpg"]
VIPS_TARGET = 1.2
DRAFT_TARGET = 1.0
BOMB_RSS_MIB = 256


def jpeg_targets(label):
    """(times vipsthumbnail's speed, times Pillow draft's or None, peak RSS as a
    share of vipsthumbnail's) that a JPEG job must reach."""
    if label.startswith("jpeg-15mp"):
        return (1.8 if "square" in label else VIPS_TARGET), DRAFT_TARGET, 1.0
    if label.startswith("jpeg-18mp-prog"):
        return 1.3, None, 0.5
    return VIPS_TARGET, None, 1.0


def cmyk_bomb(path):
    """131 bytes: a progressive Adobe CMYK JPEG declaring 23170x23170 and no
    scan, which stb decodes to a picture of its missing data."""
    def segment(marker, payload):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload

    frame = struct.pack(">BHHB", 8, 23170, 23170, 4) + b"".join(
        bytes([c + 1, 0x11, 0]) for c in range(4))
    data = (b"\xff\xd8" + segment(0xEE, b"Adobe\x00\x64\x00\x00\x00\x00\x00")
            + segment(0xDB, b"\x00" + bytes([1] * 64)) + segment(0xC2, frame)
            + segment(0xC4, b"\x00" + bytes([0, 1] + [0] * 14) + b"\x00"))
    assert len(data) == 131
    with open(path, "wb") as f:
        f.write(data)


def pillow_job(src, dst, width, height, draft):
    """One Pillow thumbnail, timed inside the process (interpreter start-up
    excluded); prints milliseconds."""
    from PIL import Image, ImageOps

    start = time.perf_counter()
    image = Image.open(src)
    if draft:
        image.draft("RGB", (width, height))
    thumb = ImageOps.fit(image, (width, height), Image.LANCZOS)
    if dst.endswith((".jpg", ".bmp")) and thumb.mode != "RGB":
        thumb = thumb.convert("RGBA")
        flat = Image.new("RGB", thumb.size, (255, 255, 255))
        flat.paste(thumb, mask=thumb.getchannel("A"))
        thumb = flat
    if dst.endswith(".jpg"):
        thumb.save(dst, quality=90)
    else:
        thumb.save(dst)
    print(f"{(time.perf_counter() - start) * 1e3:.3f}")


def commands(tool, tamsel, src, dst, job):
    """The command line of one tool for one job, or None where it has none."""
    _, op, width, height, ext = job
    size = f"{width}x{height}"
    if tool == "tamsel":
        if op == "square":
            return [tamsel, "square", src, dst, str(width)]
        if op == "aspect":
            return [tamsel, "aspect", src, dst, str(width), "16:9"]
        return [tamsel, "smart", src, dst, size]
    if tool == "vips":
        crop = "attention" if op == "smart" else "centre"
        target = dst + ("[Q=90]" if ext == "jpg" else "")
        return ["vipsthumbnail", src, "-s", size, "-m", crop, "-o", target]
    if tool == "magick":
        cmd = ["/usr/bin/convert", "-limit", "thread", "1", src, "-filter", "Lanczos",
               "-resize", size + "^", "-gravity", "center", "-extent", size]
        if ext in ("jpg", "bmp"):
            cmd += ["-background", "white", "-alpha", "remove", "-alpha", "off"]
        if ext == "jpg":
            cmd += ["-quality", "90"]
        return cmd + [("BMP3:" if ext == "bmp" else "") + dst]
    if tool in ("pillow", "pillow-draft"):
        if tool == "pillow-draft" and not src.endswith(".jpg"):
            return None
        cmd = ["/usr/bin/python3", os.path.abspath(__file__), "pillow", src, dst,
               str(width), str(height)]
        return cmd + (["draft"] if tool == "pillow-draft" else [])
    raise ValueError(tool)


def run_once(cmd, env, rss_file):
    """Wall milliseconds (Pillow: its own in-process time) and peak RSS in MiB."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v", "-o", rss_file] + cmd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = (time.perf_counter() - start) * 1e3
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {proc.stderr.strip()}")
    with open(rss_file) as f:
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    if cmd[0] == "/usr/bin/python3":
        wall = float(proc.stdout.strip())
    return wall, rss / 1024


def output_size(path):
    from PIL import Image

    with Image.open(path) as image:
        return image.size


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def versions():
    def first_line(cmd):
        try:
            return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "?"
    from PIL import __version__ as pil_version

    return [first_line(["vipsthumbnail", "--vips-version"]),
            first_line(["/usr/bin/convert", "-version"]),
            f"Pillow {pil_version}"]


def run_stages(stages_bin, work, cases, runs):
    """bench_stages over the same jobs; returns {label: {field: median}}."""
    job_file = os.path.join(work, "stages-jobs.tsv")
    with open(job_file, "w") as f:
        for index, (label, src, job) in enumerate(cases):
            _, op, width, height, ext = job
            out = f"s{index}.{ext}"
            if op == "smart":
                f.write(f"{label}\tsmart\t{src}\t{out}\t{width}\t{height}\n")
            elif op == "aspect":
                f.write(f"{label}\taspect\t{src}\t{out}\t{width}\t2\n")
            else:
                f.write(f"{label}\tsquare\t{src}\t{out}\t{width}\n")
    proc = subprocess.run([stages_bin, str(runs), work, job_file], stdout=subprocess.PIPE,
                          text=True, check=True)
    fields = None
    result = {}
    for line in proc.stdout.splitlines():
        parts = line.split("\t")
        if parts[0] == "fields":
            fields = parts[2:]
        elif parts[0] == "stages" and fields:
            result[parts[1]] = dict(zip(fields, map(float, parts[2:])))
    return result


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "pillow":
        pillow_job(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
                   len(sys.argv) > 6)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--tamsel", required=True)
    parser.add_argument("--stages", required=True)
    parser.add_argument("--decode")
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jpeg-only", action="store_true",
                        help="only the JPEG targets' jobs: the JPEG photos, "
                             + " and ".join(JPEG_JOBS))
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    env = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1",
               MAGICK_THREAD_LIMIT="1")
    # The enlargement's source: a 160x160 PNG cut from the small photo.
    small = dict((p[0], p[1]) for p in PHOTOS)["png-small"]
    enlarge_src = os.path.join(args.work, "photo-160.png")
    subprocess.run([args.tamsel, "square", small, enlarge_src, "160"], check=True)

    cases = [(f"{name} {job[0]}", path, job) for name, path, _ in PHOTOS for job in JOBS]
    cases.append((f"png-160 {ENLARGE[0]}", enlarge_src, ENLARGE))
    if args.jpeg_only:
        cases = [c for c in cases if c[1].endswith(".jpg") and c[2][0] in JPEG_JOBS]

    times = {}
    rss = {}
    rss_file = os.path.join(args.work, "time-v.txt")
    for index, (label, src, job) in enumerate(cases):
        tools = [t for t in TOOLS if commands(t, args.tamsel, src, "x", job) is not None]
        dst = {t: os.path.join(args.work, f"c{index}-{t}.{job[4]}") for t in tools}
        cmd = {t: commands(t, args.tamsel, src, dst[t], job) for t in tools}
        for tool in tools:  # warm the page cache and check the output once
            run_once(cmd[tool], env, rss_file)
            got = output_size(dst[tool])
            if got != (job[2], job[3]):
                raise RuntimeError(f"{tool} on {label} wrote {got}")
        samples = {t: [] for t in tools}
        for run in range(args.runs):
            order = tools[run % len(tools):] + tools[:run % len(tools)]
            for tool in order:
                samples[tool].append(run_once(cmd[tool], env, rss_file))
        for tool in tools:
            times[label, tool] = statistics.median(s[0] for s in samples[tool])
            rss[label, tool] = max(s[1] for s in samples[tool])
        print(f"  {label}: " + ", ".join(f"{t} {times[label, t]:.0f} ms" for t in tools),
              file=sys.stderr)

    bomb = run_bomb(args.tamsel, args.work, env, rss_file)
    stages = run_stages(args.stages, args.work, cases, args.runs)
    decode = None
    if args.decode:
        jpegs = [path for _, path, _ in PHOTOS if path.endswith(".jpg")]
        decode = subprocess.run([args.decode, str(args.runs)] + jpegs, stdout=subprocess.PIPE,
                                text=True, check=True).stdout
        decode += sweep_real_jpegs(args.decode)
    report(args, cases, times, rss, stages, bomb, decode)


def sweep_real_jpegs(decode_bin):
    """Every JPEG of the two wallpaper packages through bench_decode without
    timings: the library's pixels (whole picture and square) against stb's.
    Returns a line for the report; a difference fails the run."""
    import glob

    files = sorted(glob.glob(f"{WALLPAPERS}/*/contents/images/*.jpg")
                   + glob.glob(f"{WALLPAPERS}/*/contents/screenshot.jpg")
                   + glob.glob(f"{MATE}/*/*.jpg"))
    proc = subprocess.run([decode_bin, "0"] + files, stdout=subprocess.PIPE, text=True)
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| ") and "x" in line
            and not line.startswith("| file")]
    same = sum("identical, identical" in row for row in rows)
    declined = sum("declined" in row for row in rows)
    if proc.returncode != 0:
        raise RuntimeError("bench_decode: the library's JPEG pixels differ from stb's:\n"
                           + "\n".join(row for row in rows if "DIFFERS" in row))
    return (f"\nAll {len(files)} JPEGs of the wallpaper packages, whole picture and square: "
            f"{same} identical to stb's bytes in both, {declined} with a decline, 0 differing.\n")


def run_bomb(tamsel, work, env, rss_file):
    """tamsel's square 128 of the 131-byte bomb: (outcome, ms, peak RSS MiB)."""
    src = os.path.join(work, "bomb-cmyk-23170.jpg")
    cmyk_bomb(src)
    dst = os.path.join(work, "bomb.png")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v", "-o", rss_file, tamsel, "square", src, dst,
                           "128"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    wall = (time.perf_counter() - start) * 1e3
    with open(rss_file) as f:
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    outcome = "made" if proc.returncode == 0 else "refused: " + proc.stderr.strip()
    return outcome, wall, peak / 1024


def jpeg_report(cases, times, rss, bomb, decode):
    """The JPEG targets side by side: ratios of one run, and the bomb."""
    out = ["### JPEG targets", ""]
    out.append(f"Peer time / tamsel time (targets: >= {VIPS_TARGET}x vipsthumbnail on every job, "
               f"1.8x on the 15 MP baseline's square and 1.3x on the 18 MP progressive photo; "
               f">= {DRAFT_TARGET}x Pillow draft on the 15 MP baseline) and peak RSS in MiB "
               "(targets: tamsel <= vipsthumbnail, <= half of it on the progressive photo).")
    out.append("")
    out.append("| photo, job | tamsel ms | vipsthumbnail | Pillow draft | tamsel MiB | "
               "vipsthumbnail MiB | targets |")
    out.append("|---|---:|---:|---:|---:|---:|---|")
    for label, src, job in cases:
        if not src.endswith(".jpg") or job[0] not in JPEG_JOBS:
            continue
        base = times[label, "tamsel"]
        vips = times[label, "vips"] / base
        draft = times[label, "pillow-draft"] / base
        missed = []
        vips_target, draft_target, rss_share = jpeg_targets(label)
        if vips < vips_target:
            missed.append("vips time")
        if draft_target is not None and draft < draft_target:
            missed.append("draft time")
        if rss[label, "tamsel"] > rss_share * rss[label, "vips"]:
            missed.append("RSS")
        verdict = "met" if not missed else "missed: " + ", ".join(missed)
        out.append(f"| {label} | {base:.0f} | {vips:.2f}x | {draft:.2f}x | "
                   f"{rss[label, 'tamsel']:.0f} | {rss[label, 'vips']:.0f} | {verdict} |")
    outcome, wall, peak = bomb
    out.append("")
    out.append(f"The 131-byte progressive CMYK JPEG declaring 23170x23170, square 128: {outcome}; "
               f"{wall:.0f} ms, peak RSS {peak:.0f} MiB (target <= {BOMB_RSS_MIB}: "
               f"{'met' if peak <= BOMB_RSS_MIB else 'missed'}).")
    if decode:
        out.append("")
        out.append("### JPEG decode stage (bench_decode: the library's decoder against "
                   "stbi_load on the bytes in memory)")
        out.append("")
        out += [line for line in decode.splitlines() if line.startswith("|")]
        out += [line for line in decode.splitlines() if line.startswith("All ")]
    out.append("")
    return out


def report(args, cases, times, rss, stages, bomb, decode):
    out = []
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = os.getloadavg()[0]
    out.append(f"Run of {now}: {cpu_model()}, {os.cpu_count()} cores in /proc/cpuinfo, "
               f"load average {load:.1f} at the end; {args.runs} interleaved runs per tool "
               f"and job, medians; peak RSS the largest of the runs.")
    out.append("Peers: " + "; ".join(versions()) + ".")
    out.append("")
    out += jpeg_report(cases, times, rss, bomb, decode)
    out.append("### Wall time, tamsel in ms and each peer as a multiple of tamsel")
    out.append("")
    out.append("| photo, job | tamsel ms | vipsthumbnail | convert | Pillow | Pillow draft |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for label, _, _ in cases:
        base = times[label, "tamsel"]
        cells = []
        for tool in TOOLS[1:]:
            value = times.get((label, tool))
            cells.append("" if value is None else f"{value / base:.2f}x ({value:.0f})")
        out.append(f"| {label} | {base:.0f} | " + " | ".join(cells) + " |")
    out.append("")
    out.append("### Peak RSS in MiB")
    out.append("")
    out.append("Pictures = the decoded pixels the resampler reads from: the whole picture "
               "when stb decodes it (the crop is read in place, never copied), the packed "
               "region when a fast path decodes only that; decoder = peak RSS of `stbi_load` "
               "alone in a fresh process (bench_stages).")
    out.append("")
    out.append("| photo, job | tamsel | pictures | pictures + 10% | decoder alone | "
               "vipsthumbnail | convert | Pillow | Pillow draft |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, _, _ in cases:
        s = stages[label]
        pictures = s["held_pixels"] * 4 / 2**20
        mine = rss[label, "tamsel"]
        # The target is set for square jobs; the other rows are for reference.
        verdict = ""
        if "square" in label:
            verdict = " (met)" if mine <= pictures * 1.1 else " (over)"
        cells = [f"{rss[label, t]:.0f}" if (label, t) in rss else "" for t in TOOLS[1:]]
        out.append(f"| {label} | {mine:.0f}{verdict} | {pictures:.0f} | {pictures * 1.1:.0f} "
                   f"| {s['floor_rss'] / 1024:.0f} | " + " | ".join(cells) + " |")
    out.append("")
    out.append("### Stages of tamsel (bench_stages, one child process per measurement)")
    out.append("")
    out.append("Shares of the stages' sum (total). Floors: `stbi_load` alone with the plain "
               "heap; the plain encoder on the finished thumbnail (flattened beforehand for "
               "JPEG and BMP); one write(2) of the encoded bytes into a new file. Own work = "
               "total - the three floors (negative where the library's decode beats the plain "
               "one); own stages = search + crop + resample + releases + the save beyond its "
               "two floors (flattening, buffering, the temporary file and its rename), the "
               "decode left out.")
    out.append("")
    out.append("| photo, job | total ms | decode | search | crop | resample | releases | "
               "encode | floor decode ms | floor encode ms | floor write ms | own work | "
               "own stages |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, _, _ in cases:
        s = stages[label]
        total = s["stages_total"]
        frees = s["free_decoded"] + s["free_crop"] + s["free_thumb"]
        floors_out = s["floor_encode"] + s["floor_write"]
        own = total - s["floor_decode"] - floors_out
        own_stages = (s["search"] + s["crop"] + s["resample"] + frees
                      + max(0.0, s["save"] - floors_out))

        def share(value):
            return f"{100 * value / total:.1f}%"

        out.append(f"| {label} | {total:.1f} | {share(s['decode'])} | {share(s['search'])} | "
                   f"{share(s['crop'])} | {share(s['resample'])} | {share(frees)} | "
                   f"{share(s['save'])} | {s['floor_decode']:.1f} | {s['floor_encode']:.2f} | "
                   f"{s['floor_write']:.2f} | "
                   f"{own:.1f} ms ({share(own)}) | {own_stages:.1f} ms ({share(own_stages)}) |")
    out.append("")
    out.append("| photo, job | decode ms | floor decode ms | page faults (decode / floor) | "
               "peak RSS after decode MiB | floor peak RSS MiB | peak RSS of the call MiB |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for label, _, _ in cases:
        s = stages[label]
        out.append(f"| {label} | {s['decode']:.1f} | {s['floor_decode']:.1f} | "
                   f"{s['faults_decode']:.0f} / {s['floor_faults']:.0f} | "
                   f"{s['rss_after_decode'] / 1024:.0f} | {s['floor_rss'] / 1024:.0f} | "
                   f"{s['call_rss'] / 1024:.0f} |")
    print("\n".join(out))


if __name__ == "__main__":
    main()
