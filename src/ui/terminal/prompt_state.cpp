#include "ui/terminal/prompt_state.hpp"

#include <string_view>

namespace velkor::ui::terminal {
namespace {

constexpr std::string_view kPromptMark = "\x1b]7777;prompt\x07";
constexpr std::string_view kPromptDrawn = "\x1b]7777;prompt-drawn\x07";
// The marks other shells' integrations print before their prompts (a directory report, a prompt
// start), such as one started by `exec ssh` prints.
constexpr std::string_view kOtherReport = "\x1b]7;";
constexpr std::string_view kOtherDrawn = "\x1b]133;A";
constexpr std::string_view kLineHoldsText = "\x1b]7777;line-holds-text\x07";

// One step of matching `mark` (no repeated prefix: a mismatch restarts at an escape or at nothing).
bool advance(std::string_view mark, std::size_t& matched, char c) {
    if (c == mark[matched]) {
        if (++matched < mark.size()) return false;
        matched = 0;
        return true;
    }
    matched = c == mark[0] ? 1 : 0;
    return false;
}

}  // namespace

void ShellPromptState::markSeen(bool drawnOnly) {
    // A prompt drawn while its line is still open is the line editor drawing it again.
    if (drawnOnly && state_.atPrompt) return;
    state_.sawPrompt = true;
    state_.atPrompt = true;
    state_.otherPrompt = false;
    state_.lineEmpty = !typedAhead_;
    typedAhead_ = false;
}

void ShellPromptState::output(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (advance(kPromptMark, matchedReport_, c)) markSeen(false);
        if (advance(kPromptDrawn, matchedDrawn_, c)) markSeen(true);
        if (advance(kLineHoldsText, matchedHeld_, c) && state_.atPrompt) state_.lineEmpty = false;
        const bool other = advance(kOtherReport, matchedOtherReport_, c);
        if ((advance(kOtherDrawn, matchedOtherDrawn_, c) || other) && !state_.atPrompt) state_.otherPrompt = true;
    }
}

void ShellPromptState::input(const std::uint8_t* data, std::size_t size, const KeyMode& mode) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = data[i];
        if (state_.atPrompt) {
            if (b == '\r' || b == '\n' || b == 0x03) {
                state_.atPrompt = false;  // Enter or Ctrl+C ends the line
            } else if (b == 0x0f) {
                // Ctrl+O runs the line and puts the next one from the history on the new prompt.
                state_.atPrompt = false;
                typedAhead_ = true;
            } else {
                state_.lineEmpty = false;
            }
            continue;
        }
        // A program that reads keys one at a time takes them itself (less, vim): none of them
        // waits for the next prompt. The shell's line editor reading so puts them on its line.
        if (!mode.lineMode && !mode.shellReads) continue;
        const bool signalKey = mode.signalKeys && b != 0 && (b == mode.interrupt || b == mode.quit || b == mode.suspend);
        if (signalKey) {
            // The terminal signals the program and throws away every key waiting to be read.
            if (mode.flushOnSignal) typedAhead_ = false;
            continue;
        }
        typedAhead_ = true;
    }
}

void ShellPromptState::reset() {
    std::lock_guard lock(mutex_);
    matchedReport_ = 0;
    matchedDrawn_ = 0;
    matchedHeld_ = 0;
    matchedOtherReport_ = 0;
    matchedOtherDrawn_ = 0;
    state_ = Reading{};
    typedAhead_ = false;
}

ShellPromptState::Reading ShellPromptState::read() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace velkor::ui::terminal
