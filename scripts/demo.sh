#!/usr/bin/env bash
# Builds korvel and runs the guided demo on the simulated bench (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvel korvel-sim korvel-cli
exec build/release/tools/korvel demo "$@"
