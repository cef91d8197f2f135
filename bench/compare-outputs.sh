#!/usr/bin/env bash
# Byte-for-byte comparison of two builds' thumbnails of the same photos: for
# a change of a decoder or the resampler, the old tool against the new one.
# Every file gets four jobs (square 128 PNG, 16:9 320 JPEG, square 57 BMP,
# 4:3 200 PNG); an exit status or a byte that differs is listed, and makes
# the exit status 1. Not part of the tests.
#
#   bench/compare-outputs.sh OLD_TOOL NEW_TOOL FILE...
set -euo pipefail
(($# >= 3)) || { echo "usage: $0 OLD_TOOL NEW_TOOL FILE..." >&2; exit 2; }
old=$1 new=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=("square 128 png" "aspect 320 jpg 16:9" "square 57 bmp" "aspect 200 png 4:3")
compared=0 differing=0
for file in "$@"; do
  for job in "${jobs[@]}"; do
    read -r op size ext ratio <<<"$job"
    old_status=0 new_status=0
    "$old" "$op" "$file" "$work/old.$ext" "$size" ${ratio:+"$ratio"} 2>"$work/old.err" || old_status=$?
    "$new" "$op" "$file" "$work/new.$ext" "$size" ${ratio:+"$ratio"} 2>"$work/new.err" || new_status=$?
    compared=$((compared + 1))
    if ((old_status != new_status)) || ! cmp -s "$work/old.err" "$work/new.err" ||
      { ((old_status == 0)) && ! cmp -s "$work/old.$ext" "$work/new.$ext"; }; then
      differing=$((differing + 1))
      echo "differs: $file, $job (exit $old_status / $new_status)"
    fi
    rm -f "$work/old.$ext" "$work/new.$ext"
  done
done
echo "$compared thumbnails compared, $differing differing"
((differing == 0))
