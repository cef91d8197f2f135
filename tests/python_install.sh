#!/usr/bin/env bash
# Installs the Python binding the way the README says, without a network:
# into a virtual environment that sees the system's setuptools, with pip's
# build isolation off and no package index. Then imports the installed copy
# (not the source tree) and makes a thumbnail with it.
#   python_install.sh PYTHON SOURCE_DIR LIBRARY
set -euo pipefail
python=$1 source=$2 library=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy, so that the build leaves nothing in the source tree.
cp -r "$source/python" "$work/binding"
"$python" -m venv --system-site-packages "$work/venv" || fail "venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$work/binding" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }
rm -rf "$work/binding"

cd "$work"
env -u PYTHONPATH TAMSEL_LIBRARY="$library" "$work/venv/bin/python" -B - <<'PYTHON' || fail "installed binding"
import pathlib, struct, sys
import tamsel

installed = pathlib.Path(tamsel.__file__).resolve()
assert pathlib.Path(sys.prefix).resolve() in installed.parents, f"imported {installed}"
pathlib.Path("in.ppm").write_bytes(b"P6\n4 2\n255\n" + bytes(range(24)))
tamsel.square("in.ppm", "out.png", 2)
head = pathlib.Path("out.png").read_bytes()[:24]
assert head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (2, 2), head
print(f"ok: installed at {installed.parent}, thumbnail made")
PYTHON
