#pragma once
// The JSON text of each bus event, written once for every remote session that forwards it: the
// forwarders of one bus share one text per event (by its number on the bus) instead of each
// writing and holding a copy of its own. A text lives as long as some session holds it, and the
// newest few a little longer.
//
// Thread-safe: forwarders on any thread ask for texts; one that asks while another writes the
// same event's text waits for it.

#include "events/harness_event.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velkor::remote {

class EventTexts {
public:
    // The text of the event numbered `position` on the bus, written from `event` when no session
    // holds it any more (or never did).
    std::shared_ptr<const std::string> text(std::uint64_t position, const events::HarnessEvent& event);

private:
    struct Slot {
        std::mutex mutex;
        std::weak_ptr<const std::string> text;
    };
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;
    std::deque<std::shared_ptr<const std::string>> recent_;
    std::size_t recent_bytes_ = 0;
};

}  // namespace velkor::remote
