#include "remote/mdns.hpp"

#include "util/log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <fmt/format.h>

#include <optional>

namespace velkor::remote {

namespace {

// How long a manager whose system bus went away waits before it makes its client again.
constexpr unsigned kReconnectDelayMs = 5000;
// Alternative names tried, one after the other, when the instance name is taken on this host.
constexpr int kMaxRenames = 64;

void client_callback(AvahiClient* client, AvahiClientState state, void* userdata);
void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);
void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                     AvahiLookupResultFlags flags, void* userdata);
void retry_callback(AvahiTimeout* timeout, void* userdata);

}  // namespace

// Everything below runs on Avahi's thread or with its poll locked (`locked`): the Avahi objects
// and what the manager was asked for are only touched there.
struct MdnsManager::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    AvahiTimeout* retry = nullptr;
    bool started = false;
    MdnsManager* owner = nullptr;

    // What the manager was asked for, done again on every Avahi daemon that becomes ready.
    std::optional<std::uint16_t> port;
    bool browse = false;
    // The instance name advertised: the fixed one, or Avahi's alternative after a collision.
    std::string name{kVelkorInstanceName};

    ~Impl() {
        if (poll && started) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);  // frees the group, browser and resolvers too
        if (poll) avahi_threaded_poll_free(poll);  // frees the retry timeout
    }

    std::string error_text() const {
        return avahi_strerror(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE);
    }

    // Runs `f` with the poll's lock held once its thread runs.
    template <typename F>
    auto locked(F&& f) {
        if (started) avahi_threaded_poll_lock(poll);
        auto result = f();
        if (started) avahi_threaded_poll_unlock(poll);
        return result;
    }

    [[nodiscard]] bool running() const {
        return client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }

    // A client that survives the daemon's absence: it waits (connecting) until a daemon owns its
    // bus name. Fails only when the system bus itself does not answer.
    bool connect(int* error) {
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, client_callback, this, error);
        if (client != nullptr) return true;
        group = nullptr;  // made in a callback of the client that failed, and freed with it
        browser = nullptr;
        return false;
    }

    // After the daemon (or the bus) went away the client is dead: it is made again, and the
    // service and the browse follow once a daemon runs. Without a bus, tried again later.
    void reconnect() {
        if (client) avahi_client_free(client);
        client = nullptr;
        group = nullptr;
        browser = nullptr;
        name = std::string(kVelkorInstanceName);
        int error = 0;
        if (connect(&error)) return;
        util::log_error(kMdnsLogTarget, fmt::format("mDNS responder unavailable: {}; trying again in {} s",
                                                    avahi_strerror(error), kReconnectDelayMs / 1000));
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        struct timeval when {};
        avahi_elapse_time(&when, kReconnectDelayMs, 0);
        if (retry == nullptr)
            retry = api->timeout_new(api, &when, retry_callback, this);
        else
            api->timeout_update(retry, &when);
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        if (alternative == nullptr) return;
        name = alternative;
        avahi_free(alternative);
        util::log_warn(kMdnsLogTarget,
                       fmt::format("mDNS service name collision, advertising _velkor._tcp.local. as '{}'", name));
    }

    // Registers the service when a port was given and the daemon runs (otherwise this waits for
    // the daemon). An instance name already taken on this host takes the next alternative name.
    // Empty when registered or waiting; else the reason.
    std::string advertise() {
        if (!port || !running()) return {};
        if (!group) group = avahi_entry_group_new(client, group_callback, this);
        if (!group) return error_text();
        avahi_entry_group_reset(group);
        // No host name and no address: Avahi announces this host's own name and real addresses.
        int rc = AVAHI_ERR_COLLISION;
        for (int attempt = 0; rc == AVAHI_ERR_COLLISION && attempt <= kMaxRenames; ++attempt) {
            if (attempt > 0) rename();
            rc = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               static_cast<AvahiPublishFlags>(0), name.c_str(),
                                               std::string(kVelkorServiceType).c_str(), nullptr, nullptr, *port,
                                               "version=v1", "platform=linux", nullptr);
        }
        if (rc < 0) return avahi_strerror(rc);
        if (const int c = avahi_entry_group_commit(group); c < 0) return avahi_strerror(c);
        return {};
    }

    // Starts the browse when it was asked for and the daemon runs; empty when started or waiting.
    std::string start_browse() {
        if (!browse || browser || !running()) return {};
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            std::string(kTirnServiceType).c_str(), nullptr,
                                            static_cast<AvahiLookupFlags>(0), browse_callback, this);
        return browser ? std::string{} : error_text();
    }
};

namespace {

void client_callback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* impl = static_cast<MdnsManager::Impl*>(userdata);
    impl->client = client;  // also while avahi_client_new has not returned it yet
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (const auto failure = impl->advertise(); !failure.empty())
                util::log_error(kMdnsLogTarget, "Failed to register mDNS service: " + failure);
            if (const auto failure = impl->start_browse(); !failure.empty())
                util::log_error(kMdnsLogTarget, "Failed to browse _tirn._tcp.local.: " + failure);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon announces (another) host name: the service is registered again once it runs.
            if (impl->group) avahi_entry_group_reset(impl->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            util::log_warn(kMdnsLogTarget, "mDNS responder not running, waiting for avahi-daemon");
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            if (error == AVAHI_ERR_DISCONNECTED)
                util::log_warn(kMdnsLogTarget, "mDNS responder went away, reconnecting");
            else
                util::log_error(kMdnsLogTarget, std::string("mDNS client failed: ") + avahi_strerror(error));
            impl->reconnect();
            break;
        }
    }
}

void retry_callback(AvahiTimeout* timeout, void* userdata) {
    auto* impl = static_cast<MdnsManager::Impl*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(impl->poll);
    api->timeout_update(timeout, nullptr);
    if (impl->client == nullptr) impl->reconnect();
}

