#!/usr/bin/env bash
# Runs a command on a virtual X screen of each given size with Debian's openbox managing its
# windows (title bars, borders, maximising and a work area, as on a desktop), one fresh X server
# and window manager per size; stops both and removes their files afterwards.
# Usage: openbox_run.sh <width>x<height>[,<width>x<height>...] <command> [arguments]
# The command finds the size in VELKOR_SCREEN_SIZE. Exit status: the first failing run's, 77 when
# a tool is missing.
set -uo pipefail
sizes=$1
shift
for tool in Xvfb openbox xprop; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
xvfb_pid=
wm_pid=
stop() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  wm_pid=
  xvfb_pid=
}
trap 'stop; rm -rf "$work"' EXIT

# Waits for a condition, checked every 50 ms, at most 20 s.
wait_for() {
  for _ in $(seq 400); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

status=0
IFS=, read -r -a list <<<"$sizes"
for size in "${list[@]}"; do
  # The server picks a free display itself and writes its number (no race with other servers).
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if ! wait_for "[ -s '$work/display' ]"; then
    echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
  # openbox with its default configuration, its own files in the work folder.
  HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache openbox >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  if ! wait_for "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"; then
    echo "FAIL: openbox did not start"; cat "$work/openbox.log"; exit 1
  fi
  echo "== $size on $DISPLAY under openbox"
  VELKOR_SCREEN_SIZE=$size "$@"
  rc=$?
  [ "$status" -eq 0 ] && status=$rc
  stop
done
exit "$status"
