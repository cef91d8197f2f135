#!/usr/bin/env bash
# The set-up survives a pinned libstb-dev revision that the mirror no longer
# has: fetch-stb takes another trixie revision that fits and records it, and
# the build configures with it (the patches applied). Needs the network, so
# scripts/test runs it rather than ctest.
#   setup_fallback.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export TAMSEL_STB_PIN="0.0~tamsel-missing-1" TAMSEL_DEPS_DIR=$work/deps

"$source/scripts/fetch-stb" 2>"$work/fetch.log" || { cat "$work/fetch.log"; fail "fetch-stb"; }
grep -q "using libstb-dev .* instead of the pinned $TAMSEL_STB_PIN" "$work/fetch.log" ||
  { cat "$work/fetch.log"; fail "fetch-stb did not say which revision it took"; }
selected=$(cat "$TAMSEL_DEPS_DIR/stb-selected") || fail "no stb-selected"
[ -f "$TAMSEL_DEPS_DIR/stb-$selected/usr/include/stb/stb_image.h" ] || fail "stb-$selected not unpacked"
# A second run finds what the first took and fetches nothing.
[ -z "$("$source/scripts/fetch-stb" 2>&1)" ] || fail "fetch-stb fetched again"

cmake -S "$source" -B "$work/build" -DTAMSEL_BUILD_TESTS=OFF >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "configure with the fallback revision"; }
grep -q "using $selected" "$work/cmake.log" || { cat "$work/cmake.log"; fail "the build did not take $selected"; }
echo "ok: pinned $TAMSEL_STB_PIN missing; fetched and configured with libstb-dev $selected"
