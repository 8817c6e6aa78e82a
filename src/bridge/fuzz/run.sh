#!/usr/bin/env bash
# Builds the bridge fuzz targets with clang (libFuzzer, ASan, UBSan) in their own build folder
# and runs each for the given number of seconds (default 60).
#   src/bridge/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/fuzz-lib.sh
source "$here/../../../scripts/fuzz-lib.sh"
velkor_fuzz bridge "$here" 65536 "$@"
