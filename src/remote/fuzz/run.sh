#!/usr/bin/env bash
# Builds every libFuzzer target of the remote access (src/remote/fuzz/*_fuzz.cpp) with clang
# (libFuzzer, ASan, UBSan) in its own build folder and runs each for the given number of seconds
# (default 60), seeded from seeds/<name without _fuzz>/ when that folder exists.
#   src/remote/fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${2:-$root/build-fuzz-remote}

if ! command -v clang++ >/dev/null; then
  echo "remote fuzz: clang++ not found, skipped"
  exit 0
fi
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 >/dev/null

for source in "$here"/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  corpus=$(mktemp -d)
  seeds="$here/seeds/${target%_fuzz}"
  if [ -d "$seeds" ]; then cp "$seeds"/* "$corpus"/ 2>/dev/null || true; fi
  echo "remote fuzz: $target for ${seconds}s"
  status=0
  (cd "$build" && ./"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
     -print_final_stats=1 "$corpus") || status=$?
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then exit "$status"; fi
done
