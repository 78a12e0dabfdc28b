#!/usr/bin/env bash
# Builds the fuzz harnesses (the waveform exports, the capture readers, the zip container, the
# decode library's C interface and the module description) with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs each for a bounded time on its corpus in fuzz/corpus/, a few at a time.
# Any crash, leak, sanitizer report or difference from the oracle fails the script.
#   FUZZ_SECONDS    seconds per harness (default 20)
#   FUZZ_MODULE_SECONDS  seconds of the module description's harness (default 10)
#   FUZZ_PARALLEL   harnesses run at once (default 2)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz in the repository)
#   FUZZ_JOBS       build jobs (default 8)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
jobs="${FUZZ_JOBS:-8}"
parallel="${FUZZ_PARALLEL:-2}"
harnesses=(fuzz_get_edges fuzz_convert_ydata fuzz_get_packets fuzz_clock_stretching
           fuzz_get_packet_direct
           fuzz_csv_reader fuzz_vcd_reader fuzz_sigrok_raw fuzz_sigrok_structured fuzz_zip_archive
           fuzz_decode_api fuzz_view_data fuzz_module_describe)
# Harnesses with a time of their own (seconds), shorter than the rest.
declare -A harness_seconds=([fuzz_module_describe]="${FUZZ_MODULE_SECONDS:-10}")
sanitize="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DKORVEL_BUILD_FUZZ=ON -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_TOOLS=OFF \
  -DKORVEL_BUILD_BENCH=OFF -DKORVEL_WITH_LIBUSB=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${harnesses[@]}"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_harness() {
  local harness=$1
  local seeds="$root/fuzz/corpus/$harness"
  local work="$build/fuzz-work/$harness"
  local artifacts="$build/fuzz-artifacts/$harness/"
  mkdir -p "$work" "$artifacts" "$seeds"
  # New inputs go to the work folder; the corpus in the repository is only read.
  "$build/fuzz/$harness" -max_total_time="${harness_seconds[$harness]:-$seconds}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" \
    >"$build/fuzz-$harness.log" 2>&1
}

report() {
  local harness=$1 status=$2
  echo "== $harness: ${harness_seconds[$harness]:-$seconds}s"
  if [ "$status" -ne 0 ]; then
    echo "FAILED: $harness (see $build/fuzz-$harness.log, artifacts in $build/fuzz-artifacts/$harness/)"
    tail -n 40 "$build/fuzz-$harness.log"
    failed=1
  else
    grep -E "stat::number_of_executed_units|Done" "$build/fuzz-$harness.log" | tail -n 2 || true
  fi
}

failed=0
for ((i = 0; i < ${#harnesses[@]}; i += parallel)); do
  batch=("${harnesses[@]:i:parallel}")
  pids=()
  for harness in "${batch[@]}"; do
    run_harness "$harness" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    report "${batch[$k]}" "$status"
  done
done
exit "$failed"
