#!/usr/bin/env bash
# Builds the dispatcher fuzz target in its own build folder and runs it for the given number of
# seconds (default 60), seeded with fuzz/seeds.
#   src/rpc/fuzz/run.sh [seconds] [build-dir]
# With a clang++ that compiles this code base (C++23 std::expected) the target is a libFuzzer
# binary with ASan and UBSan. Debian 12's clang 14 does not, so the target is then built with
# g++ under ASan and UBSan and driven by the random mutator of fuzz/driver.cpp instead.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${2:-$root/build-fuzz-rpc}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\nint main() { std::expected<int, int> e{0}; return *e; }\n' >"$probe/p.cpp"
compiler=g++
if command -v clang++ >/dev/null && clang++ -std=c++2b -fsyntax-only "$probe/p.cpp" 2>/dev/null; then
  compiler=clang++
else
  echo "rpc fuzz: no clang++ able to build this code base; using g++ with the random driver"
fi

CXX=$compiler cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON \
  -DVELKOR_SANITIZE=address,undefined -DVELKOR_BUILD_UI=OFF -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target rpc_fuzz -j3 >/dev/null

export ASAN_OPTIONS=detect_leaks=1
cd "$build"
if [ "$compiler" = clang++ ]; then
  corpus="$probe/corpus"
  mkdir -p "$corpus"
  cp "$here"/seeds/* "$corpus"/
  ./src/rpc/rpc_fuzz -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 "$corpus"
else
  ./src/rpc/rpc_fuzz "$seconds" "$here"/seeds/*
fi
