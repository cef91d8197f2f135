#!/usr/bin/env bash
# The shared library exports exactly the seven tamsel_ functions, and its
# SONAME carries the major version.
set -euo pipefail
lib=$1
expected="tamsel_aspect tamsel_batch tamsel_cleanup tamsel_init tamsel_last_error tamsel_smart tamsel_square"
actual=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ"
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
types=$(nm -D --defined-only "$lib" | awk '{ print $2 }' | sort -u | tr -d '\n')
[ "$types" = "T" ] || { echo "exports that are not functions: $types"; exit 1; }
soname=$(objdump -p "$lib" | awk '/SONAME/ { print $2 }')
[ "$soname" = "libtamsel.so.1" ] || { echo "unexpected SONAME: $soname"; exit 1; }
echo "ok: $actual ($soname)"
