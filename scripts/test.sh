#!/usr/bin/env bash
# Builds korvel and runs every test: the unit and integration tests (ctest), the same under
# AddressSanitizer + UndefinedBehaviorSanitizer, the export checks, the Windows build under
# wine, the fuzzers, the Python binding's tests, and the Debian packages installed and used.
# Installs what a fresh Debian 12 lacks.
#
#   scripts/test.sh            everything
#   KORVEL_STAGES="dev asan"   only the named stages
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KORVEL_JOBS:-$(nproc)}
logs="$root/build/logs"
mkdir -p "$logs"

bash scripts/install-deps.sh || exit 1

stages=${KORVEL_STAGES:-"format docs dev asan tsan windows fuzz python viewer packages"}
passed=0
failed=0
failed_names=()

run_stage() {
  local name=$1
  shift
  local log="$logs/$name.log"
  local start=$SECONDS
  echo "== $name"
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "   ok ($((SECONDS - start)) s)"
    grep -E "tests passed|[0-9]+ passed, [0-9]+ failed|export table|^format:|^docs:|^# (pass|fail) |^packages:" "$log" | tail -n 3 | sed 's/^/   /'
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    echo "   FAILED ($((SECONDS - start)) s); the end of $log:"
    tail -n 60 "$log" | sed 's/^/   | /'
  fi
}

preset_tests() {
  local preset=$1
  shift
  cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" &&
    ctest --preset "$preset" -j "$jobs" "$@"
}

# ThreadSanitizer is for the threaded tests: build only them.
threaded_tests() {
  cmake --preset tsan &&
    cmake --build --preset tsan -j "$jobs" --target korvel_concurrency_test korvel_sim_concurrency_test decode_threads_tests &&
    ctest --preset tsan -j "$jobs" -L concurrency --no-tests=error
}

# The reference of the public headers, which must build without a warning (Doxyfile).
public_docs() {
  rm -rf build/docs && mkdir -p build && doxygen Doxyfile && echo "docs: build/docs/html/index.html"
}

# The capture viewer's page: its lint, and its browser tests against the dev build's tool.
viewer_tests() {
  cmake --preset dev && cmake --build --preset dev -j "$jobs" --target korvel-cli &&
    (cd tools/viewer && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund &&
      npx eslint . && KORVEL="$root/build/dev/tools/korvel" node --test test/)
}

for stage in $stages; do
  case $stage in
    format) run_stage format scripts/check-format.sh ;;
    docs) run_stage docs public_docs ;;
    dev) run_stage dev preset_tests dev ;;
    asan) run_stage asan preset_tests asan ;;
    tsan) run_stage tsan threaded_tests ;;
    windows) [ -x scripts/windows-tests.sh ] && run_stage windows scripts/windows-tests.sh ;;
    fuzz) [ -x scripts/run-fuzz.sh ] && run_stage fuzz scripts/run-fuzz.sh ;;
    python) [ -x scripts/python-tests.sh ] && run_stage python scripts/python-tests.sh ;;
    viewer) run_stage viewer viewer_tests ;;
    packages) run_stage packages scripts/package-tests.sh ;;
    *) echo "unknown stage $stage"; failed=$((failed + 1)) ;;
  esac
done

echo
[ $failed -gt 0 ] && echo "failed stages: ${failed_names[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
