#!/usr/bin/env bash
# Builds tamsel from source the two other ways a host takes it in, each
# followed by a host program that makes a thumbnail:
#   1. with add_subdirectory from a host project (tests/subproject), once as
#      the host leaves it (static) and once with the host asking for shared
#      libraries;
#   2. as a static library (BUILD_SHARED_LIBS=OFF), installed, then linked by
#      the C compiler through `pkg-config --static` and through find_package.
#   build_consumers.sh SOURCE_DIR C_COMPILER CXX_COMPILER   (KEEP=1 keeps the work folder)
set -euo pipefail
source=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; return 1; }; }
jobs=$(($(nproc) < 4 ? $(nproc) : 4))

is_thumbnail() { # a 3x3 PNG
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$1 is not a PNG"
  [ "$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')" = 0000000300000003 ] || fail "$1 is not 3x3"
}

# 1. add_subdirectory.
for shared in "" ON; do
  host=$work/host${shared:+-shared}
  quiet cmake -S "$source/tests/subproject" -B "$host" -DTAMSEL_SOURCE="$source" \
    ${shared:+-DBUILD_SHARED_LIBS=ON} -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" ||
    fail "host project ${shared:+(shared)}: configure"
  quiet cmake --build "$host" --target consumer -j"$jobs" || fail "host project: build"
  "$host/consumer" "$host/in.ppm" "$host/out.png" || fail "host project: run"
  is_thumbnail "$host/out.png"
  # (The list is kept whole first: grep -q stopping early would break the pipe.)
  libraries=$(ldd "$host/consumer")
  if [ -n "$shared" ]; then
    [[ "$libraries" == *"libtamsel.so.1 => $host/"* ]] || fail "host project: not linked shared"
  else
    [[ "$libraries" != *libtamsel* ]] || fail "host project: not linked static"
  fi
done

# 2. The static library.
quiet cmake -S "$source" -B "$work/static" -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" || fail "static: configure"
quiet cmake --build "$work/static" --target tamsel -j"$jobs" || fail "static: build"
prefix=$work/prefix
quiet cmake --install "$work/static" --prefix "$prefix" --component development ||
  fail "static: install"
archive=$(find "$prefix" -name libtamsel.a -print -quit)
[ -n "$archive" ] || fail "libtamsel.a not installed"
[ -z "$(find "$prefix" -name 'libtamsel.so*' -print -quit)" ] || fail "a shared library was installed"
# Only the seven functions are global: stb and the internals cannot
# clash with a host's own symbols.
globals=$(nm --defined-only -g "$archive" | awk 'NF == 3 { print $3 }' | sort | tr '\n' ' ')
[ "$globals" = "tamsel_aspect tamsel_batch tamsel_cleanup tamsel_init tamsel_last_error tamsel_smart tamsel_square " ] ||
  fail "libtamsel.a defines globals besides the seven functions: $globals"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$archive")/pkgconfig
# shellcheck disable=SC2046 # the flags are meant to split into words
"$cc" -std=c99 -Wall -Wextra -Werror "$source/tests/consumer/consumer.c" -o "$work/pc-static" \
  $(pkg-config --static --cflags --libs tamsel) || fail "static pkg-config consumer: build"
"$work/pc-static" "$work/pc-in.ppm" "$work/pc-out.png" || fail "static pkg-config consumer: run"
is_thumbnail "$work/pc-out.png"

quiet cmake -S "$source/tests/consumer" -B "$work/cmake-static" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" || fail "static find_package consumer: configure"
quiet cmake --build "$work/cmake-static" || fail "static find_package consumer: build"
"$work/cmake-static/consumer" "$work/cm-in.ppm" "$work/cm-out.png" ||
  fail "static find_package consumer: run"
is_thumbnail "$work/cm-out.png"

echo "ok: add_subdirectory host and static consumers (pkg-config --static, find_package) made thumbnails"
