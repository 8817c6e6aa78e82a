#!/usr/bin/env bash
# Runs the kit's on-screen tests under xvfb-run (exit 77, a skip, when it is missing).
set -u
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run not installed: on-screen kit tests skipped"
  exit 77
fi
exec xvfb-run -a -n "$(($$ % 4000 + 100))" -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$@"
