#!/usr/bin/env bash
# Builds the crypto fuzz targets with clang (libFuzzer, ASan, UBSan) in their own build folder and
# runs each for the given number of seconds (default 60).
#   src/crypto/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/fuzz-lib.sh
source "$here/../../../scripts/fuzz-lib.sh"
velkor_fuzz crypto "$here" 200000 "$@"
