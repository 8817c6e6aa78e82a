#!/usr/bin/env bash
# Builds every libFuzzer target of the protocol library (src/okp/fuzz/*_fuzz.cpp) with clang
# (libFuzzer, ASan, UBSan) in its own build folder and runs each for the given number of seconds
# (default 60), seeded from seeds/<name without _fuzz>/ when that folder exists.
#   src/okp/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/fuzz-lib.sh
source "$here/../../../scripts/fuzz-lib.sh"
velkor_fuzz okp "$here" 65536 "$@"
