# Helpers shared by the application's shell tests (sourced).

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until the command succeeds (checked every 0.2 s, at most 60 s).
wait_for() {
  for _ in $(seq 300); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Sends one request line to the local socket at $1; prints the reply line.
socket_ask() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
print(reply.decode(errors="replace").strip())
PY
}

# No session bus for the application under test: with none given, libdbus would start one through
# dbus-launch, forking from the application's D-Bus thread while other threads run; under
# AddressSanitizer that child can spin in the allocator before its exec, holds up the application
# waiting for its answer and outlives the test. An address nothing listens on fails at once (and
# a developer's own bus would show the test's tray icon on the developer's desktop).
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/velkor-test-no-session-bus"
