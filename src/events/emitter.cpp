#include "events/emitter.hpp"

#include "events/masking.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

namespace velkor::events {

namespace {
constexpr std::string_view kLogTarget = "velkor_server::events";
}  // namespace

SecretList::~SecretList() {
    for (auto& secret : secrets_) {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    }
}

bool SecretList::add(std::string secret) {
    if (!util::plausible_credential(secret)) {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
        return false;
    }
    std::unique_lock lock(mutex_);
    if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
        return false;
    }
    secrets_.push_back(std::move(secret));
    return true;
}

std::size_t SecretList::size() const {
    std::shared_lock lock(mutex_);
    return secrets_.size();
}

EventBusSender make_event_bus() {
    auto [sender, first_receiver] = util::broadcast<HarnessEvent>(kEventBusCapacity);
    return std::move(sender);  // the first receiver is dropped here
}

void emit_all(const EventState& state, std::vector<HarnessEvent> events) {
    struct Prepared {
        HarnessEventKind kind;
        Json value;
        util::Result<HarnessEvent> masked;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(events.size());
    for (auto& event : events) {
        const HarnessEventKind kind = event.kind();
        Json value = harness_event_to_value(event);
        state.secrets.read([&](std::span<const std::string> secrets) { masking::mask_secrets(value, secrets); });
        util::Result<HarnessEvent> masked = harness_event_from_value(value);
        prepared.push_back(Prepared{kind, std::move(value), std::move(masked)});
    }

    std::vector<std::pair<std::string_view, const Json*>> durable;
    for (const auto& p : prepared) {
        if (is_durable(p.kind)) durable.emplace_back(kind_name(p.kind), &p.value);
    }
    if (!durable.empty()) {
        auto appended = state.audit.append_events(durable);
        if (!appended) {
            util::log_error(kLogTarget,
                            "Failed to append durable event to store: " + appended.error().message());
        }
    }

    for (auto& p : prepared) {
        if (p.masked && p.kind != HarnessEventKind::TurnSnapshot && p.kind != HarnessEventKind::BridgeDown) {
            state.bus.send(std::move(*p.masked));
        }
    }
}

void emit(const EventState& state, HarnessEvent event) {
    const HarnessEventKind kind = event.kind();

    // 1. Value form.
    Json value = harness_event_to_value(event);

    // 2. Mask under the read lock, held for the masking alone.
    state.secrets.read([&](std::span<const std::string> secrets) { masking::mask_secrets(value, secrets); });

    // 3. Read the masked value back: subscribers get exactly what the ledger stores.
    util::Result<HarnessEvent> masked = harness_event_from_value(value);

    // 4. Durable kinds go to the ledger before anyone can see them.
    if (is_durable(kind)) {
        auto appended = state.audit.append_event(kind_name(kind), value);
        if (!appended) {
            util::log_error(kLogTarget,
                            "Failed to append durable event to store: " + appended.error().message());
        }
    }

    // 5. Broadcast. With no subscriber the send drops the event silently.
    if (masked && kind != HarnessEventKind::TurnSnapshot && kind != HarnessEventKind::BridgeDown) {
        state.bus.send(std::move(*masked));
    }
}

void broadcast_only(const EventState& state, HarnessEvent event) {
    const HarnessEventKind kind = event.kind();
    Json value = harness_event_to_value(event);
    state.secrets.read([&](std::span<const std::string> secrets) { masking::mask_secrets(value, secrets); });
    util::Result<HarnessEvent> masked = harness_event_from_value(value);
    if (masked && kind != HarnessEventKind::TurnSnapshot && kind != HarnessEventKind::BridgeDown)
        state.bus.send(std::move(*masked));
}

util::Result<PreparedEnding> prepare_turn_ending(const EventState& state, std::span<const HarnessEvent> events) {
    PreparedEnding prepared;
    prepared.stored.reserve(events.size());
    prepared.to_send.reserve(events.size());
    try {
        for (const auto& event : events) {
            const HarnessEventKind kind = event.kind();
            Json value = harness_event_to_value(event);
            state.secrets.read([&](std::span<const std::string> secrets) { masking::mask_secrets(value, secrets); });
            util::Result<HarnessEvent> masked = harness_event_from_value(value);
            if (masked && kind != HarnessEventKind::TurnSnapshot && kind != HarnessEventKind::BridgeDown)
                prepared.to_send.push_back(std::move(*masked));
            if (is_durable(kind)) prepared.stored.push_back({kind_name(kind), util::dump(value)});
        }
    } catch (const std::exception& ex) {
        return util::fail(util::Error("Failed to serialize payload", util::Error(ex.what())));
    }
    return prepared;
}

util::Result<bool> store_turn_ending(const EventState& state, const TurnEnding& ending, PreparedEnding& prepared) {
    auto won = state.audit.finish_turn_with_events(ending.turn_id, ending.status, ending.content, ending.reasoning,
                                                   ending.usage, prepared.stored, ending.charge);
    if (!won) return std::unexpected(std::move(won.error()));
    if (!*won) return false;
    for (auto& event : prepared.to_send) state.bus.send(std::move(event));
    prepared.to_send.clear();
    return true;
}

util::Result<bool> emit_turn_ending(const EventState& state, const TurnEnding& ending,
                                    std::vector<HarnessEvent> events) {
    auto prepared = prepare_turn_ending(state, events);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return store_turn_ending(state, ending, *prepared);
}

}  // namespace velkor::events
