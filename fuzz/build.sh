#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and makes their seed corpora
# (build-fuzz/seeds, build-fuzz/png-seeds). Prints the operations harness's
# path; the PNG differential harness lies beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSEL_SANITIZE=address,undefined -DTAMSEL_BUILD_FUZZ=ON -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_operations fuzz_png_differential -j"$(nproc)" >/dev/null
python3 "$root/fuzz/make_seeds.py" "$build/seeds"
python3 "$root/fuzz/make_png_seeds.py" "$build/png-seeds"
echo "$build/fuzz/fuzz_operations"
