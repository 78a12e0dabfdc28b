#!/usr/bin/env bash
# The Windows stage: cross-builds korvel.dll, korvel-sim.dll and the Windows test programs
# with mingw-w64, checks both export tables, and runs every program under wine, each in a
# fresh prefix. A program passes only when it exits with 0 and its output ends with the
# runner's "N passed, 0 failed" line (a crash inside wine can still exit with 0). Then the
# bundle (korvel-<version>-win64.zip) is unpacked and used as a Windows user does
# (scripts/windows-bundle-tests.sh).
#
#   scripts/windows-tests.sh                 configure, build, check and run everything
#   KORVEL_WINDOWS_PROGRAMS="a b" ...        only these programs (target names)
#   KORVEL_WINDOWS_BUNDLE=0 ...              without the bundle's tests
#   KORVEL_WINDOWS_BUILD=dir ...             build directory (default build/mingw)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KORVEL_WINDOWS_BUILD:-$root/build/mingw}
jobs=${KORVEL_JOBS:-8}
# Programs run side by side, each with its own prefix and wine server.
parallel=${KORVEL_WINDOWS_PARALLEL:-4}
per_program_limit=${KORVEL_WINDOWS_TIMEOUT:-240}

# The programs of the stage: the Windows-only tests, the C host, and the unit and
# integration tests that run on the simulated instrument.
default_programs="korvel_win_loader_test korvel_win_layer_test korvel_c_host korvel_c_sim_host
  korvel_api_test korvel_transport_test korvel_sim_test korvel_sim_library_test
  korvel_sim_concurrency_test device_ops_tests device_ops_sim_tests korvel_module_test
  korvel_roundtrip_test korvel_bad_input_test korvel_concurrency_test
  korvel_fault_campaign_test waveform_tests waveform_memory_tests bus_decoder_tests
  decode_api_tests exported_chain_tests capture_reader_tests decode_reading_tests
  korvel_cli_unit_test korvel_module_info_test view_data_tests"
programs=${KORVEL_WINDOWS_PROGRAMS:-$default_programs}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver wineboot; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

start=$SECONDS
if [ "$build" = "$root/build/mingw" ]; then
  cmake --preset mingw >"$root/build/mingw-configure.log" 2>&1 ||
    { tail -n 40 "$root/build/mingw-configure.log"; exit 1; }
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON -DKORVEL_BUILD_TESTS=ON \
    -DKORVEL_BUILD_TOOLS=ON -DKORVEL_TOOL_SEARCHES_BUILD_TREE=OFF >/dev/null || exit 1
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target korvel korvel-sim $programs || exit 1
echo "built in $((SECONDS - start)) s"

