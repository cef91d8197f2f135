#!/usr/bin/env bash
# End-to-end comparison on real photos (see bench/README.md): installs what is
# missing (as root), builds a Release tree in build-bench/ and prints the
# tables. Not part of the tests.
#
#   bench/run-compare.sh [RUNS [--jpeg-only]]   # RUNS per tool and job, default 5;
#                                               # --jpeg-only: the JPEG targets' jobs alone
#   taskset -c 3 bench/run-compare.sh   # everything on one core, as the tables are
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"

packages=(plasma-workspace-wallpapers mate-backgrounds libvips-tools imagemagick python3-pil time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-compare: missing packages ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  echo "run-compare: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The build's own packages and stb headers.
"$root/scripts/setup"

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_BENCH=ON \
  -DTAMSEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tamsel_cli bench_stages bench_decode \
  >/dev/null

work="$build/compare"
rm -rf "$work"
mkdir -p "$work"
exec /usr/bin/python3 "$root/bench/compare.py" --tamsel "$build/tools/tamsel" \
  --stages "$build/bench/bench_stages" --decode "$build/bench/bench_decode" --work "$work" --runs "$runs" "${@:2}"
