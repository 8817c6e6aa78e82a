#pragma once
// The login keychain of the desktop: the freedesktop Secret Service. Items are generic passwords
// identified by the attributes `service` and `account`. Reads and deletes run the `secret-tool`
// command (found through PATH), which hands the secret back on its standard output; stores go
// through libsecret, so a secret is never passed in a command line. Without a session bus (no
// DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus) nothing is run and every call fails at
// once; with a bus but no Secret Service on it, D-Bus reports so at once.

#include "util/error.hpp"
#include "vault/secret_bytes.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace velkor::vault {

// How long a `secret-tool` run may take before it is killed and counts as no answer (a keyring
// that waits for an unlock prompt, a Secret Service that hangs). Process-wide; 5 s unless set.
std::chrono::milliseconds secret_tool_time_limit();
void set_secret_tool_time_limit(std::chrono::milliseconds limit);

// A few threads of their own for keychain calls, which block: callers on the daemon's pool hand
// them over here so that a slow keyring never holds a thread that serves requests.
boost::asio::any_io_executor keyring_executor();

// `secret-tool lookup service <service> account <account>`: the tool's standard output when it
// could be started and exited with status 0 within the time limit, absent otherwise.
std::optional<SecretBytes> secret_service_read(std::string_view service, std::string_view account);

// The secrets of every item of `service`, whatever its account, through libsecret (a locked
// collection is asked to unlock, as a lookup asks). Absent when no Secret Service answered. It
// waits for the keyring as long as the keyring takes: call it on keyring_executor() and wait for
// it with a limit of your own.
std::optional<std::vector<SecretBytes>> secret_service_read_all(std::string_view service);

// `secret-tool clear service <service> account <account>`: true when the tool could be started
// and exited with status 0.
bool secret_service_delete(std::string_view service, std::string_view account);

// Stores a generic password in the default collection through libsecret, replacing an item with
// the same service and account. Fails when no Secret Service accepts the item.
util::Status secret_service_store(std::string_view service, std::string_view account,
                                  std::string_view secret);

}  // namespace velkor::vault
