// Whether the shell sits at its prompt with an empty input line, judged from the shell's output
// and the input typed into it.
//
// The shell integration makes bash and zsh print a working-directory report (OSC 7) just before
// every prompt; that report is the prompt mark. After a mark the shell reads a new line. Input
// typed at the prompt makes the line non-empty until the line ends (Enter, Ctrl+C), and input
// typed while no prompt waits (a command runs, the line just ended) is read ahead by the next
// prompt, so that prompt's line counts as non-empty. Anything else typed at the prompt (a letter,
// a backspace, an arrow key) counts as text on the line: the judgement errs towards "not empty".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velkor::ui::terminal {

class ShellPromptState {
public:
    struct Reading {
        bool sawPrompt = false;  // a prompt mark came since the shell started
        bool atPrompt = false;   // the latest prompt's line has not been ended since
        bool lineEmpty = false;  // nothing was typed into that line
        bool operator==(const Reading&) const = default;
    };

    // The shell's output, in order (any thread; chunks may split a mark).
    void output(const std::uint8_t* data, std::size_t size);
    // Bytes written to the shell as typed (any thread).
    void input(const std::uint8_t* data, std::size_t size);
    // A new shell: no prompt seen yet.
    void reset();
    Reading read() const;

private:
    mutable std::mutex mutex_;
    std::size_t matched_ = 0;
    Reading state_;
    bool typedAhead_ = false;
};

}  // namespace velkor::ui::terminal
