#!/usr/bin/env bash
# The Python binding's tests, as a user meets the binding: the README's install steps into a
# fresh venv (the libraries with `cmake --install --prefix`, the package with pip, offline, with
# Debian's numpy and matplotlib through --system-site-packages), then pytest from a folder
# outside the source tree, with no KORVEL_LIB_DIR: the package must find what was installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KORVEL_BUILD_DIR:-$root/build/dev}
jobs=${KORVEL_JOBS:-$(nproc)}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset dev >/dev/null
fi
cmake --build "$build" -j "$jobs" >/dev/null
venv="$build/venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
cmake --install "$build" --prefix "$venv" >/dev/null
"$venv/bin/pip" install --no-index --quiet "$root/python"
unset KORVEL_LIB_DIR PYTHONPATH
export KORVEL_CAPTURES_DIR=${KORVEL_CAPTURES_DIR:-$root/tests/captures}
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
"$venv/bin/python" -c "import korvel; print('korvel', korvel.__file__, korvel.find_library('sim'))"
"$venv/bin/python" -m pytest -q -p no:cacheprovider --import-mode=append "$root/python/tests"
