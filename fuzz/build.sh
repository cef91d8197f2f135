#!/usr/bin/env bash
# Builds the libFuzzer harness with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and makes its seed corpus, and
# the tool's EXIF orientation harness (build-fuzz/fuzz/fuzz_orientation, seeds
# in build-fuzz/orientation-seeds). Prints the operations harness's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSEL_SANITIZE=address,undefined -DTAMSEL_BUILD_FUZZ=ON -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_operations fuzz_orientation -j"$(nproc)" >/dev/null
python3 "$root/fuzz/make_seeds.py" "$build/seeds"
python3 "$root/fuzz/make_orientation_seeds.py" "$build/orientation-seeds"
echo "$build/fuzz/fuzz_operations"
