# Shared by the libraries' src/<lib>/fuzz/run.sh scripts (sourced, not run): builds a fuzz folder's
# libFuzzer targets with clang (libFuzzer, ASan, UBSan) in a build folder of its own and runs each
# for the given number of seconds.
#
#   velkor_fuzz <label> <fuzz-dir> <max-len> [seconds-per-target] [build-dir]
#
# Every <fuzz-dir>/*_fuzz.cpp is a target. Each runs on a fresh corpus, seeded from
# <fuzz-dir>/seeds/<name without _fuzz>/ when that folder exists. Seconds default to 60, the build
# folder to build-fuzz-<label> at the top of the tree. Without clang++ the run is skipped with a
# message (status 0); a failing target ends the run with its status.
velkor_fuzz() {
  local label=$1 here=$2 max_len=$3
  local seconds=${4:-60}
  local root
  root=$(cd "$here/../../.." && pwd)
  local build=${5:-$root/build-fuzz-$label}

  if ! command -v clang++ >/dev/null; then
    echo "$label fuzz: clang++ not found, skipped"
    return 0
  fi
  # The build's output is shown only when it fails, so that a failed run says why.
  local build_log
  build_log=$(mktemp)
  if ! { CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" -j3; } >"$build_log" 2>&1; then
    echo "$label fuzz: the targets did not build:"
    grep -E 'error|FAILED' "$build_log" | head -n 40
    rm -f "$build_log"
    return 1
  fi
  rm -f "$build_log"

  local source target corpus seeds status
  for source in "$here"/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    corpus=$(mktemp -d)
    seeds="$here/seeds/${target%_fuzz}"
    if [ -d "$seeds" ]; then cp "$seeds"/* "$corpus"/ 2>/dev/null || true; fi
    echo "$label fuzz: $target for ${seconds}s"
    status=0
    (cd "$build" && ./"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len="$max_len" \
       -print_final_stats=1 "$corpus") || status=$?
    rm -rf "$corpus"
    if [ "$status" -ne 0 ]; then return "$status"; fi
  done
}