# The export table: exactly the names of the .def file, each at its ordinal.
check_exports() {
  local dll=$1 def=$2
  local expected actual
  expected=$(awk '$2 ~ /^@[0-9]+$/ {sub("@", "", $2); print $2, $1}' "$def" | LC_ALL=C sort -k2)
  actual=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '
    /^Ordinal Base/ {base = $3}
    /^\[Ordinal\/Name Pointer\] Table/ {names = 1; next}
    names && /^\t\[/ {gsub(/[\[\]]/, " "); print base + $1, $2; next}
    names && !/^\t\[/ {names = 0}' | LC_ALL=C sort -k2)
  if [ "$expected" != "$actual" ]; then
    echo "export table of $(basename "$dll") differs from $(basename "$def"):"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual")
    return 1
  fi
  local count
  count=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/^\tExport Address Table/ {print $4; exit}')
  count=$((16#$count))
  if [ "$count" != "$(printf '%s\n' "$expected" | wc -l)" ]; then
    echo "$(basename "$dll") exports $count entries, $(basename "$def") names $(printf '%s\n' "$expected" | wc -l)"
    return 1
  fi
  echo "export table of $(basename "$dll"): $count names at their ordinals"
}
check_exports "$build/src/korvel.dll" "$root/src/api/korvel.def" || exit 1
check_exports "$build/src/korvel-sim.dll" "$root/src/sim/korvel-sim.def" || exit 1

# Where the loader finds the DLLs: every folder of the build that holds one, but not the copies
# that packaging left there (from an earlier build, they would shadow the fresh DLLs).
winepath=$(find "$build" -name '*.dll' -not -path '*/CMakeFiles/*' -not -path '*/_CPack_Packages/*' \
  -printf '%h\n' | sort -u |
  sed 's|/|\\|g; s|^|Z:|' | paste -sd ';')
# The real captures, for the tests that read them (they skip without).
captures=$(realpath -m "${KORVEL_CAPTURES_DIR:-$root/tests/captures}")
[ -d "$captures" ] && export KORVEL_CAPTURES_DIR="Z:${captures//\//\\}"
logs="$build/wine-logs"
rm -rf "$logs"
mkdir -p "$logs"

run_program() {
  local name=$1
  local exe
  exe=$(find "$build/tests" -name "$name.exe" -print -quit)
  if [ -z "$exe" ]; then
    echo "FAIL $name: no $name.exe"
    return 1
  fi
  local output="$logs/$name.txt"
  local begun=$SECONDS
  local prefix status attempt
  # A program that printed nothing at all never ran: wine failed to start it (seen under heavy
  # load). It gets one more try in a new prefix; a program that ran and failed gets none.
  for attempt in 1 2; do
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/korvel-wine.XXXXXX")
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEPATH=$winepath WINEARCH=win64
    # No Mono or Gecko installers in a test prefix.
    export WINEDLLOVERRIDES="mscoree=;mshtml="
    # wine's background services would otherwise hold the stage's pipes open.
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    cd "$(dirname "$exe")" &&
      timeout "$per_program_limit" wine "$exe" </dev/null >"$output" 2>&1
    status=$?
    wineserver -k </dev/null >/dev/null 2>&1
    exit $status
  )
  status=$?
  rm -rf "$prefix"
  if [ $status -eq 0 ] || [ -s "$output" ]; then
    break
  fi
  echo "   ($name printed nothing and exited with $status: wine did not start it; once more)" >>"$logs/$name.retry"
  done
  local closing
  closing=$(grep -aE '^[0-9]+ passed, [0-9]+ failed' "$output" | tail -n 1 | tr -d '\r')
  if [ $status -eq 0 ] && [[ $closing =~ ^[1-9][0-9]*\ passed,\ 0\ failed ]]; then
    echo "ok   $name: $closing ($((SECONDS - begun)) s)"
    return 0
  fi
  echo "FAIL $name: exit status $status, closing line '${closing:-none}' ($((SECONDS - begun)) s); the end of $output:"
  tail -n 40 "$output" | sed 's/^/   | /'
  return 1
}

# Test programs of the build that the stage leaves out, so that none is dropped unseen.
all_tests=$(ctest --test-dir "$build" -N 2>/dev/null | awk '/Test +#/ {print $3}' | sort -u)
left_out=$(comm -23 <(printf '%s\n' $all_tests | sort -u) <(printf '%s\n' $programs | sort -u) | tr '\n' ' ')
[ -n "${left_out// /}" ] && echo "not run on Windows: $left_out"

failed=0
passed=0
results="$logs/results"
: >"$results"
running=0
for name in $programs; do
  (run_program "$name" >"$logs/$name.result"; echo $? >"$logs/$name.status") &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
for name in $programs; do
  cat "$logs/$name.result"
  if [ "$(cat "$logs/$name.status")" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "windows programs: $passed passed, $failed failed ($((SECONDS - start)) s in all)"
if [ "${KORVEL_WINDOWS_BUNDLE:-1}" != 0 ]; then
  KORVEL_WINDOWS_BUILD=$build scripts/windows-bundle-tests.sh || failed=$((failed + 1))
fi
[ $failed -eq 0 ]
