#include "ui/terminal/bridge_engine.hpp"

#include "ui/bridge/velkor_gui_bridge.hpp"

#include <algorithm>
#include <limits>

namespace velkor::ui::terminal {
namespace {

std::uint32_t size32(std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
}
std::uint32_t coord32(std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

BridgeTerminalEngine::BridgeTerminalEngine() : handle_(std::make_unique<bridge::TerminalHandle>()) {}
BridgeTerminalEngine::~BridgeTerminalEngine() = default;

void BridgeTerminalEngine::feed(const Bytes& bytes) {
    try {
        handle_->feed(bytes.data(), bytes.size());
    } catch (const std::exception&) {
    }
}

TerminalSnapshot BridgeTerminalEngine::snapshot() {
    try {
        return convert(handle_->snapshot());
    } catch (const std::exception&) {
        return TerminalSnapshot::empty();
    }
}

void BridgeTerminalEngine::resize(std::int64_t rows, std::int64_t cols) {
    try {
        handle_->resize(size32(rows), size32(cols));
    } catch (const std::exception&) {
    }
}

void BridgeTerminalEngine::sendInput(const Bytes& bytes) {
    try {
        handle_->sendInput(bytes);
    } catch (const std::exception&) {
    }
}

void BridgeTerminalEngine::selectRange(std::int64_t ar, std::int64_t ac, std::int64_t hr, std::int64_t hc) {
    try {
        handle_->selectRange(coord32(ar), coord32(ac), coord32(hr), coord32(hc));
    } catch (const std::exception&) {
    }
}

void BridgeTerminalEngine::clearSelection() {
    try {
        handle_->clearSelection();
    } catch (const std::exception&) {
    }
}

std::string BridgeTerminalEngine::copySelection() {
    try {
        return handle_->copySelection();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace velkor::ui::terminal
