#include "remote/mdns.hpp"

#include "util/log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>

namespace velkor::remote {

struct MdnsManager::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    bool started = false;
    MdnsManager* owner = nullptr;

    ~Impl() {
        if (poll && started) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);  // frees the group, browser and resolvers too
        if (poll) avahi_threaded_poll_free(poll);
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
};

namespace {

void client_callback(AvahiClient*, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) util::log_error(kMdnsLogTarget, "mDNS client failed");
}

void group_callback(AvahiEntryGroup*, AvahiEntryGroupState state, void*) {
    if (state == AVAHI_ENTRY_GROUP_COLLISION)
        util::log_error(kMdnsLogTarget, "mDNS service name collision for _velkor._tcp.local.");
    else if (state == AVAHI_ENTRY_GROUP_FAILURE)
        util::log_error(kMdnsLogTarget, "mDNS service registration failed");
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
    auto* manager = static_cast<MdnsManager*>(userdata);
    if (event == AVAHI_BROWSER_NEW) {
        AvahiClient* client = avahi_service_browser_get_client(browser);
        avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   static_cast<AvahiLookupFlags>(0), resolve_callback, manager);
    } else if (event == AVAHI_BROWSER_REMOVE) {
        manager->surface_removed(full_name(name, type, domain));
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
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), static_cast<AvahiClientFlags>(0),
                                    client_callback, nullptr, &error);
    if (!impl->client) return util::fail(std::string("Failed to create the mDNS responder: ") + avahi_strerror(error));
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
    const std::string failure = impl_->locked([&]() -> std::string {
        if (!impl_->group) impl_->group = avahi_entry_group_new(impl_->client, group_callback, nullptr);
        if (!impl_->group) return impl_->error_text();
        avahi_entry_group_reset(impl_->group);
        // No host name and no address: Avahi announces this host's own name and real addresses.
        const int rc = avahi_entry_group_add_service(
            impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            std::string(kVelkorInstanceName).c_str(), std::string(kVelkorServiceType).c_str(), nullptr, nullptr, port,
            "version=v1", "platform=linux", nullptr);
        if (rc < 0) return avahi_strerror(rc);
        if (const int c = avahi_entry_group_commit(impl_->group); c < 0) return avahi_strerror(c);
        return {};
    });
    if (!failure.empty()) return util::fail("Failed to register mDNS service: " + failure);
    util::log_info(kMdnsLogTarget, fmt::format("Registered mDNS service _velkor._tcp.local. on port {}", port));
    return {};
}

util::Status MdnsManager::start_tirn_discovery() {
    if (!impl_) return {};
    const std::string failure = impl_->locked([&]() -> std::string {
        if (impl_->browser) return {};
        impl_->browser = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                   std::string(kTirnServiceType).c_str(), nullptr,
                                                   static_cast<AvahiLookupFlags>(0), browse_callback, this);
        return impl_->browser ? std::string{} : impl_->error_text();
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
