// The terminal's interface to the emulator, and the terminal as the staged RUN sees it.
#pragma once

#include "ui/terminal/picture.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor::ui::terminal {

using Bytes = std::vector<std::uint8_t>;

// No operation reports a failure: an implementation absorbs its own and still returns a value.
// Called from the main thread and from the controller's feed thread; implementations serialise.
class TerminalEngine {
public:
    virtual ~TerminalEngine() = default;
    // Takes in shell output; answers what the terminal replies to the program (cursor position,
    // device attributes), to be written back to it, or nothing.
    virtual Bytes feed(const Bytes& bytes) = 0;
    virtual TerminalSnapshot snapshot() = 0;
    virtual void resize(std::int64_t rows, std::int64_t cols) = 0;
    virtual void sendInput(const Bytes& bytes) = 0;
    virtual void selectRange(std::int64_t anchorRow, std::int64_t anchorCol, std::int64_t headRow,
                             std::int64_t headCol) = 0;
    virtual void clearSelection() = 0;
    virtual std::string copySelection() = 0;
};

class StagedRunTerminal {
public:
    virtual ~StagedRunTerminal() = default;
    // The bytes reach the shell exactly as if typed.
    virtual void sendCommandBytes(const Bytes& bytes) = 0;
    // From now on `sink` sees every output chunk, on the main thread, in arrival order.
    virtual void attachCapture(std::function<void(const Bytes&)> sink) = 0;
    // From now on `sink` learns when the shell ends, on the main thread, with its wait status,
    // after the capture has seen every chunk of the shell's output.
    virtual void attachEnd(std::function<void(int waitStatus)> sink) = 0;
    // Why a command cannot be typed now, or nothing when a live shell sits at its prompt with an
    // empty input line.
    virtual std::optional<std::string> whyNotAtPrompt() = 0;
};

}  // namespace velkor::ui::terminal
