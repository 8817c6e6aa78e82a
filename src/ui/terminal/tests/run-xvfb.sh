#!/bin/sh
# Runs the terminal's OpenGL tests on a virtual X display with Mesa's software renderer.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIP: xvfb-run is not installed (package xvfb); the terminal's OpenGL tests need it" >&2
  exit 77
fi
export LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
