#!/usr/bin/env bash
# Installs the Python binding into a fresh venv (offline, with Debian's numpy and matplotlib
# through --system-site-packages) and runs its tests against the dev build's libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KORVEL_BUILD_DIR:-$root/build/dev}
if [ ! -f "$build/src/libkorvel-sim.so" ] || [ ! -f "$build/src/decode_api/libkorvel-decode.so" ]; then
  cmake --preset dev >/dev/null && cmake --build --preset dev -j "$(nproc)" --target korvel korvel-sim korvel-decode
fi
venv="$build/venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --quiet "$root/python"
cd "$build"
export KORVEL_LIB_DIR="$build/src"
export KORVEL_CAPTURES_DIR=${KORVEL_CAPTURES_DIR:-$root/tests/captures}
"$venv/bin/python" -c "import korvel; print('korvel', korvel.__file__)"
# Tests import the installed package: run them from outside the source tree.
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests" --import-mode=append
