#!/usr/bin/env bash
# Builds the terminal fuzz target with clang (libFuzzer, ASan, UBSan) in its own build folder
# and runs it for the given number of seconds (default 60), seeded with the recorded program streams.
#   src/term/fuzz/run.sh [seconds] [build-dir]
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${2:-$root/build-fuzz-term}

if ! command -v clang++ >/dev/null; then
  echo "term fuzz: clang++ not found, skipped"
  exit 0
fi
CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target term_fuzz -j4 >/dev/null

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/src/term/tests/data/streams/*.vt "$here"/seeds/* "$corpus"/
cd "$build"
./term_fuzz -dict="$here/term.dict" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 \
  -print_final_stats=1 "$corpus"
