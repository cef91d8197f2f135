#!/usr/bin/env bash
# The shipped library carries nothing but itself, ISA-L (the PNG decoder's
# inflater, a C library) and the format libraries it is built with (libwebp,
# libheif, libtiff; named by the private libraries given): it needs no C++
# runtime or unwinder of its own, holds
# no test machinery, and keeps no writable global state besides the error
# slots (its own and the codec's) and the codec's out-of-memory flag.
#   check_release_so.sh LIBRARY [PRIVATE_LIB...]   (the names it links, e.g. m isal webp)
set -euo pipefail
lib=$1
shift
private=" $* "
fail=0

needed=$(readelf -d "$lib" | awk '/NEEDED/ { gsub(/[\[\]]/, "", $5); print $5 }' | sort | tr '\n' ' ')
for n in $needed; do
  case "$n" in
  libc.so.* | ld-linux-x86-64.so.*) ;;
  lib*.so*)
    name=${n#lib}
    name=${name%%.so*}
    [[ "$private" == *" $name "* ]] || { echo "needs $n"; fail=1; }
    ;;
  *) echo "needs $n"; fail=1 ;;
  esac
done

unwinding=$(nm -D "$lib" | grep -E "__gxx_personality|_Unwind_|__cxa_(throw|begin_catch|allocate)" || true)
[ -z "$unwinding" ] || { echo "unwinding or C++ runtime symbols:"; echo "$unwinding"; fail=1; }

# The codec's invariant checks abort; only the fuzzer's build keeps them.
aborting=$(nm -D "$lib" | grep -wE "U (abort|__assert_fail)(@.*)?" || true)
[ -z "$aborting" ] || { echo "can abort its host:"; echo "$aborting"; fail=1; }

test_symbols=$(nm -C "$lib" | grep -E "fault_points|seam::|countdown|forced_path|live_(blocks|images)|force_resample_path" || true)
[ -z "$test_symbols" ] || { echo "test machinery:"; echo "$test_symbols"; fail=1; }

# The whole-picture path the one operation replaced, and helpers only the
# tests call, live in the test build alone.
test_only=$(nm -C "$lib" | grep -E "tamsel::internal::(load_image(_at|_fd|_memory)?|sub_image|crop_and_release|resize_image|resample_path_available|turn_upright|reference_thumbnail|square_at|square_thumbnail|jpeg::(avx2::)?idct_block_pair)\\(" || true)
[ -z "$test_only" ] || { echo "code only the tests call:"; echo "$test_only"; fail=1; }

# Writable objects (data, bss, thread-local) defined by the library's own code.
writable=$(nm -C --format=sysv --defined-only "$lib" |
  awk -F'|' '$7 ~ /^ *\.(data|bss|tdata|tbss) *$/ { sub(/ +$/, "", $1); print $1 }' |
  grep '^tamsel::' | grep -v -e '::s_err$' || true)
[ -z "$writable" ] || { echo "writable globals besides the error slot:"; echo "$writable"; fail=1; }

# Nor does the codec's, but per thread: its failure reason and the unknown
# chunk message it points to (the codec's error slot), and the encoder's
# out-of-memory flag. The start files' completed.0, __dso_handle and
# __TMC_END__, and libgcc's CPU model, are the toolchain's. A name followed by
# .N (or after its function's name and a dot, as clang names it) is a
# function's static.
codec_writable=$(nm --format=sysv --defined-only "$lib" |
  awk -F'|' '$7 ~ /^ *\.(data|bss|tdata|tbss) *$/ {
    name = $1; section = $7
    gsub(/ /, "", name); gsub(/ /, "", section)
    print name, section }' |
  grep -v -E '^_Z(GV)?Z?N6tamsel' |
  grep -v -x -E 'stbi__g_failure_reason \.tbss|(stbi__parse_png_file\.)?invalid_chunk(\.[0-9]+)? \.tdata|stbiw__sbfailed \.tbss' |
  grep -v -x -E '(completed\.[0-9]+|__cpu_model|__cpu_features2|__dso_handle|__TMC_END__) \.(data|bss)' || true)
[ -z "$codec_writable" ] || { echo "writable globals of the codec:"; echo "$codec_writable"; fail=1; }

[ "$fail" = 0 ] && echo "ok: needs $needed; no test machinery or test-only code; no writable global but the error slots"
exit "$fail"
