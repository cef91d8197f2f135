#!/usr/bin/env bash
# Installs the build tree into a temporary prefix (and once more under
# DESTDIR), checks the installed layout, then builds two small host programs
# against the install, one through find_package(tamsel) and one through
# pkg-config, runs them and checks that each made a thumbnail.
#   install_consumers.sh BUILD_DIR SOURCE_DIR C_COMPILER VERSION [SANITIZERS]
set -euo pipefail
build=$1 source=$2 cc=$3 version=$4 sanitize=${5:-}
flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Layout under the prefix.
lib=$(find "$prefix" -name libtamsel.so -print -quit)
[ -n "$lib" ] || fail "libtamsel.so not installed"
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libtamsel.so")" = libtamsel.so.1 ] || fail "libtamsel.so does not link to libtamsel.so.1"
[ "$(readlink "$libdir/libtamsel.so.1")" = "libtamsel.so.$version" ] ||
  fail "libtamsel.so.1 does not link to libtamsel.so.$version"
[ -f "$libdir/libtamsel.so.$version" ] || fail "libtamsel.so.$version missing"
soname=$(objdump -p "$libdir/libtamsel.so.$version" | awk '/SONAME/ { print $2 }')
[ "$soname" = libtamsel.so.1 ] || fail "installed SONAME is '$soname'"
for file in include/tamsel.h bin/tamsel share/man/man1/tamsel.1; do
  [ -f "$prefix/$file" ] || fail "$file not installed"
done
for file in pkgconfig/tamsel.pc cmake/tamsel/tamselConfig.cmake \
            cmake/tamsel/tamselConfigVersion.cmake cmake/tamsel/tamselTargets.cmake; do
  [ -f "$libdir/$file" ] || fail "$file not installed in $libdir"
done
[ "$("$prefix/bin/tamsel" --version)" = "tamsel $version" ] || fail "installed tamsel --version"

# DESTDIR stages the same tree below another root.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/tamsel >/dev/null
[ -f "$work/stage/opt/tamsel/include/tamsel.h" ] || fail "DESTDIR not honoured"


is_thumbnail() { # a 3x3 PNG
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$1 is not a PNG"
  [ "$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')" = 0000000300000003 ] || fail "$1 is not 3x3"
}

# Consumer through the CMake package; the imported target carries the
# library's path, so the program runs without LD_LIBRARY_PATH.
cmake -S "$source/tests/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]:-}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]:-}" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package consumer: configure"; }
cmake --build "$work/cmake-consumer" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package consumer: build"; }
"$work/cmake-consumer/consumer" "$work/cmake-in.ppm" "$work/cmake-out.png" ||
  fail "find_package consumer: run"
is_thumbnail "$work/cmake-out.png"

# Consumer through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion tamsel)" = "$version" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046 # the flags are meant to split into words
"$cc" -std=c99 -Wall -Wextra -Werror "${flags[@]}" "$source/tests/consumer/consumer.c" \
  -o "$work/pc-consumer" $(pkg-config --cflags --libs tamsel) || fail "pkg-config consumer: build"
LD_LIBRARY_PATH=$libdir "$work/pc-consumer" "$work/pc-in.ppm" "$work/pc-out.png" ||
  fail "pkg-config consumer: run"
is_thumbnail "$work/pc-out.png"

# The pkg-config file follows the tree when it is staged elsewhere.
staged_include=$(PKG_CONFIG_PATH=$(dirname "$(find "$work/stage" -name tamsel.pc)") \
  pkg-config --variable=includedir tamsel)
[ -f "$staged_include/tamsel.h" ] || fail "staged tamsel.pc points at '$staged_include'"

echo "ok: installed into $prefix, both consumers made a thumbnail"
