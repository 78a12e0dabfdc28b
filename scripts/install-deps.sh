#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing korvel need.
# As root it runs apt-get; otherwise it prints the line to run.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libcli11-dev libfmt-dev zlib1g-dev nlohmann-json3-dev
  clang clang-format libclang-rt-14-dev doxygen
  mingw-w64 libz-mingw-w64-dev wine wine64
  # llvm-dlltool makes the Visual Studio import libraries, lld-link links a host with them;
  # unzip unpacks the Windows bundle in its tests.
  llvm lld unzip
  umockdev libumockdev-dev
  python3 python3-venv python3-pip python3-numpy python3-pytest python3-matplotlib python3-setuptools python3-wheel
  librsvg2-dev fonts-dejavu-core zlib1g-dev python3-jsonschema
  lintian udev help2man
)
# --with-sigrok: sigrok-cli, only to compare the bus decoder with it (scripts/compare-sigrok.sh).
if [ "${1:-}" = "--with-sigrok" ]; then
  packages+=(sigrok-cli)
fi
# The capture viewer's lint and browser tests: Debian's chromium, and Node.js with npm (a
# Node.js that brings its own npm, as on this machine, is kept).
packages+=(chromium)
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages; run as root:"
  echo "  apt-get update && apt-get install -y ${missing[*]}"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# A dpkg run cut short (a machine stopped mid-install) blocks every later apt-get: finish it.
[ -z "$(dpkg --audit 2>/dev/null)" ] || dpkg --configure -a
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
