#!/usr/bin/env bash
# Runs a command against a real Secret Service: an unlocked gnome-keyring-daemon with a keyring of
# its own in a temporary home, on the private session bus of the enclosing dbus-run-session.
#
#   dbus-run-session -- with-secret-service.sh <command> [arguments...]
#
# The command sees VELKOR_TEST_SECRET_SERVICE=1. The daemon and the temporary folder are removed
# when the command ends.
set -euo pipefail

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "with-secret-service.sh: no session bus; run it under dbus-run-session" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-keyring-XXXXXX")
keyring_pid=
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

# The password on standard input creates and unlocks the login keyring.
printf 'velkor-test-keyring' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
keyring_pid=$!

for _ in $(seq 1 200); do
  secrets_owned && break
  if ! kill -0 "$keyring_pid" 2>/dev/null; then
    echo "with-secret-service.sh: gnome-keyring-daemon exited:" >&2
    cat "$work/keyring.log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! secrets_owned; then
  echo "with-secret-service.sh: gnome-keyring-daemon did not take the Secret Service name" >&2
  cat "$work/keyring.log" >&2
  exit 1
fi

# The default collection answers a store, a lookup and a clear before the tests begin.
printf 'probe' | secret-tool store --label=probe velkor-probe 1
[ "$(secret-tool lookup velkor-probe 1)" = probe ]
secret-tool clear velkor-probe 1

export VELKOR_TEST_SECRET_SERVICE=1
status=0
"$@" || status=$?
exit "$status"
