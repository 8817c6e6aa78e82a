#include "ui/terminal/prompt_state.hpp"

#include <string_view>

namespace velkor::ui::terminal {
namespace {

constexpr std::string_view kPromptMark = "\x1b]7;";

}  // namespace

void ShellPromptState::output(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == kPromptMark[matched_]) {
            if (++matched_ < kPromptMark.size()) continue;
            matched_ = 0;
            state_.sawPrompt = true;
            state_.atPrompt = true;
            state_.lineEmpty = !typedAhead_;
            typedAhead_ = false;
        } else {
            // The mark holds no repeated prefix: a mismatch restarts at an escape or at nothing.
            matched_ = c == kPromptMark[0] ? 1 : 0;
        }
    }
}

void ShellPromptState::input(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size; ++i) {
        if (!state_.atPrompt) {
            typedAhead_ = true;
            continue;
        }
        const auto b = data[i];
        if (b == '\r' || b == '\n' || b == 0x03) state_.atPrompt = false;  // Enter or Ctrl+C ends the line
        else state_.lineEmpty = false;
    }
}

void ShellPromptState::reset() {
    std::lock_guard lock(mutex_);
    matched_ = 0;
    state_ = Reading{};
    typedAhead_ = false;
}

ShellPromptState::Reading ShellPromptState::read() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace velkor::ui::terminal
