// Whether the shell sits at its prompt with an empty input line, judged from the shell's output
// and the input typed into it.
//
// The shell integration makes bash and zsh print a prompt mark (OSC 7777;prompt) just before
// every prompt; only this integration prints it, so a shell without the functions RUN types is
// never taken for one with them. After a mark the shell reads a new line. A mark of another
// shell's integration (a directory report, OSC 7, or a prompt start, OSC 133;A) coming while no
// prompt waits tells of such a shell (one started by `exec ssh`). bash also starts every prompt
// it draws with a second mark (OSC 7777;prompt-drawn), which tells of a fresh line where
// bash runs no hooks (a line dropped because its history expansion failed); it counts only once
// the previous line has ended, since the line editor draws it again with a line's text when it
// redraws (a resize, Ctrl+L). zsh tells of a new line that starts with text in it (a line given
// back for editing, one pushed by `print -z`) with a third mark, after the prompt.
//
// Input typed at the prompt makes the line non-empty until the line ends (Enter, Ctrl+C). Input
// typed while no prompt waits goes where the terminal sends it: a program that reads keys one at
// a time (less, vim) takes them itself; in line mode they wait for whoever reads next, so the next
// prompt's line counts as non-empty, unless an interrupt, quit or suspend key made the terminal
// discard them. Keys the shell reads one at a time count the same way: its line editor takes keys
// so from the moment its prompt's mark is printed, often before the window has read that mark,
// and puts them on that prompt's line (text left on a continuation line then keeps the next
// prompt's line counted as non-empty until it is cleared: the safe side). Anything else typed at
// the prompt (a letter, a backspace, an arrow key) counts as text on the line: the judgement errs
// towards "not empty".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velkor::ui::terminal {

// How the terminal takes keys while no prompt reads them (its line discipline's settings at the
// time of the keys). A disabled key is 0.
struct PromptKeyMode {
    bool lineMode = true;       // canonical: keys wait in a line buffer for the next reader
    bool shellReads = false;    // the shell holds the terminal: its line editor takes the keys
    bool signalKeys = true;     // the interrupt, quit and suspend keys signal the program
    bool flushOnSignal = true;  // and the terminal then discards the keys waiting to be read
    std::uint8_t interrupt = 0x03;
    std::uint8_t quit = 0x1c;
    std::uint8_t suspend = 0x1a;
};

class ShellPromptState {
public:
    struct Reading {
        bool sawPrompt = false;  // a prompt mark came since the shell started
        bool atPrompt = false;   // the latest prompt's line has not been ended since
        bool lineEmpty = false;  // nothing was typed into that line
        bool otherPrompt = false;  // since the latest line ended, only another integration's marks came
        bool operator==(const Reading&) const = default;
    };

    using KeyMode = PromptKeyMode;

    // The shell's output, in order (any thread; chunks may split a mark).
    void output(const std::uint8_t* data, std::size_t size);
    // Bytes written to the shell as typed (any thread), with the terminal's mode at the time.
    void input(const std::uint8_t* data, std::size_t size, const KeyMode& mode = {});
    // A new shell: no prompt seen yet.
    void reset();
    Reading read() const;

private:
    void markSeen(bool drawnOnly);

    mutable std::mutex mutex_;
    std::size_t matchedReport_ = 0;
    std::size_t matchedDrawn_ = 0;
    std::size_t matchedHeld_ = 0;
    std::size_t matchedOtherReport_ = 0;
    std::size_t matchedOtherDrawn_ = 0;
    Reading state_;
    bool typedAhead_ = false;
};

}  // namespace velkor::ui::terminal
