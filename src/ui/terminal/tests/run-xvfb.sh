#!/bin/sh
# Runs the terminal's OpenGL tests on a virtual X display with Mesa's software renderer.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIP: xvfb-run is not installed (package xvfb); the terminal's OpenGL tests need it" >&2
  exit 77
fi
export LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb
# Mesa's GL stack and the X plugins leave one-time allocations behind in modules that are unloaded
# before the leak check runs (reported from "<unknown module>", so no suppression can name them).
# Leak checking of the terminal's own code runs in ui-terminal_tests.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0"
# Several of these tests start at once: each looks for a free display from its own number on,
# so two xvfb-run calls do not race for the same one.
exec xvfb-run -a -n "$(($$ % 4000 + 100))" -s "-screen 0 1600x1000x24" "$@"
