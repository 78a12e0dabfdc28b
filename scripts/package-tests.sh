#!/usr/bin/env bash
# The packages stage of the test command: builds the Debian packages with the release preset
# (only what is packaged), checks them with lintian, installs them with apt-get, uses them as
# a user would from a folder outside the source tree with the source and build trees hidden,
# checks that udev accepts the rule, then removes them and checks that nothing is left.
#
# Run as root (it installs packages), on a machine where nothing else needs korvel's packages
# for the minute it runs: any installed korvel package is purged first and at the end.
#   KORVEL_PACKAGE_BUILD_DIR   the build folder (default build/packages)
set -euo pipefail

families=(qsfp qsfp-dd sfp osfp sfp-dd)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# --- the checks a user makes, run as nobody from the scratch folder -------------------------
user_checks() {
  local work=$1 version
  version=$(cat "$work/version")
  cd "$work"
  echo "-- as $(id -un) in $work, PATH=$PATH"
  [ "$(command -v korvel)" = /usr/bin/korvel ] || fail "korvel is not /usr/bin/korvel"

  echo "-- the README's C host, built with pkg-config"
  for library in korvel korvel-sim korvel-decode; do
    [ "$(pkg-config --modversion "$library")" = "$version" ] ||
      fail "pkg-config $library says $(pkg-config --modversion "$library"), not $version"
  done
  # shellcheck disable=SC2046 # pkg-config's words are meant to split
  cc -std=c99 -Wall -Wextra -Werror host.c $(pkg-config --cflags --libs korvel-sim) -o host-sim
  [ "$(./host-sim)" = "identifier 03" ] || fail "the C host on the simulated bench printed '$(./host-sim)'"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror host.c $(pkg-config --cflags --libs korvel) -o host-usb
  ./host-usb >/dev/null || fail "the C host linked with the driver library failed"
  grep -q -E "libkorvel.so.0 => (/usr)?/lib/" <<<"$(ldd ./host-usb)" || fail "host-usb does not use the installed libkorvel"

  echo "-- the C host and a version check, built with CMake and find_package(korvel)"
  cmake -S cmake-host -B cmake-host/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORVEL_VERSION_WANTED="$version" >/dev/null
  cmake --build cmake-host/build >/dev/null
  [ "$(cmake-host/build/host)" = "identifier 03" ] || fail "the CMake host printed '$(cmake-host/build/host)'"
  [ "$(cmake-host/build/versions)" = "$version $version" ] ||
    fail "headers and korvel_decode_version(): '$(cmake-host/build/versions)', not $version"
  if cmake -S cmake-host -B cmake-host/wrong -G Ninja -DKORVEL_COMPONENTS=nosuch \
    -DKORVEL_VERSION_WANTED="$version" >cmake-host/wrong.log 2>&1 ||
    ! grep -q "has no component 'nosuch'" cmake-host/wrong.log; then
    cat cmake-host/wrong.log
    fail "find_package(korvel COMPONENTS nosuch) did not fail with its reason"
  fi

  echo "-- the tool"
  korvel --sim demo --plot demo.svg >demo.txt 2>&1 || { cat demo.txt; fail "korvel --sim demo"; }
  grep -q "<svg" demo.svg || fail "korvel --sim demo wrote no picture"
  for family in "${families[@]}"; do
    korvel --sim --virtual-clock --family "$family" module >"module-$family.txt" ||
      fail "korvel --sim --family $family module"
    grep -q "KORVEL-SIM" "module-$family.txt" || fail "korvel module ($family) shows no vendor name"
  done
  korvel decode x.sr >decode.txt || fail "korvel decode x.sr"
  grep -q "STARTs" decode.txt || fail "korvel decode x.sr printed no START count"
  grep -q '^\.SH SYNOPSIS' <<<"$(zcat /usr/share/man/man1/korvel.1.gz)" || fail "no manual page of korvel"

  echo "-- Python: the installed package and the README's sample"
  /usr/bin/python3 - "$version" <<'EOF'
import importlib.metadata, sys
import korvel
assert korvel.__file__.startswith("/usr/lib/python3/dist-packages/korvel/"), korvel.__file__
assert importlib.metadata.version("korvel") == sys.argv[1], importlib.metadata.version("korvel")
for kind in ("driver", "sim", "decode"):
    print(kind, korvel.find_library(kind))
EOF
  local sample samples=0
  for sample in sample*.py; do
    samples=$((samples + 1))
    /usr/bin/python3 "$sample" >"$sample.txt" 2>&1 || { cat "$sample.txt"; fail "the README's Python sample $sample"; }
    if grep -q 'bus\.png' "$sample"; then
      [ -s bus.png ] || fail "the README's Python sample $sample wrote no bus.png"
    fi
  done
  echo "   $samples samples ran"

  echo "-- korvel --version"
  korvel --help >help.txt
  if grep -q -e "--version" help.txt; then
    korvel --version >tool-version.txt 2>&1 || { cat tool-version.txt; fail "korvel --version"; }
    sed 's/^/   /' tool-version.txt
    grep -q -F "$version" tool-version.txt || fail "korvel --version does not name $version"
  else
    echo "   NOT CHECKED: this korvel offers no --version yet"
  fi
  echo "   ok"
}

