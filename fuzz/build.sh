#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and makes their seed corpora
# (build-fuzz/seeds for fuzz_operations, build-fuzz/seeds-jpeg for
# fuzz_jpeg_differential, build-fuzz/png-seeds for fuzz_png_differential,
# build-fuzz/rows-seeds for fuzz_rows_differential).
# Prints the path of the harness named by the argument (default
# fuzz_operations); the others lie beside it.
#
# usage: fuzz/build.sh [HARNESS]
#
# It builds every harness of fuzz/ci-runs (the EXIF orientation and turned
# read set harness among them, seeds in build-fuzz/orientation-seeds), and the one
# named, which may be one CI does not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
harness=${1:-fuzz_operations}
# Every harness that CI runs (fuzz/ci-runs), and the one asked for.
mapfile -t harnesses < <(awk '$1 !~ /^#/ && NF { print $1 }' "$root/fuzz/ci-runs")
[[ " ${harnesses[*]} fuzz_inflate_differential " == *" $harness "* ]] ||
  { echo "build.sh: no harness named $harness" >&2; exit 2; }
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSEL_SANITIZE=address,undefined -DTAMSEL_BUILD_FUZZ=ON -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_WERROR=ON >/dev/null
cmake --build "$build" --target "${harnesses[@]}" "$harness" make_jpeg_seeds -j"$(nproc)" >/dev/null
python3 "$root/fuzz/make_seeds.py" "$build/seeds"
python3 "$root/fuzz/make_png_seeds.py" "$build/png-seeds"
python3 "$root/fuzz/make_row_seeds.py" "$build/rows-seeds"
python3 "$root/fuzz/make_orientation_seeds.py" "$build/orientation-seeds"
# The JPEG harness starts from the generated files and the JPEG seeds of the
# other harness (which carry six bytes of its own in front).
"$build/fuzz/make_jpeg_seeds" "$build/seeds-jpeg"
# The WebP, HEIF and TIFF harnesses start from the files cwebp, heif-enc,
# avifenc and ImageMagick write (each harness skips the others' files).
"$root/tests/make_format_fixtures.sh" "$build/format-seeds"
for seed in "$build"/seeds/jpeg_*; do
  tail -c +7 "$seed" >"$build/seeds-jpeg/$(basename "$seed").jpg"
done
echo "$build/fuzz/$harness"
