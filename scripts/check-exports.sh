#!/usr/bin/env bash
# Checks that a shared library exports exactly the names listed in a file (one per line),
# plus those matching an optional extra pattern (the simulation library's control interface).
set -euo pipefail
library=$1
expected=$2
extra=${3:-}
actual=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | LC_ALL=C sort -u)
if [ -n "$extra" ]; then
  actual=$(printf '%s\n' "$actual" | grep -v -E "$extra" || true)
fi
if ! diff <(LC_ALL=C sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "export table of $library differs from $expected (< expected, > exported)"
  exit 1
fi
echo "export table of $(basename "$library"): $(wc -l < "$expected") names as expected"