# --- udev: the rule applied to fake instruments (umockdev); udevadm test writes under /run,
# which the caller makes private where it can ---------------------------------------------
udev_checks() {
  local work=$1 rule=/usr/lib/udev/rules.d/70-korvel.rules group
  group=$(getent group plugdev | cut -d: -f3)
  [ -n "$group" ] || fail "no plugdev group"
  # vendor product | expected: "yes" the rule gives access, "no" it leaves the device alone
  local cases=(
    "04d8 00b2 yes" "04d8 466d yes" "04d8 466e yes" "04d8 466f yes" "04d8 4670 yes"
    "04d8 000a no" "1d6b 0002 no" "0424 466f no"
  )
  local n=0 row vendor product expect log
  for row in "${cases[@]}"; do
    read -r vendor product expect <<<"$row"
    n=$((n + 1))
    cat >"$work/device$n.umockdev" <<EOF
P: /devices/usb9/9-$n
N: bus/usb/009/$(printf %03d $((n + 1)))
E: DEVNAME=/dev/bus/usb/009/$(printf %03d $((n + 1)))
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: BUSNUM=009
E: DEVNUM=$(printf %03d $((n + 1)))
A: busnum=9\n
A: devnum=$((n + 1))\n
A: idVendor=$vendor\n
A: idProduct=$product\n
EOF
    log="$work/udev$n.log"
    umockdev-run --device "$work/device$n.umockdev" -- udevadm test "/sys/devices/usb9/9-$n" >"$log" 2>&1 ||
      { cat "$log"; fail "udevadm test on $vendor:$product"; }
    grep -q "^Reading rules file: $rule$" "$log" || fail "udev did not read $rule"
    # Every other line naming the rule file is the rule applied to the device; anything
    # else (an invalid key, an unknown group) is udev refusing part of it.
    if grep -F "$rule" "$log" | grep -v -E "^Reading rules file: |^9-$n: $rule:[0-9]+ (GROUP|MODE) "; then
      fail "udev complains about $rule"
    fi
    local applied=no
    if grep -q -E "^9-$n: $rule:[0-9]+ GROUP $group$" "$log" &&
      grep -q -E "^9-$n: $rule:[0-9]+ MODE 0660$" "$log" && grep -q "^TAGS=.*:uaccess:" "$log"; then
      applied=yes
    elif grep -q -E "^9-$n: $rule:" "$log"; then
      applied=partly
    fi
    [ "$applied" = "$expect" ] || fail "$vendor:$product: rule applied '$applied', expected '$expect' (see $log)"
  done
  echo "   udev: ${#cases[@]} devices, rule applied to the five instruments only"
}

if [ "${1:-}" = "--user-checks" ]; then
  user_checks "$2"
  exit 0
fi
if [ "${1:-}" = "--udev-checks" ]; then
  udev_checks "$2"
  exit 0
fi

# --- the stage -----------------------------------------------------------------------------
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KORVEL_JOBS:-$(nproc)}
build=${KORVEL_PACKAGE_BUILD_DIR:-$root/build/packages}
[ "$(id -u)" -eq 0 ] || fail "the packages stage installs packages: run it as root"
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }

# korvel's packages known to dpkg, whatever their version (libkorvel*, korvel, python3-korvel).
installed_packages() {
  { dpkg-query -W -f='${Package} ${Status}\n' 'libkorvel*' korvel python3-korvel 2>/dev/null || true; } |
    awk '$NF != "not-installed" {print $1}'
}
purge_packages() {
  local present
  present=$(installed_packages)
  if [ -n "$present" ]; then
    # shellcheck disable=SC2086
    apt_get purge $present >/dev/null
  fi
}
korvel_files() {
  find /usr /etc /var/lib/dpkg/info -xdev -iname '*korvel*' 2>/dev/null | LC_ALL=C sort
}

