#!/usr/bin/env bash
# Two launches on one data folder: the second touches nothing, says that VELKOR is already
# running and ends with a failure; the first keeps serving its socket.
# Usage: second_launch_test.sh <velkor executable>
set -uo pipefail
app=$1
for tool in xvfb-run python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done
if [ -z "${VELKOR_SECOND_LAUNCH_INNER:-}" ]; then
  export VELKOR_SECOND_LAUNCH_INNER=1
  exec xvfb-run -a -n "$(($$ % 4000 + 4200))" -s "-screen 0 1600x1000x24" "$0" "$@"
fi

work=$(mktemp -d /tmp/vsl-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- first launch"; tail -40 "$work/first.log" 2>/dev/null
  echo "--- second launch"; tail -40 "$work/second.log" 2>/dev/null
  exit 1
}
# shellcheck source=test_lib.sh
source "$(dirname "$0")/test_lib.sh"
# One request line on the first launch's local socket; prints the reply line.
ask() { socket_ask "$work/data/velkor.sock" "$1"; }
export LIBGL_ALWAYS_SOFTWARE=1 VELKOR_DISABLE_MDNS=1
export VELKOR_DATA_DIR=$work/data HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

QT_QPA_PLATFORM=xcb "$app" --port "$(free_port)" >"$work/first.log" 2>&1 &
first=$!
pids+=($first)
wait_for "ask '{\"jsonrpc\":\"2.0\",\"method\":\"velkor.track.list\",\"params\":{},\"id\":1}' | grep -q result" ||
  fail "the first launch does not answer on its socket"
ask '{"jsonrpc":"2.0","method":"velkor.track.create","params":{"name":"kept"},"id":2}' | grep -q result ||
  fail "the first launch did not create a track"
before=$(stat -c %Y.%s "$work/data/audit.db")

# The second launch: nothing to draw, so no display is needed for it.
QT_QPA_PLATFORM=offscreen timeout 60 "$app" --port "$(free_port)" >"$work/second.log" 2>&1
code=$?
[ "$code" -ne 0 ] && [ "$code" -ne 124 ] || fail "the second launch ended with $code"
grep -q "velkor: VELKOR is already running: the data folder \"$work/data\" is in use by process $first" "$work/second.log" ||
  fail "the second launch did not say that VELKOR is already running"
grep -q "Initializing VELKOR daemon server" "$work/second.log" && fail "the second launch started a daemon"
[ "$(stat -c %Y.%s "$work/data/audit.db")" = "$before" ] || fail "the second launch wrote to the ledger"

kill -0 "$first" 2>/dev/null || fail "the first launch ended"
ask '{"jsonrpc":"2.0","method":"velkor.track.list","params":{},"id":3}' | grep -q '"kept"' ||
  fail "the first launch no longer serves its tracks"
echo "PASS"
