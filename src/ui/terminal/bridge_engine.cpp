/*
 * Forwards terminal operations to the core's handle and keeps its exceptions from reaching the
 * caller: each call catches std::exception, hands it to absorb() under its own Op and returns an
 * empty result or nothing. Besides the handle, the engine keeps the two key modes. feed() reads
 * them from the core's JSON answer and snapshot() copies them into the picture, so a mode change
 * shows up in the next snapshot after the feed that reported it.
 */
#include "ui/terminal/bridge_engine.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace velkor::ui::terminal {
namespace {

// Clamps before the cast, which would otherwise wrap: -1 would become 4,294,967,295. A size is at
// least 1, so 0 and -1 both give 1, and 5,000,000,000 gives 4,294,967,295.
std::uint32_t size32(std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
}
// As size32, but a row or column may be 0: -3 gives 0.
std::uint32_t coord32(std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

const char* opName(BridgeTerminalEngine::Op op) {
    switch (op) {
    case BridgeTerminalEngine::Op::feed: return "feed";
    case BridgeTerminalEngine::Op::snapshot: return "snapshot";
    case BridgeTerminalEngine::Op::resize: return "resize";
    case BridgeTerminalEngine::Op::sendInput: return "sendInput";
    case BridgeTerminalEngine::Op::selectRange: return "selectRange";
    case BridgeTerminalEngine::Op::clearSelection: return "clearSelection";
    case BridgeTerminalEngine::Op::copySelection: return "copySelection";
    }
    return "?";
}

}  // namespace

// Called from the catch blocks, hence noexcept. The Op's value is the index into `failures_`, so a
// new Op needs a larger array and a name in opName.
void BridgeTerminalEngine::absorb(Op op, const std::exception& error) noexcept {
    auto& count = failures_[static_cast<std::size_t>(op)];
    // The first failure of an operation is logged with its reason; a repeat (a broken core
    // terminal fails every frame) only counts, so the log is not flooded.
    if (count++ == 0) qWarning("terminal engine: %s failed: %s", opName(op), error.what());
}

std::uint64_t BridgeTerminalEngine::failureCount(Op op) const {
    return failures_[static_cast<std::size_t>(op)];
}

BridgeTerminalEngine::BridgeTerminalEngine() : handle_(std::make_unique<bridge::TerminalHandle>()) {}
BridgeTerminalEngine::BridgeTerminalEngine(bridge::TerminalHandle handle)
    : handle_(std::make_unique<bridge::TerminalHandle>(std::move(handle))) {}
// Defined here because the header only forward-declares TerminalHandle, and the unique_ptr needs
// the complete type to delete it.
BridgeTerminalEngine::~BridgeTerminalEngine() = default;

Bytes BridgeTerminalEngine::feed(const Bytes& bytes) {
    try {
        const std::string answer = handle_->feed(bytes.data(), bytes.size());
        // An empty object means neither a mode change nor a reply, so the parse is skipped.
        if (answer == "{}") return {};
        const nlohmann::json result = nlohmann::json::parse(answer);
        // Without "modes" in the answer the stored modes stay as they are; with it, a key that is
        // absent counts as false. They are stored before the reply is read, so they hold even if
        // reading the reply throws.
        if (const auto modes = result.find("modes"); modes != result.end()) {
            applicationCursor_ = modes->value("application_cursor", false);
            applicationKeypad_ = modes->value("application_keypad", false);
        }
        const std::string reply = result.value("reply", std::string());
        return Bytes(reply.begin(), reply.end());
    } catch (const std::exception& e) {
        // Malformed JSON and values of the wrong type land here too and count as feed failures.
        absorb(Op::feed, e);
        return {};
    }
}

TerminalSnapshot BridgeTerminalEngine::snapshot() {
    try {
        TerminalSnapshot snap = convert(handle_->snapshot());
        snap.applicationCursor = applicationCursor_;
        snap.applicationKeypad = applicationKeypad_;
        return snap;
    } catch (const std::exception& e) {
        absorb(Op::snapshot, e);
        return TerminalSnapshot::empty();
    }
}

void BridgeTerminalEngine::resize(std::int64_t rows, std::int64_t cols) {
    try {
        handle_->resize(size32(rows), size32(cols));
    } catch (const std::exception& e) {
        absorb(Op::resize, e);
    }
}

void BridgeTerminalEngine::sendInput(const Bytes& bytes) {
    try {
        handle_->sendInput(bytes);
    } catch (const std::exception& e) {
        absorb(Op::sendInput, e);
    }
}

void BridgeTerminalEngine::selectRange(std::int64_t ar, std::int64_t ac, std::int64_t hr, std::int64_t hc) {
    try {
        // Negative coordinates, as from a drag past the top or left edge, become 0.
        handle_->selectRange(coord32(ar), coord32(ac), coord32(hr), coord32(hc));
    } catch (const std::exception& e) {
        absorb(Op::selectRange, e);
    }
}

void BridgeTerminalEngine::clearSelection() {
    try {
        handle_->clearSelection();
    } catch (const std::exception& e) {
        absorb(Op::clearSelection, e);
    }
}

std::string BridgeTerminalEngine::copySelection() {
    try {
        return handle_->copySelection();
    } catch (const std::exception& e) {
        absorb(Op::copySelection, e);
        // The same empty text can come from a successful call; failureCount(Op::copySelection)
        // tells the two apart.
        return {};
    }
}

}  // namespace velkor::ui::terminal
