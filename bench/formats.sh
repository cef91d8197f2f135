#!/usr/bin/env bash
# The formats other libraries decode, end to end: a 12 MP photograph (the
# 5120x2880 wallpaper of bench/README.md's table, scaled to 4000x3000) as
# WebP, HEIC, AVIF and TIFF, and the square 128 PNG thumbnail of each by
# tamsel and by vipsthumbnail (VIPS_CONCURRENCY=1): the median wall time and
# peak RSS of RUNS runs. Expects bench/run-compare.sh's packages; not a test.
#
#   bench/formats.sh [RUNS]        # default 5; taskset -c N for one core
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_BENCH=ON \
  -DTAMSEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tamsel_cli >/dev/null
tool="$build/tools/tamsel"
work="$build/formats"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
convert /usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg \
  -resize '4000x3000!' -depth 8 photo.png
cwebp -quiet -q 80 photo.png -o photo.webp
heif-enc -q 60 photo.png -o photo.heic >/dev/null
avifenc -s 8 photo.png photo.avif >/dev/null
convert photo.png -compress lzw -define tiff:rows-per-strip=16 photo.tif
convert photo.png -compress zip -define tiff:tile-geometry=256x256 photo-tiled.tif

# Median of the runs: "seconds peak_kib".
measure() {
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'
}
printf '| source | tamsel ms | tamsel peak MB | vipsthumbnail ms | vipsthumbnail peak MB |\n'
printf '|---|---:|---:|---:|---:|\n'
for file in photo.webp photo.heic photo.avif photo.tif photo-tiled.tif; do
  read -r ts tk < <(measure "$tool" square "$file" out-t.png 128)
  read -r vs vk < <(VIPS_CONCURRENCY=1 measure vipsthumbnail "$file" -s 128x128 -m centre \
    -o "$work/out-v.png")
  printf '| %s (%s KB) | %.0f | %.0f | %.0f | %.0f |\n' "$file" "$(($(stat -c %s "$file") / 1024))" \
    "$(echo "$ts * 1000" | bc)" "$(echo "$tk / 1024" | bc)" "$(echo "$vs * 1000" | bc)" \
    "$(echo "$vk / 1024" | bc)"
done
