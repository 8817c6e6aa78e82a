#!/usr/bin/env bash
# The application on Qt's offscreen platform, a display without OpenGL: it comes up with its
# window and no warning that its daemon already runs, its terminal pane says that it cannot draw
# and why, it answers on its local socket, and SIGTERM ends it cleanly (exit status 0, the
# daemon's stop line); so does SIGHUP (its terminal closed).
# A --workspace that names no workspace is refused with the list of names.
# Usage: offscreen_test.sh <velkor executable>
set -uo pipefail
app=$1
if ! command -v python3 >/dev/null; then
  echo "SKIP: python3 is not installed"
  exit 77
fi
work=$(mktemp -d)
log=$work/app.log
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- application log"; tail -60 "$log"
  exit 1
}
# shellcheck source=test_lib.sh
source "$(dirname "$0")/test_lib.sh"
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Qt and the font libraries keep one-time allocations to the end; the application's own code is
# leak-checked by the unit tests.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"

# A workspace that is none of the five (the names are lower case) is refused before anything starts.
refused=$(VELKOR_DATA_DIR=$work/refused "$app" --workspace MIX 2>&1)
code=$?
[ "$code" -eq 2 ] || { echo "$refused" >"$work/app.log"; fail "--workspace MIX ended with $code"; }
case $refused in *'velkor: --workspace must be one of atlas, ops, harness, mix, daw'*) ;;
  *) echo "$refused" >"$work/app.log"; fail "--workspace MIX is not refused with the list of workspaces" ;; esac
[ -e "$work/refused" ] && fail "the refused launch made its data folder"

# Ends the application at $app_pid with signal $1 and checks that it took its quit path.
quits_on() {
  kill -"$1" "$app_pid"
  local status=
  for _ in $(seq 300); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      wait "$app_pid"
      status=$?
      break
    fi
    sleep 0.2
  done
  [ -n "$status" ] || fail "SIG$1 did not end the application"
  app_pid=
  [ "$status" -eq 0 ] || fail "exit status $status after SIG$1"
  grep -q 'VELKOR background daemon aborted successfully' "$log" || fail "no daemon stop line at SIG$1"
}

VELKOR_DATA_DIR=$work/data "$app" --port "$(free_port)" >"$work/app.log" 2>&1 &
app_pid=$!
wait_for "grep -q 'The terminal cannot draw here: ' $work/app.log" || fail "the terminal pane did not say that it cannot draw"
grep -q 'The terminal cannot draw here: no OpenGL context can be created on the .offscreen. display' "$work/app.log" ||
  fail "the notice does not give the reason"
wait_for "test -S $work/data/velkor.sock" || fail "no local socket"
reply=$(socket_ask "$work/data/velkor.sock" '{"jsonrpc":"2.0","method":"velkor.track.list","params":null,"id":7}')
case $reply in *'"id":7'*'"result"'*|*'"result"'*'"id":7'*) ;; *) fail "the socket's answer: $reply" ;; esac
kill -0 "$app_pid" 2>/dev/null || fail "the application ended"
grep -q 'daemon already running' "$work/app.log" && fail "a first start says that the daemon already runs"
quits_on TERM

# SIGHUP takes the same way out (a log of its own: the old one could answer before the new one
# is opened).
log=$work/app-hup.log
VELKOR_DATA_DIR=$work/data "$app" --port "$(free_port)" >"$log" 2>&1 &
app_pid=$!
wait_for "grep -q 'Local UDS listener bound at ' $log" || fail "the second start has no local socket"
quits_on HUP
echo "PASS: offscreen start, terminal notice, socket answer, clean SIGTERM and SIGHUP"
