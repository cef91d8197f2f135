#!/usr/bin/env bash
# What one process of the tool costs: at start (`--version`), for a square
# 128 of the 15 MP JPEG (no format library needed), and for a square 128 of
# a 1920x1080 HEIC (libheif's first use, the decode included). For each tool
# given: CPU time (perf stat -r RUNS, task-clock) and peak RSS
# (/usr/bin/time, the median of 5 runs), the tools taking turns, round by
# round, so that the machine's noise falls on all alike. Not a test.
#
#   bench/start_cost.sh [-r RUNS] [-n ROUNDS] TOOL...
set -euo pipefail
runs=30
rounds=3
while getopts r:n: option; do
  case $option in
  r) runs=$OPTARG ;;
  n) rounds=$OPTARG ;;
  *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# > 0)) || { echo "usage: $0 [-r RUNS] [-n ROUNDS] TOOL..." >&2; exit 2; }
jpeg=/usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert "$jpeg" -resize 1920x1080 "$work/photo.png"
heif-enc -q 80 -o "$work/photo.heic" "$work/photo.png" >/dev/null

cpu_ms() { perf stat -r "$runs" -x, -e task-clock "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ { printf "%.2f", $1 }'; }
peak_kb() {
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; done | sort -n | sed -n 3p
}

printf '%-6s %-40s %-8s %10s %10s\n' round tool case cpu_ms peak_kb
for ((round = 1; round <= rounds; round++)); do
  for tool in "$@"; do
    for case in version jpeg heic; do
      case $case in
      version) command=("$tool" --version) ;;
      jpeg) command=("$tool" square "$jpeg" "$work/out.png" 128) ;;
      heic) command=("$tool" square "$work/photo.heic" "$work/out.png" 128) ;;
      esac
      printf '%-6s %-40s %-8s %10s %10s\n' "$round" "$tool" "$case" "$(cpu_ms "${command[@]}")" \
        "$(peak_kb "${command[@]}")"
    done
  done
done
