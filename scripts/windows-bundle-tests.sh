#!/usr/bin/env bash
# The Windows bundle as a Windows user meets it, run by the Windows stage after the test
# programs: `cmake --build --preset mingw --target package`, unzipped into a fresh folder whose
# path has spaces and characters outside any one code page, run under wine in a fresh prefix
# with nothing of the build tree on its path.
#
#   - what the bundle holds, that its programs need only the system's DLLs and each other, and
#     that no file in it names a folder of the build machine;
#   - the export tables, the .def files and the Visual Studio import libraries name the same
#     functions with the same ordinals; korvel-decode.dll exports what decode.h and module.h
#     declare;
#   - the version resources, read back with windres, and as korvel.exe --version prints them;
#   - the headers in Visual Studio's C and C++ (clang in its MSVC mode, GNU extensions warned
#     as errors), and a C host compiled that way and linked by lld-link against korvel.lib,
#     and against korvel-sim.lib, run under wine;
#   - korvel.exe against the Linux tool: the same exit status, standard output, standard error
#     and written files for the simulated bench's commands and for decoding every shared
#     capture as CSV, sigrok session and VCD, bad files and bad input included;
#   - an interrupted write (Ctrl-C, a killed process) leaves no file behind.
#
#   KORVEL_WINDOWS_BUILD   the mingw build folder (default build/mingw, configured already)
#   KORVEL_LINUX_BUILD     the Linux build whose tool is the reference (default build/dev)
#   KORVEL_KEEP_BUNDLE=1   keep the scratch folder and say where it is
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KORVEL_WINDOWS_BUILD:-$root/build/mingw}
linux_build=${KORVEL_LINUX_BUILD:-$root/build/dev}
jobs=${KORVEL_JOBS:-8}
python=/usr/bin/python3 # Debian's, with numpy
version=$(sed -n 's/^project(korvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
abi_version() { sed -n "s/^set(KORVEL_ABI_VERSION_$1 \([0-9.]*\))/\1/p" cmake/KorvelVersions.cmake; }

for tool in x86_64-w64-mingw32-objdump x86_64-w64-mingw32-windres llvm-dlltool lld-link clang wine unzip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)"; exit 1; }
done

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() {
  failed=$((failed + 1))
  echo "FAIL $1"
  [ $# -gt 1 ] && printf '%s\n' "$2" | head -n 30 | sed 's/^/   | /'
}

start=$SECONDS
echo "-- the bundle"
cmake --build "$build" -j "$jobs" --target package >"$build/package.log" 2>&1 ||
  { tail -n 30 "$build/package.log"; exit 1; }
zip=$build/korvel-$version-win64.zip
[ -f "$zip" ] || { echo "no $zip"; exit 1; }
if [ "$linux_build" = "$root/build/dev" ]; then
  cmake --preset dev >/dev/null || exit 1
fi
cmake --build "$linux_build" -j "$jobs" --target korvel-cli korvel-sim >/dev/null || exit 1
linux_korvel=$linux_build/tools/korvel

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel bundle.XXXXXX")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/korvel-wine.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$prefix"
  if [ "${KORVEL_KEEP_BUNDLE:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
home="$work/Programme été – Прием 日本"
mkdir -p "$home"
unzip -q "$zip" -d "$home" || exit 1
bundle="$home/korvel-$version-win64"
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# --- what is in it ---------------------------------------------------------------------------
headers=$(cd include && ls korvel/*.h)
expected_files="LICENSE README.md bin/korvel-decode.dll bin/korvel-sim.dll bin/korvel.dll bin/korvel.exe
  $(printf 'include/%s ' $headers) include/korvel/version.h
  lib/korvel-decode.def lib/korvel-decode.lib lib/korvel-sim.def lib/korvel-sim.lib lib/korvel.def
  lib/korvel.lib lib/libkorvel-decode.dll.a lib/libkorvel-sim.dll.a lib/libkorvel.dll.a
  lib/cmake/korvel/korvelConfig.cmake lib/pkgconfig/korvel.pc python/korvel/__init__.py"
missing=""
for f in $expected_files; do [ -f "$bundle/$f" ] || missing+=" $f"; done
[ -z "$missing" ] && ok || bad "the bundle lacks:$missing"
# The system's DLLs, and korvel-decode.dll beside korvel.exe: no runtime DLL to ship.
for pe in "$bundle"/bin/*; do
  extra=$(x86_64-w64-mingw32-objdump -p "$pe" | awk '/DLL Name:/ {print tolower($3)}' |
    grep -vxE 'kernel32.dll|msvcrt.dll|advapi32.dll|setupapi.dll|shell32.dll|version.dll|korvel-decode.dll')
  [ -z "$extra" ] && ok || bad "$(basename "$pe") needs DLLs that are not in the system or the bundle" "$extra"
done
leaks=$(grep -rlF -e "$root" -e "$build" "$bundle" 2>/dev/null)
[ -z "$leaks" ] && ok || bad "files that name the build machine's folders" "$leaks"

# --- export tables, .def files and import libraries ------------------------------------------
dll_exports() { # ORDINAL NAME of a DLL's export table
  x86_64-w64-mingw32-objdump -p "$1" | awk '
    /^Ordinal Base/ {base = $3}
    /^\[Ordinal\/Name Pointer\] Table/ {names = 1; next}
    names && /^\t\[/ {gsub(/[\[\]]/, " "); print base + $1, $2; next}
    names && !/^\t\[/ {names = 0}' | LC_ALL=C sort -k2
}
def_entries() { awk '$2 ~ /^@[0-9]+$/ {sub("@", "", $2); print $2, $1}' "$1" | LC_ALL=C sort -k2; }
for library in korvel korvel-sim korvel-decode; do
  exports=$(dll_exports "$bundle/bin/$library.dll")
  def=$(def_entries "$bundle/lib/$library.def")
  imports=$("$python" tests/windows/import_library.py "$bundle/lib/$library.lib" --dll "$library.dll" | LC_ALL=C sort -k2)
  [ -n "$exports" ] && [ "$exports" = "$def" ] && ok ||
    bad "$library.dll's exports differ from $library.def" "$(diff <(echo "$def") <(echo "$exports"))"
  [ "$imports" = "$def" ] && ok ||
    bad "$library.lib differs from $library.def" "$(diff <(echo "$def") <(echo "$imports"))"
done
[ "$(def_entries "$bundle/lib/korvel.def" | wc -l)" = 36 ] && ok || bad "korvel.def does not name 36 exports"
declared=$("$python" -c '
import re, sys
text = "".join(open(name).read() for name in sys.argv[1:])
print("\n".join(sorted(set(re.findall(r"KORVEL_(?:DECODE|MODULE)_API[^;(]*?\b(korvel_\w+)\s*\(", text)))))
' "$bundle/include/korvel/decode.h" "$bundle/include/korvel/module.h")
exported=$(dll_exports "$bundle/bin/korvel-decode.dll" | awk '{print $2}' | LC_ALL=C sort)
[ "$declared" = "$(LC_ALL=C sort <<<"$exported")" ] && ok ||
  bad "korvel-decode.dll exports other functions than decode.h and module.h declare" "$(diff <(echo "$declared") <(echo "$exported"))"

# --- version resources -----------------------------------------------------------------------
for pe in korvel.dll korvel-sim.dll korvel-decode.dll korvel.exe; do
  base=${pe%.*}
  file_version=$(abi_version "$base")
  [ "$pe" = korvel.exe ] && file_version=$version
  rc=$(x86_64-w64-mingw32-windres -i "$bundle/bin/$pe" -O rc 2>&1)
  value() { sed -n "s/^ *VALUE \"$1\", \"\(.*\)\"$/\1/p" <<<"$rc"; }
  # windres leaves out a FILEVERSION of 0, 0, 0, 0.
  numbers=$(sed -n 's/^ *FILEVERSION \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\)$/\1.\2.\3.\4/p' <<<"$rc")
  problems=""
  [ "${numbers:-0.0.0.0}" = "$file_version.0" ] || problems+=" FILEVERSION ${numbers:-0.0.0.0};"
  [ "$(value FileVersion)" = "$file_version" ] || problems+=" FileVersion '$(value FileVersion)';"
  [ "$(value ProductVersion)" = "$version" ] || problems+=" ProductVersion '$(value ProductVersion)';"
  [ "$(value OriginalFilename)" = "$pe" ] || problems+=" OriginalFilename '$(value OriginalFilename)';"
  [ "$(value CompanyName)" = "The korvel developers" ] || problems+=" CompanyName '$(value CompanyName)';"
  [ "$(value ProductName)" = korvel ] || problems+=" ProductName '$(value ProductName)';"
  [ -n "$(value FileDescription)" ] || problems+=" no FileDescription;"
  [ -z "$problems" ] && ok || bad "the version resource of $pe (file version $file_version, product $version):$problems" "$rc"
done

# --- Visual Studio: the headers, and a C host linked against korvel.lib -----------------------
msvc=(clang --target=x86_64-pc-windows-msvc -fms-compatibility-version=19.30 -ffreestanding
  -Wall -Wextra -pedantic -Wgnu -Werror -I"$bundle/include")
{
  for header in $headers korvel/version.h; do printf '#include <%s>\n' "$header"; done
  printf 'int korvel_headers;\n'
} >"$work/headers.c"
for std in c99 c11 c17 c++14 c++17 c++20; do
  language=c
  [[ $std == c++* ]] && language=c++
  for import in "" -DKORVEL_DLLIMPORT; do
    out=$("${msvc[@]}" -x "$language" -std="$std" $import -fsyntax-only "$work/headers.c" 2>&1) && ok ||
      bad "the headers in MSVC's $std $import" "$out"
  done
done
hosts="$work/host"
mkdir -p "$hosts"
printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess\n    GetStdHandle\n    WriteFile\n' >"$hosts/kernel32.def"
llvm-dlltool -m i386:x86-64 -d "$hosts/kernel32.def" -l "$hosts/kernel32.lib"
cp tests/captures/ds3231_ex1.sr "$hosts/capture.sr"
reference=$("$linux_korvel" --json decode tests/captures/ds3231_ex1.sr |
  "$python" -c 'import json, sys; b = json.load(sys.stdin)["bus"]["summary"]; print(b["segments"], b["starts"], b["stops"])')
for variant in korvel korvel-sim; do
  defines=""
  [ $variant = korvel-sim ] && defines="-DKORVEL_HOST_SIM -DKORVEL_DLLIMPORT"
  # shellcheck disable=SC2086
  out=$("${msvc[@]}" -std=c11 -fno-builtin -O2 $defines -c tests/windows/msvc_host.c -o "$hosts/$variant.obj" 2>&1 &&
    lld-link /nologo /nodefaultlib /entry:hostMain /subsystem:console "/out:$hosts/$variant-host.exe" \
      "$hosts/$variant.obj" "$bundle/lib/$variant.lib" "$bundle/lib/korvel-decode.lib" "$hosts/kernel32.lib" 2>&1)
  [ $? = 0 ] || { bad "the Visual Studio host against $variant.lib does not build" "$out"; continue; }
  # The DLLs of the bundle, the way a host finds them when bin is on its PATH.
  run=$(cd "$hosts" && WINEPREFIX=$prefix WINEDEBUG=-all WINEPATH="$(winpath "$bundle/bin")" \
    wine "$hosts/$variant-host.exe" </dev/null 2>&1)
  status=$?
  if [ $status = 0 ] && grep -qx "decode: $reference" <<<"$run" && grep -qE '^[1-9][0-9]* passed, 0 failed$' <<<"$run"; then
    ok
  else
    bad "the Visual Studio host against $variant.lib (status $status, expected 'decode: $reference')" "$run"
  fi
done
# The CMake package names the MinGW import libraries, and the Visual Studio ones for an MSVC
# host (no MSVC here: the project says it is one, which is all the package looks at).
mkdir -p "$work/cmake-probe"
cat >"$work/cmake-probe/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.20)
project(probe NONE)
set(MSVC ${AS_MSVC})
find_package(korvel REQUIRED COMPONENTS sim decode)
foreach(target korvel::korvel korvel::sim korvel::decode)
  get_target_property(implib ${target} IMPORTED_IMPLIB_RELEASE)
  get_filename_component(implib "${implib}" NAME)
  message(STATUS "implib ${implib}")
endforeach()
PROBE
for as_msvc in OFF ON; do
  found=$(cmake -S "$work/cmake-probe" -B "$work/cmake-probe/build-$as_msvc" -DAS_MSVC=$as_msvc \
    -DCMAKE_PREFIX_PATH="$bundle" 2>&1 | sed -n 's/^-- implib //p' | tr '\n' ' ')
  expected="libkorvel.dll.a libkorvel-sim.dll.a libkorvel-decode.dll.a "
  [ $as_msvc = ON ] && expected="korvel.lib korvel-sim.lib korvel-decode.lib "
  [ "$found" = "$expected" ] && ok || bad "find_package(korvel) with MSVC $as_msvc names '$found'" ""
done
echo "checked the bundle's files, tables, resources and Visual Studio host in $((SECONDS - start)) s"

# --- korvel.exe against the Linux tool --------------------------------------------------------
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree=;mshtml="
unset WINEPATH
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
exe=$bundle/bin/korvel.exe
captures="$work/Mesures été"
mkdir -p "$captures" "$work/linux/Прием 日本" "$work/windows/Прием 日本"
names=""
for f in tests/captures/*.sr tests/captures/bus-quirks/*.sr; do
  n=$(basename "$f" .sr)
  names+=" $n"
  cp "${f%.sr}.sr" "${f%.sr}.csv" "$captures/"
  "$python" tests/windows/sr_to_vcd.py "$f" "$captures/$n.vcd" || bad "no VCD form of $n"
done
printf 'this is not a zip archive\n' >"$captures/not a session.sr"
head -c 300 tests/captures/ds3231_ex1.sr >"$captures/cut short.sr"
printf 'time,scl,sda\n0,3.3\n' >"$captures/one column short.csv"

# Runs the same command line with both tools, each in its own folder, and compares the exit
# status, standard output and standard error. same_json compares the output as JSON whose
# numbers may differ in their last bits: the two C libraries' log10 differ by an ulp, which
# shows in the 17 digits of a dBm value. same_but_first_line leaves out a first line that
# names the library file.
compare_runs() {
  local how=$1 out_l out_w err_l err_w
  shift
  out_l=$(cd "$work/linux" && "$linux_korvel" "$@" 2>"$work/err-linux"; echo "status $?")
  local attempt
  for attempt in 1 2; do
    out_w=$(cd "$work/windows" && wine "$exe" "$@" 2>"$work/err-windows" </dev/null; echo "status $?")
    err_w=$(cat "$work/err-windows")
    # Nothing printed and a failure: wine did not start the program (seen under heavy load).
    # It gets one more try; a program that printed anything gets none.
    [[ $out_w =~ ^status\ [1-9][0-9]*$ ]] && [ -z "$err_w" ] || break
  done
  err_l=$(cat "$work/err-linux")
  local equal=0
  case $how in
    text) [ "$out_l" = "$out_w" ] && equal=1 ;;
    first) [ "$(tail -n +2 <<<"$out_l")" = "$(tail -n +2 <<<"$out_w")" ] &&
      [[ $(head -n 1 <<<"$out_w") == *"$(winpath "$bundle/bin/korvel-sim.dll")" ]] && equal=1 ;;
    json) "$python" - "$out_l" "$out_w" <<'PY' && equal=1 ;;
import json, math, sys
def close(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and \
            abs(a - b) <= 4 * math.ulp(max(abs(a), abs(b)))
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(close(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(close, a, b))
    return a == b
def parse(text):
    body, _, status = text.rpartition("\nstatus ")
    return json.loads(body), status
(linux, linux_status), (windows, windows_status) = map(parse, sys.argv[1:])
sys.exit(0 if linux_status == windows_status and close(linux, windows) else 1)
PY
  esac
  if [ $equal = 1 ] && [ "$err_l" = "$err_w" ]; then
    ok
  else
    bad "korvel $* differs from the Linux tool" \
      "$(diff <(printf '%s\n' "$out_l" "stderr:" "$err_l") <(printf '%s\n' "$out_w" "stderr:" "$err_w"))"
  fi
}
same() { compare_runs text "$@"; }
same_json() { compare_runs json "$@"; }
same_but_first_line() { compare_runs first "$@"; }

sim=(--sim --virtual-clock)
same "${sim[@]}" list
same "${sim[@]}" --json list
for family in qsfp qsfp-dd sfp osfp sfp-dd; do
  same "${sim[@]}" -f "$family" module
  same_json "${sim[@]}" --json -f "$family" module
done
same "${sim[@]}" -f qsfp module --hex
same "${sim[@]}" -f sfp ping
same "${sim[@]}" -f sfp i2c dump 0x50
same "${sim[@]}" -f qsfp-dd i2c read 0x50 128 8 --page 0x11 --bank 1
same "${sim[@]}" -f sfp signal list
same "${sim[@]}" -f sfp signal drive TX_Disable 1
same "${sim[@]}" -f qsfp signal pullup ResetL
same "${sim[@]}" -f sfp i2c scan
same "${sim[@]}" --json -f qsfp i2c write 0x50 127 3
same "${sim[@]}" -f osfp i2c pullup SDA
same "${sim[@]}" -f qsfp level vcc 7
same "${sim[@]}" -f sfp master config --frequency 400
same "${sim[@]}" -f sfp slave eeprom read 0 16 --bank 1
same "${sim[@]}" -f sfp direction
same "${sim[@]}" -f osfp monitor signal --analogue 1 -n 500 -o "Прием 日本/analogue.csv"
same completion bash
same_but_first_line "${sim[@]}" demo --plot "Прием 日本/démo.svg"
same "${sim[@]}" -f sfp monitor vcc -n 1000 -o "Прием 日本/supply été.csv"
same "${sim[@]}" -f qsfp monitor i2c -n 2000 --decode
same -f sfp ping # no instrument: the Windows layer finds none through SetupAPI
same --help
same decode --help
echo "compared the simulated bench's commands in $((SECONDS - start)) s"

for n in $names; do
  for form in csv sr vcd; do
    same decode "../Mesures été/$n.$form"
    same --json decode "../Mesures été/$n.$form"
  done
  same decode "../Mesures été/$n.csv" --exports
  same decode "../Mesures été/$n.sr" --timing
done
same decode "../Mesures été/ds3231_ex1.sr" --exports --plot "Прием 日本/bus plot été.svg"
same view "../Mesures été/pca9571_warning.sr" -o "Прием 日本/vue.html"
for bad_input in "not a session.sr" "cut short.sr" "one column short.csv" "missing file.csv"; do
  same decode "../Mesures été/$bad_input"
  same --json decode "../Mesures été/$bad_input"
done
same pnig
same -f xfp ping
same "${sim[@]}" -f sfp i2c read 0x50 300 1
# The files each tool wrote, byte for byte.
written=$(diff -r "$work/linux" "$work/windows" 2>&1)
[ -z "$written" ] && [ -f "$work/windows/Прием 日本/supply été.csv" ] && ok ||
  bad "the files korvel.exe wrote differ from the Linux tool's" "$written"
echo "compared decoding every capture in three forms in $((SECONDS - start)) s"

# --- what only Windows shows ------------------------------------------------------------------
text=$(cd "$work/windows" && wine "$exe" --version </dev/null)
expected=$(printf 'korvel %s\ndriver library %s: %s\ndecode library %s: %s' "$version" \
  "$(abi_version korvel)" "$(winpath "$bundle/bin/korvel.dll")" \
  "$(abi_version korvel-decode)" "$(winpath "$bundle/bin/korvel-decode.dll")")
[ "$text" = "$expected" ] && ok || bad "korvel.exe --version" "$(diff <(echo "$expected") <(echo "$text"))"
json=$(cd "$work/windows" && wine "$exe" --sim --version --json </dev/null |
  "$python" -c 'import json, sys; j = json.load(sys.stdin); print(j["tool"]["version"], j["library"]["version"], j["library"]["file"], j["decode_library"]["version"])')
[ "$json" = "$version $(abi_version korvel-sim) $(winpath "$bundle/bin/korvel-sim.dll") $(abi_version korvel-decode)" ] &&
  ok || bad "korvel.exe --sim --version --json" "$json"
# An absolute path in Windows form, with a folder that does not exist.
out=$(cd "$work/windows" && wine "$exe" decode "$(winpath "$captures/ds3231_ex1.sr")" 2>"$work/stderr.txt" </dev/null)
[ "$out" = "$(cd "$work/linux" && "$linux_korvel" decode "$captures/ds3231_ex1.sr" 2>/dev/null)" ] && ok ||
  bad "decoding by an absolute Windows path" "$out$(cat "$work/stderr.txt")"
out=$(cd "$work/windows" && wine "$exe" "${sim[@]}" -f sfp monitor vcc -n 10 -o "$(winpath "$work/no such folder/x.csv")" 2>&1 </dev/null)
status=$?
[ $status = 5 ] && [[ $out == "korvel: cannot write $(winpath "$work/no such folder/x.csv"): "* ]] && ok ||
  bad "writing into a folder that is not there (status $status)" "$out"

# On a console, which wine gives a program run on a terminal: every character shown as it is,
# whatever the console's code page (wine draws the console with escape sequences, left out).
console() {
  (cd "$work/windows" && script -qec "$(printf '%q ' wine "$exe" "$@")" /dev/null </dev/null) |
    sed 's/\x1b\[[0-9;?]*[a-zA-Z]/ /g; s/\r//g' | tr -s ' ' | sed 's/^ //; s/ $//' | grep -v '^$'
}
shown=$(console decode "Прием 日本/vue été.csv")
[ "$shown" = "korvel: file not found: Прием 日本/vue été.csv" ] && ok || bad "an error on the console" "$shown"
shown=$(console "${sim[@]}" --json -f sfp monitor vcc -n 1 -o "Прием 日本/1 échantillon.csv" | grep '"file"')
[[ $shown == '"file": "Прием 日本/1 échantillon.csv"'* ]] && ok || bad "JSON on the console" "$shown"

# Interrupted while it writes a 3,276,800-sample capture: by Ctrl-C (wine passes SIGINT on as
# CTRL_C_EVENT; the status is STATUS_CONTROL_C_EXIT's low byte), and killed outright.
for signal in INT KILL; do
  out="$work/windows/Прием 日本"
  (cd "$work/windows" && exec wine "$exe" "${sim[@]}" -f sfp monitor i2c -n 3276800 -o "Прием 日本/cut $signal.csv" \
    </dev/null >/dev/null 2>&1) &
  pid=$!
  for _ in $(seq 1 400); do
    ls -a "$out" | grep -q "^\.cut $signal\.csv\..*\.tmp$" && break
    sleep 0.05
  done
  seen=$(ls -a "$out" | grep -c "^\.cut $signal\.csv\..*\.tmp$")
  kill -s "$signal" "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  status=$?
  left=$(ls -a "$out" | grep "cut $signal")
  expected_status=58
  [ $signal = KILL ] && expected_status=137
  [ "$seen" = 1 ] && [ -z "$left" ] && [ $status = $expected_status ] && ok ||
    bad "SIG$signal while writing (temporary file seen: $seen, status $status, not $expected_status)" "left: $left"
done

# korvel watch takes Ctrl-C for itself: it ends after the sample in hand, with status 0, its log
# written in place with Linux line ends.
(cd "$work/windows" && exec wine "$exe" --sim -f sfp watch -i 0.2 --csv "Прием 日本/watch log.csv" \
  </dev/null >"$work/watch.out" 2>&1) &
pid=$!
for _ in $(seq 1 200); do
  [ "$(wc -l <"$work/watch.out")" -ge 3 ] && break
  sleep 0.05
done
kill -s INT "$pid" 2>/dev/null
{ wait "$pid"; } 2>/dev/null
status=$?
log="$work/windows/Прием 日本/watch log.csv"
samples=$(grep -c '^[0-9]*,' "$work/watch.out")
[ $status = 0 ] && [ "$samples" -ge 2 ] && [ -f "$log" ] && ! grep -q $'\r' "$log" &&
  [ "$(head -n 1 "$log")" = "$(head -n 1 "$work/watch.out")" ] && ok ||
  bad "Ctrl-C in korvel watch (status $status, $samples samples)" "$(cat "$work/watch.out")"

echo "bundle: $passed passed, $failed failed ($((SECONDS - start)) s)"
[ $failed -eq 0 ]