echo "== build: release preset, tests and benchmarks off, in $build"
rm -f "$build"/*.deb
cmake --preset release -B "$build" -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target package
debs=("$build"/korvel*.deb)
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
[ ${#debs[@]} -eq 6 ] || fail "expected 6 packages, got ${debs[*]}"
version=$(sed -n 's/^project(korvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
for deb in "${debs[@]}"; do
  printf '   %-45s %s\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Depends)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$deb is not version $version-1"
done

echo "== every file of a full install is in a package"
rm -rf "$build/full-install"
DESTDIR="$build/full-install" cmake --install "$build" >/dev/null
(cd "$build/full-install" && find . ! -type d | sed 's,^\.,,' | LC_ALL=C sort) >"$build/full-install.txt"
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar t; done |
  sed -n 's,^\./,/,p' | grep -v '/$' | LC_ALL=C sort -u >"$build/packaged.txt"
unpackaged=$(LC_ALL=C comm -23 "$build/full-install.txt" "$build/packaged.txt")
[ -z "$unpackaged" ] || fail "installed but in no package (an install rule without COMPONENT?): $unpackaged"

echo "== pkg-config files name the prefix given at installation"
elsewhere="$build/elsewhere"
rm -rf "$elsewhere"
cmake --install "$build" --prefix "$elsewhere" --component dev >/dev/null
pc_dir=$(dirname "$(find "$elsewhere" -name korvel-decode.pc)")
for library in korvel korvel-sim korvel-decode; do
  read -r -a words <<<"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs "$library")"
  flags="${words[*]}"
  [ "$flags" = "-I$elsewhere/include -L$elsewhere/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH) -l$library" ] ||
    fail "pkg-config $library after --prefix $elsewhere: $flags"
done

echo "== lintian"
# lintian runs as nobody, on copies in a folder of its own: the build tree may sit below a
# folder that nobody cannot enter (a clone in /root, a mktemp folder).
lint_dir=$(mktemp -d /tmp/korvel-lintian.XXXXXX)
chmod 755 "$lint_dir"
cp "${debs[@]}" "$lint_dir/"
chmod a+r "$lint_dir"/*.deb
lintian_log="$build/lintian.txt"
if ! (cd "$lint_dir" && setpriv --reuid=65534 --regid=65534 --clear-groups env -i \
  PATH=/usr/bin:/bin HOME=/tmp lintian --fail-on error --info --display-level ">=pedantic" \
  --show-overrides --tag-display-limit 0 "$lint_dir"/*.deb) >"$lintian_log" 2>&1; then
  cat "$lintian_log"
  fail "lintian reports errors"
fi
rm -rf "$lint_dir"
grep -E "^[EWIPO]: " "$lintian_log" | sort | uniq -c | sed 's/^/   /' || echo "   no tags"

echo "== install with apt-get"
# A dpkg run cut short (a machine stopped mid-install or mid-purge) blocks every apt-get: finish it.
[ -z "$(dpkg --audit 2>/dev/null)" ] || dpkg --configure -a >"$build/dpkg-configure.txt"
purge_packages
before=$(korvel_files)
trap purge_packages EXIT
apt_get install --no-install-recommends "${debs[@]}" >"$build/apt-install.txt" ||
  { cat "$build/apt-install.txt"; fail "apt-get install"; }
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] || fail "$package not installed"
done
installed=$(dpkg -L "${packages[@]}" | LC_ALL=C sort -u)
grep -q -E "libkorvel-sim.so.0 .*=> (/usr)?/lib/" <<<"$(ldconfig -p)" || fail "the loader's cache lacks libkorvel-sim.so.0"
for link in libkorvel.so.0 libkorvel-sim.so.0 libkorvel-decode.so.0; do
  echo "   $link -> $(readlink "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$link")"
done
# No installed file may point back into the build machine's trees.
for file in $installed; do
  if [ ! -f "$file" ] || [ -L "$file" ]; then continue; fi
  for tree in "$root" "$build"; do
    if grep -q -F -- "$tree" "$file" || { [[ $file == *.gz ]] && grep -q -F -- "$tree" <<<"$(zcat "$file")"; }; then
      fail "$file names the source or build tree $tree"
    fi
  done
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
driver_package=$(dpkg -S "/usr/lib/$multiarch/libkorvel.so.0" | cut -d: -f1)
[ "$(dpkg -S /usr/lib/udev/rules.d/70-korvel.rules | cut -d: -f1)" = "$driver_package" ] ||
  fail "the udev rule is not /usr/lib/udev/rules.d/70-korvel.rules of $driver_package"

echo "== use, from outside the source tree"
work=$(mktemp -d /tmp/korvel-packages.XXXXXX)
cp "$0" "$work/package-tests.sh"
echo "$version" >"$work/version"
awk '/^## Using the library from a host program/{s=1} s&&/^```c$/{c=1;next} c&&/^```$/{exit} c' \
  "$root/README.md" >"$work/host.c"
# Every Python block of the README's Python section, one file each.
awk -v dir="$work" '/^## /{s=($0 == "## Python")} s&&/^```python$/{n++; c=1; next} c&&/^```$/{c=0; next}
  c {print > (dir "/sample" n ".py")}' "$root/README.md"
if [ ! -s "$work/host.c" ] || [ ! -s "$work/sample1.py" ]; then
  fail "no C host or Python sample found in README.md"
fi
# The capture files the samples name, as a user would have them.
cp "$root/tests/captures/ds3231_ex1.csv" "$work/scope.csv"
for name in x.sr session.sr; do cp "$root/tests/captures/ds3231_ex1.sr" "$work/$name"; done
mkdir -p "$work/cmake-host" "$work/tmp"
cp "$work/host.c" "$work/cmake-host/host.c"
cat >"$work/cmake-host/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(korvel_host LANGUAGES C)
set(KORVEL_COMPONENTS sim decode CACHE STRING "")
find_package(korvel ${KORVEL_VERSION_WANTED} REQUIRED COMPONENTS ${KORVEL_COMPONENTS})
add_executable(host host.c)
target_link_libraries(host PRIVATE korvel::sim)
add_executable(versions versions.c)
target_link_libraries(versions PRIVATE korvel::decode)
EOF
cat >"$work/cmake-host/versions.c" <<'EOF'
#include <korvel/decode.h>
#include <korvel/version.h>
#include <stdio.h>

int main(void) {
    printf("%s %s\n", KORVEL_VERSION_STRING, korvel_decode_version());
    return 0;
}
EOF
chown -R 65534:65534 "$work"
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin
  HOME="$work" TMPDIR="$work/tmp" LANG=C.UTF-8 bash "$work/package-tests.sh" --user-checks "$work")
hide="mount -t tmpfs -o size=1m,mode=755 korvel-hidden '$root'"
case $build in "$root"/*) ;; *) hide="$hide && mount -t tmpfs -o size=1m korvel-hidden '$build'" ;; esac
cd "$work"
if unshare -m true 2>/dev/null; then
  echo "   (the source tree $root and the build tree hidden in a mount namespace)"
  unshare -m bash -c "$hide && exec \"\$@\"" hide "${as_user[@]}"
  unshare -m bash -c "mount -t tmpfs korvel-run /run && exec bash '$work/package-tests.sh' --udev-checks '$work'"
else
  echo "   (no mount namespace here: the source tree stays visible, nothing may name it)"
  "${as_user[@]}"
  if [ -S /run/udev/control ]; then
    echo "   udev: SKIPPED, udevd is running and /run cannot be made private here"
  else
    run_udev_existed=$([ -e /run/udev ] && echo yes || echo no)
    udev_checks "$work"
    [ "$run_udev_existed" = yes ] || rm -rf /run/udev
  fi
fi

echo "== remove"
trap - EXIT
apt_get purge "${packages[@]}" >"$build/apt-purge.txt" || { cat "$build/apt-purge.txt"; fail "apt-get purge"; }
[ -z "$(installed_packages)" ] || fail "still installed: $(installed_packages)"
for file in $installed; do
  if [ -e "$file" ] && [ ! -d "$file" ]; then
    fail "$file is left behind"
  fi
done
after=$(korvel_files)
[ "$before" = "$after" ] || fail "left behind: $(diff <(echo "$before") <(echo "$after") | grep '^>')"
! grep -q libkorvel <<<"$(ldconfig -p)" || fail "the loader's cache still lists libkorvel"
! /usr/bin/python3 -c "import korvel" 2>/dev/null || fail "python3 still imports korvel"
cd /
rm -rf "$work"
echo "packages: ${#debs[@]} built, lintian clean of errors, installed, used and removed"