void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* impl = static_cast<MdnsManager::Impl*>(userdata);
    if (group != impl->group) return;
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        util::log_info(kMdnsLogTarget, fmt::format("mDNS service _velkor._tcp.local. established as '{}'", impl->name));
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another host announces the same instance name.
        impl->rename();
        if (const auto failure = impl->advertise(); !failure.empty())
            util::log_error(kMdnsLogTarget, "Failed to register mDNS service: " + failure);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        util::log_error(kMdnsLogTarget, "mDNS service registration failed: " + impl->error_text());
    }
}

std::string full_name(const char* name, const char* type, const char* domain) {
    char joined[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0)
        return fmt::format("{}.{}.{}.", name, type, domain);
    return std::string(joined) + ".";
}

void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                      const char* name, const char* type, const char* domain, const char*,
                      const AvahiAddress* address, std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                      void* userdata) {
    auto* manager = static_cast<MdnsManager*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        manager->surface_resolved(full_name(name, type, domain), fmt::format("{}:{}", text, port));
    }
    avahi_service_resolver_free(resolver);
}

void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                     AvahiLookupResultFlags, void* userdata) {
    auto* impl = static_cast<MdnsManager::Impl*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
        AvahiClient* client = avahi_service_browser_get_client(browser);
        if (!avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                        static_cast<AvahiLookupFlags>(0), resolve_callback, impl->owner))
            util::log_error(kMdnsLogTarget, fmt::format("Failed to resolve mDNS service {}: {}",
                                                        full_name(name, type, domain), impl->error_text()));
    } else if (event == AVAHI_BROWSER_REMOVE) {
        impl->owner->surface_removed(full_name(name, type, domain));
    } else if (event == AVAHI_BROWSER_FAILURE) {
        // Browsing starts again with the next daemon.
        util::log_error(kMdnsLogTarget, "mDNS browsing for _tirn._tcp.local. failed: " + impl->error_text());
        avahi_service_browser_free(browser);
        if (impl->browser == browser) impl->browser = nullptr;
    }
}

}  // namespace

util::Result<std::unique_ptr<MdnsManager>> MdnsManager::create() {
    std::unique_ptr<MdnsManager> manager(new MdnsManager());
    auto impl = std::make_unique<Impl>();
    impl->owner = manager.get();
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return util::fail("Failed to create the mDNS responder: no poll");
    int error = 0;
    if (!impl->connect(&error))
        return util::fail(std::string("Failed to create the mDNS responder: ") + avahi_strerror(error));
    if (avahi_threaded_poll_start(impl->poll) < 0) return util::fail("Failed to start the mDNS responder");
    impl->started = true;
    manager->impl_ = std::move(impl);
    return manager;
}

std::unique_ptr<MdnsManager> MdnsManager::disabled() { return std::unique_ptr<MdnsManager>(new MdnsManager()); }

// The Avahi thread stops first: its callbacks use the surface map.
MdnsManager::~MdnsManager() { impl_.reset(); }

util::Status MdnsManager::register_velkor(std::uint16_t port) {
    if (!impl_) {
        util::log_info(kMdnsLogTarget,
                       fmt::format("mDNS disabled \u2014 skipping _velkor._tcp.local. advertisement on port {}", port));
        return {};
    }
    bool waiting = false;
    const std::string failure = impl_->locked([&] {
        impl_->port = port;
        waiting = !impl_->running();
        return impl_->advertise();
    });
    if (!failure.empty()) return util::fail("Failed to register mDNS service: " + failure);
    if (waiting)
        util::log_info(kMdnsLogTarget,
                       fmt::format("mDNS service _velkor._tcp.local. on port {} will be registered once avahi-daemon runs",
                                   port));
    else
        util::log_info(kMdnsLogTarget, fmt::format("Registered mDNS service _velkor._tcp.local. on port {}", port));
    return {};
}

util::Status MdnsManager::start_tirn_discovery() {
    if (!impl_) return {};
    const std::string failure = impl_->locked([&] {
        impl_->browse = true;
        return impl_->start_browse();
    });
    if (!failure.empty()) return util::fail("Failed to browse _tirn._tcp.local.: " + failure);
    util::log_info(kMdnsLogTarget, "Starting background mDNS browsing for _tirn._tcp.local.");
    return {};
}

bool MdnsManager::surface_resolved(const std::string& name, const std::string& address) {
    bool added = false;
    {
        std::unique_lock lock(surfaces_mutex_);
        added = surfaces_.insert_or_assign(name, address).second;
        if (added) util::log_info(kMdnsLogTarget, fmt::format("Discovered TIRN surface: {} at {}", name, address));
    }
    if (added) publish();
    return added;
}

bool MdnsManager::surface_removed(const std::string& name) {
    bool removed = false;
    {
        std::unique_lock lock(surfaces_mutex_);
        removed = surfaces_.erase(name) > 0;
        if (removed) util::log_info(kMdnsLogTarget, "Removed TIRN surface: " + name);
    }
    if (removed) publish();
    return removed;
}

std::vector<std::string> MdnsManager::surfaces() const {
    std::shared_lock lock(surfaces_mutex_);
    std::vector<std::string> out;
    for (const auto& [name, address] : surfaces_) out.push_back(address);
    return out;
}

void MdnsManager::on_surfaces_changed(std::function<void(std::vector<std::string>)> callback) {
    std::lock_guard lock(callback_mutex_);
    on_change_ = std::move(callback);
}

void MdnsManager::publish() {
    auto list = surfaces();
    std::lock_guard lock(callback_mutex_);
    if (on_change_) on_change_(std::move(list));
}

}  // namespace velkor::remote
