#!/usr/bin/env bash
# The application on an X server with a tray host: the tray icon and the window come up, a left
# click on the icon opens the popover and a second one closes it, Quit from the icon's menu stops
# the daemon with its log line; without a tray host the window stays open.
# Usage: tray_test.sh <velkor executable> <folder for screenshots>
set -uo pipefail
app=$1
shots=$2
for tool in xvfb-run trayer xdotool python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done
if [ -z "${VELKOR_TRAY_TEST_INNER:-}" ]; then
  export VELKOR_TRAY_TEST_INNER=1
  exec xvfb-run -a -n "$(($$ % 4000 + 100))" -s "-screen 0 1600x1000x24" "$0" "$@"
fi

mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- application log"; cat "$work"/*.log 2>/dev/null | tail -40
  exit 1
}
# shellcheck source=test_lib.sh
source "$(dirname "$0")/test_lib.sh"
export LIBGL_ALWAYS_SOFTWARE=1
# The suite runs with the offscreen platform; this test needs the X server.
export QT_QPA_PLATFORM=xcb
# A home of its own, as a new user's: no working-folder wallpaper script in it.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# 1. With a tray host.
trayer --edge top --align right --widthtype pixel --width 160 --height 32 --transparent false &
pids+=($!)
sleep 1
VELKOR_DATA_DIR=$work/data1 "$app" --port "$(free_port)" >"$work/tray.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for "grep -q 'tray icon shown' $work/tray.log" || fail "no tray icon"
icon_window() {
  # The icon's window is not always found by a name search: go through every window.
  for w in $(xdotool search --name '' 2>/dev/null); do
    [ "$(xdotool getwindowname "$w" 2>/dev/null)" = VELKOR ] || continue
    geo=$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
    set -- $geo
    if [ "${1:-0}" -gt 4 ] && [ "${2:-0}" -gt 4 ]; then echo "$w"; return 0; fi
  done
  return 1
}
wait_for icon_window || fail "the tray host shows no icon window"
# The host embeds and places the icon after it first shows, and the icon's window may be made
# anew on the way: a click while the icon still moves lands beside it, and a window found
# before it was made anew is gone. Look for the icon afresh each time, and click once the same
# window has stayed in the same place for half a second.
icon=
icon_place() {
  local w
  w=$(icon_window) || return 1
  echo "$w $(xdotool getwindowgeometry "$w" 2>/dev/null | tr -d '\n')"
}
icon_settled() {
  local before after
  before=$(icon_place) || return 1
  sleep 0.5
  after=$(icon_place) || return 1
  [ "$before" = "$after" ] || return 1
  icon=${after%% *}
}
wait_for icon_settled || fail "the tray icon never settled in its place"
xdotool mousemove --window "$icon" 8 8 click 1
wait_for "grep -q 'popover shown' $work/tray.log" || fail "left click opened no popover"
wait_for "xdotool search --onlyvisible --name 'VELKOR Popover'" || fail "popover window not visible"
xdotool mousemove --window "$icon" 8 8 click 1
wait_for "grep -q 'popover closed' $work/tray.log" || fail "second left click did not close the popover"
sleep 0.5
xdotool search --onlyvisible --name 'VELKOR Popover' >/dev/null 2>&1 && fail "popover open again after the second click"
# Right click: the menu; its last item (one step up from the top) is Quit.
xdotool mousemove --window "$icon" 8 8 click 3
sleep 1
xdotool key Up Return
for _ in $(seq 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$app_pid" 2>/dev/null && fail "Quit from the menu did not end the application"
grep -q 'VELKOR background daemon aborted successfully' "$work/tray.log" || fail "no daemon stop log line at Quit"
echo "tray: icon, popover open and close, Quit with the daemon stop line"

# A picture with the tray host: the icon in the panel and the window.
# (Its exit status is not judged here: a sanitizer build may report on exit what the unit tests
# cover; the pictures are what this step is for.)
VELKOR_DATA_DIR=$work/data2 "$app" --port "$(free_port)" --screenshot "$shots/tray-window.png" >"$work/shot.log" 2>&1
[ -s "$shots/tray-window.png" ] && [ -s "$shots/tray-window-screen.png" ] && [ -s "$shots/tray-window-popover.png" ] || fail "no screenshot"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
wait 2>/dev/null
pids=()

# 2. Without a tray host the window is shown.
VELKOR_DATA_DIR=$work/data3 "$app" --port "$(free_port)" >"$work/notray.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for "grep -q 'no system tray: the Operations IDE window stays open' $work/notray.log" || fail "window not kept without a tray"
wait_for "xdotool search --onlyvisible --name '^VELKOR Operations IDE$'" || fail "no visible window without a tray"
echo "no tray: window shown"

# Nothing the application started outlives it (a session bus it launched, a shell): once it has
# quit, no process is left with this run's folders in its environment.
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
pids=()
left=
for env in /proc/[0-9]*/environ; do
  pid=${env#/proc/}; pid=${pid%/environ}
  [ "$pid" = $$ ] && continue
  tr '\0' '\n' 2>/dev/null <"$env" | grep -qx "VELKOR_DATA_DIR=$work/.*" && left="$left $pid:$(tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline)"
done
[ -z "$left" ] || fail "processes outlived the application:$left"
echo "nothing left behind"
# Nothing was said that is not so: no daemon ran before the first start, and a missing wallpaper
# script is nothing to repaint with, not a failure.
for log in "$work/tray.log" "$work/notray.log"; do
  grep -E 'daemon already running|background repaint failed' "$log" && fail "$(basename "$log") warns of what is not wrong"
done
echo "PASS (screenshots in $shots)"
