#!/usr/bin/env bash
# Builds the bridge fuzz targets with clang (libFuzzer, ASan, UBSan) in their own build folder
# and runs each for the given number of seconds (default 60).
#   src/bridge/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${2:-$root/build-fuzz-bridge}

if ! command -v clang++ >/dev/null; then
  echo "bridge fuzz: clang++ not found, skipped"
  exit 0
fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 >/dev/null

for target in screen_update_fuzz serial_fuzz; do
  corpus=$(mktemp -d)
  cp "$here"/seeds/"${target%_fuzz}"/* "$corpus"/
  echo "bridge fuzz: $target for ${seconds}s"
  (cd "$build" && ./"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
     -print_final_stats=1 "$corpus")
  rm -rf "$corpus"
done
