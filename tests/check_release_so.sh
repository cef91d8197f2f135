#!/usr/bin/env bash
# The shipped library carries nothing but itself and ISA-L (the PNG decoder's
# inflater, a C library; named by the private libraries given): it needs no
# C++ runtime or unwinder of its own, holds no test machinery nor any code
# its exports never reach, and keeps no writable global state besides the
# error slots (its own and stb's), stb's out-of-memory flag and, for each
# format library it opens on first use (libwebp, libheif, libtiff; the
# SONAMEs after --), that library's function table and loading state. None
# of those is needed at start, directly or through another library, and
# none of their functions is referred to but through its table.
#   check_release_so.sh LIBRARY [PRIVATE_LIB...] [-- OPENED_SONAME...]
#   (e.g. m isal -- libheif.so.1)
set -euo pipefail
lib=$1
shift
private=" "
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  private+="$1 "
  shift
done
[ $# -gt 0 ] && shift
opened=("$@")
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

# The opened libraries are nowhere in what the loader maps at start, and the
# library names each (an absent name would be opened by no file).
loaded=$(ldd "$lib" | awk '{ print $1 }')
for soname in "${opened[@]}"; do
  grep -qx -F "$soname" <<<"$loaded" && { echo "loads $soname at start"; fail=1; }
  grep -qx -F "$soname" < <(strings -a "$lib") || { echo "never names $soname"; fail=1; }
done
bound=$(nm -D --undefined-only "$lib" | grep -E " (heif_|TIFF|_TIFF|WebP)" || true)
[ -z "$bound" ] || { echo "refers to a format library's functions at link time:"; echo "$bound"; fail=1; }

unwinding=$(nm -D "$lib" | grep -E "__gxx_personality|_Unwind_|__cxa_(throw|begin_catch|allocate)" || true)
[ -z "$unwinding" ] || { echo "unwinding or C++ runtime symbols:"; echo "$unwinding"; fail=1; }

# stb's invariant checks abort; only the fuzzer's build keeps them.
aborting=$(nm -D "$lib" | grep -wE "U (abort|__assert_fail)(@.*)?" || true)
[ -z "$aborting" ] || { echo "can abort its host:"; echo "$aborting"; fail=1; }

test_symbols=$(nm -C "$lib" | grep -E "test_hooks|countdown|isa_ceiling|live_(blocks|images)|limit_isa" || true)
[ -z "$test_symbols" ] || { echo "test machinery:"; echo "$test_symbols"; fail=1; }

# The whole-picture path the one operation replaced, and helpers only the
# tests call, live in the test build alone.
test_only=$(nm -C "$lib" | grep -E "tamsel::internal::(load_image(_at|_fd|_memory)?|sub_image|crop_and_release|resize_image|turn_upright|reference_thumbnail|square_at|square_thumbnail|jpeg::(avx2::)?idct_block_pair)\\(" || true)
[ -z "$test_only" ] || { echo "code only the tests call:"; echo "$test_only"; fail=1; }

# Writable objects (data, bss, thread-local) defined by the library's own code:
# the error slot, and the table and loading state of each opened library
# (libheif.so.1's are libheif and libheif_loading in the heif namespace).
allowed=('::s_err$')
for soname in "${opened[@]}"; do
  table=${soname%%.so*}
  format=${table#lib}
  format=${format%demux}
  allowed+=("^tamsel::internal::${format}::(\(anonymous namespace\)::)?${table}(_loading)?\$")
done
writable=$(nm -C --format=sysv --defined-only "$lib" |
  awk -F'|' '$7 ~ /^ *\.(data|bss|tdata|tbss) *$/ { sub(/ +$/, "", $1); print $1 }' |
  grep '^tamsel::' | grep -v -E "${allowed[@]/#/-e}" || true)
[ -z "$writable" ] || { echo "writable globals besides the error slot:"; echo "$writable"; fail=1; }

# Nor does stb's, but per thread: its failure reason and the unknown
# chunk message it points to (stb's error slot), and the encoder's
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
[ -z "$codec_writable" ] || { echo "writable globals of stb:"; echo "$codec_writable"; fail=1; }

# Nothing of the library's own code that its exports cannot reach: what only
# the tests (or the tool, which links the objects itself) call stays out. A
# function counts as reached from an export, from data that holds its address
# (tables, init arrays), or from a reached function's calls, jumps and
# address references.
unreachable=$(python3 - "$lib" <<'PYTHON' | c++filt
import re, subprocess, sys
lib = sys.argv[1]
def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
# Functions by address.
funcs = {}
for line in run('nm', '--defined-only', lib).splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in 'tTwWiI':
        funcs.setdefault(int(parts[0], 16), parts[2])
names = set(funcs.values())
roots = {line.split()[2] for line in run('nm', '-D', '--defined-only', lib).splitlines()
         if len(line.split()) == 3 and line.split()[1] in 'TtWwiI'}
# Every function whose address data holds (tables, vtables, init and fini
# arrays) may be called through it.
for line in run('readelf', '-rW', lib).splitlines():
    m = re.match(r'\s*[0-9a-f]+\s+[0-9a-f]+\s+R_X86_64_(RELATIVE|64|GLOB_DAT|JUMP_SLOT|IRELATIVE)\s+(\S+)?(.*)', line)
    if not m:
        continue
    tail = (m.group(2) or '') + m.group(3)
    for value in re.findall(r'\b([0-9a-f]{3,})\b', tail):
        address = int(value, 16)
        if address in funcs:
            roots.add(funcs[address])
    for name in re.findall(r'([A-Za-z_][\w.$@]*)', tail):
        name = name.split('@')[0]
        if name in names:
            roots.add(name)
# Calls, jumps and address references from each function's code.
edges = {}
current = None
for line in run('objdump', '-d', '--no-show-raw-insn', lib).splitlines():
    header = re.match(r'^[0-9a-f]+ <(.+)>:$', line)
    if header:
        current = header.group(1)
        edges.setdefault(current, set())
        continue
    if current is None:
        continue
    for target in re.findall(r'<([^>+]+)(?:\+0x[0-9a-f]+)?>', line):
        target = target.split('@')[0]
        if target != current:
            edges[current].add(target)
reached, todo = set(), list(roots)
while todo:
    name = todo.pop()
    if name in reached:
        continue
    reached.add(name)
    todo.extend(edges.get(name, ()))
unreached = sorted(n for n in names if n not in reached and n.startswith('_ZN6tamsel'))
print('\n'.join(unreached))
PYTHON
)
[ -z "$unreachable" ] || { echo "code the exports never reach:"; echo "$unreachable"; fail=1; }

[ "$fail" = 0 ] && echo "ok: needs $needed; opens ${opened[*]:-nothing} on first use; no test machinery or test-only code; nothing the exports never reach; no writable global but the error slots"
exit "$fail"
