#!/usr/bin/env bash
# Builds korvel and runs the guided demo on the simulated bench (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvel korvel-sim korvel-cli
# A release build is made for installing: its tool looks for the libraries where they are
# installed, not in the build tree, so say where they are.
KORVEL_LIB_DIR=build/release/src exec build/release/tools/korvel demo "$@"
