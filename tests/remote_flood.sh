#!/bin/sh
# Floods a daemon in a process of its own from one address (127.0.0.2) and shows that it holds:
# many idle connections and sixteen sessions sending large frames that cannot be opened, while
# its resident memory is read and a local-socket request and a loopback pairing are timed
# throughout (see bench/remote_flood/main.cpp for the figures it prints). With --unproven N:
# N sessions from sixteen addresses that never read while the operator's turns stream a large
# answer, with the daemon's peak memory and the local socket's worst round trip.
#
#   tests/remote_flood.sh <build dir> [remote_flood options]
#   tests/remote_flood.sh <build dir> --unproven 256
#
# The build dir needs the targets velkor_daemon_host and remote_flood; use a Release build for
# memory figures (AddressSanitizer's shadow memory counts as resident). Exit status 0 when the
# memory stayed under 300 MiB and every probe was answered within 1 s (with --unproven: the
# memory grew by at most 300 MiB and every round trip took at most 50 ms).
set -eu
build=${1:?usage: tests/remote_flood.sh <build dir> [options]}
shift
host=$build/src/daemon/velkor_daemon_host
flood=$build/bench/remote_flood/remote_flood
[ -x "$host" ] || { echo "missing $host" >&2; exit 2; }
[ -x "$flood" ] || { echo "missing $flood" >&2; exit 2; }

work=$(mktemp -d /tmp/velkor-flood-XXXXXX)
pid=
cleanup() {
    # The daemon ends by the signal, so its status is not zero: nothing here may stop the removal.
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A free port: the daemon is told the port, so pick one the system hands out.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VELKOR_DATA_DIR=$work/data VELKOR_VAULT_DIR=$work/vault VELKOR_DISABLE_MDNS=1 HOME=$work \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velkor-no-session-bus \
    "$host" "$port" "$work/audit.db" >"$work/daemon.log" 2>&1 &
pid=$!
# Ready once the socket exists and the listener accepts connections.
tries=0
until [ -S "$work/data/velkor.sock" ] &&
      python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { cat "$work/daemon.log" >&2; exit 2; }
    sleep 0.05
done

status=0
"$flood" "$port" "$work/data/velkor.sock" "$pid" "$@" || status=$?
exit $status
