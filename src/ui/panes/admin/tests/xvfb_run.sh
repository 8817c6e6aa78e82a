#!/usr/bin/env bash
# Runs the admin pane tests on an X server under xvfb-run, saving each view's screenshot to the
# folder given first (exit 77, a skip, when xvfb-run is missing).
set -u
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run not installed: on-screen admin pane tests skipped"
  exit 77
fi
shots="$1"
shift
mkdir -p "$shots"
exec xvfb-run -a -n "$(($$ % 4000 + 100))" -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
  VELKOR_ADMIN_SHOT_DIR="$shots" "$@" --gtest_filter=-RealCore.*
