#!/bin/sh
# Runs the terminal self-check (the gl test binary's SelfCheck case) under Xvfb, up to three times
# until one run reports every check passed. Exit 77 (xvfb-run missing) is passed on as a skip.
here=$(dirname "$0")
for attempt in 1 2 3; do
  "$here/run-xvfb.sh" "$1" --gtest_filter='*SelfCheck*'
  status=$?
  [ "$status" -eq 0 ] && exit 0
  [ "$status" -eq 77 ] && exit 77
  echo "self-check run $attempt failed (exit $status)" >&2
done
exit 1
