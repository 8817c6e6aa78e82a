#pragma once
// mDNS through the system's Avahi daemon: the daemon's HTTP listener is advertised as
// "_velkor._tcp" (instance "VELKOR-Morvane-Daemon", TXT version "v1" and platform "linux") and the
// sibling service "_tirn._tcp" is browsed; its instances ("TIRN surfaces") are logged and kept in
// a map from full instance name to "address:port".
//
// Avahi publishes the host's real addresses for the service (the unspecified address 0.0.0.0 is
// never announced). The Avahi client runs on a thread of its own (Avahi's threaded poll).
//
// The advertisement outlives the Avahi daemon: when avahi-daemon stops or restarts, the client is
// made again and waits for a daemon to appear, then registers the service and browses anew. When
// another service already holds the instance name, Avahi's alternative name ("... #2") is taken.

#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::remote {

inline constexpr std::string_view kMdnsLogTarget = "velkor_server::mdns";
inline constexpr std::string_view kVelkorServiceType = "_velkor._tcp";
inline constexpr std::string_view kTirnServiceType = "_tirn._tcp";
inline constexpr std::string_view kVelkorInstanceName = "VELKOR-Morvane-Daemon";

class MdnsManager {
public:
    // An active manager talking to the Avahi daemon over the system bus; an error when the system
    // bus does not answer. A daemon that is not running yet is waited for.
    static util::Result<std::unique_ptr<MdnsManager>> create();
    // A manager that advertises and browses nothing.
    static std::unique_ptr<MdnsManager> disabled();
    ~MdnsManager();
    MdnsManager(const MdnsManager&) = delete;
    MdnsManager& operator=(const MdnsManager&) = delete;

    [[nodiscard]] bool active() const noexcept { return impl_ != nullptr; }

    // Both are kept for the manager's life: the service is registered and the browse started
    // again whenever a (new) Avahi daemon is ready. An error when the daemon refuses them now.
    util::Status register_velkor(std::uint16_t port);
    util::Status start_tirn_discovery();

    // The address texts of the surfaces found, in the order of their names.
    [[nodiscard]] std::vector<std::string> surfaces() const;
    // Called (on Avahi's thread) with the new list whenever a surface appears or goes away.
    void on_surfaces_changed(std::function<void(std::vector<std::string>)> callback);

    // What the browse does with one event (exposed for tests): a resolved instance with its
    // address text, or a removal. Returns true when the list changed.
    bool surface_resolved(const std::string& full_name, const std::string& address);
    bool surface_removed(const std::string& full_name);

    struct Impl;

private:
    MdnsManager() = default;
    void publish();
    std::unique_ptr<Impl> impl_;
    mutable std::shared_mutex surfaces_mutex_;
    std::map<std::string, std::string> surfaces_;
    std::mutex callback_mutex_;
    std::function<void(std::vector<std::string>)> on_change_;
};

}  // namespace velkor::remote
