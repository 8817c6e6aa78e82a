#include "remote/event_texts.hpp"

namespace velkor::remote {
namespace {

// Slots further behind the newest than this are let go: a forwarder that far behind has lagged
// (the bus keeps 1024 events) and writes its own text should it still ask.
constexpr std::uint64_t kSlotsKept = 2048;
// The newest texts are held here as well, so that one is written once even when each session
// lets it go at once (a session that is closed for it, or that writes it straight away).
constexpr std::size_t kRecentTexts = 8;
constexpr std::size_t kRecentBytes = 16 * 1024 * 1024;

}  // namespace

std::shared_ptr<const std::string> EventTexts::text(std::uint64_t position, const events::HarnessEvent& event) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        auto& found = slots_[position];
        if (!found) found = std::make_shared<Slot>();
        slot = found;
        const std::uint64_t newest = slots_.rbegin()->first;
        while (!slots_.empty() && slots_.begin()->first + kSlotsKept < newest) slots_.erase(slots_.begin());
    }
    std::lock_guard lock(slot->mutex);
    if (auto held = slot->text.lock()) return held;
    auto shared = std::make_shared<const std::string>(events::serialize_harness_event_json(event));
    slot->text = shared;
    std::lock_guard recent(mutex_);
    recent_.push_back(shared);
    recent_bytes_ += shared->size();
    while (recent_.size() > 1 && (recent_.size() > kRecentTexts || recent_bytes_ > kRecentBytes)) {
        recent_bytes_ -= recent_.front()->size();
        recent_.pop_front();
    }
    return shared;
}

}  // namespace velkor::remote
