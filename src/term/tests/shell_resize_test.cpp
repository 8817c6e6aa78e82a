// A real bash on a pseudo-terminal, its output fed to the terminal, the window narrowed and
// widened under its line editor: bash redraws its line after each resize by moving over the rows
// it drew at the old width, and every line above it must survive that, with the prompt drawn once.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <string_view>
#include <vector>

#include "term/pty_shell.hpp"
#include "term/terminal.hpp"

namespace velkor::term {
namespace {

// The log's logical lines (wrapped rows joined, blanks as spaces, trailing blanks left out),
// with the blank rows below the cursor's line left out: they show as the blank screen under it.
std::vector<std::string> logical_lines(const Grid& g) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t cursor_line = 0;
    for (std::uint64_t row = 0; row <= g.scrollback().size(); ++row) {
        const bool last = row == g.scrollback().size();
        for (const Cell& c : last ? g.current() : g.scrollback()[row].cells) {
            if (c.width != 0) append_utf8(line, c.ch == 0 ? U' ' : c.ch);
        }
        if (row == g.cursor_row()) cursor_line = lines.size();
        if (!last && g.scrollback()[row].wrapped) continue;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
    }
    while (lines.size() > cursor_line + 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

// bash without start-up files, with the given prompt, its output fed to a terminal of the same
// size.
class ShellOnTerminal {
public:
    ShellOnTerminal(std::string_view prompt, std::uint16_t rows, std::uint16_t cols)
        : shell_(PtyShell::spawn_with_env("/bin/bash", rows, cols, {"--norc", "--noprofile", "-i"},
                                          {{"PS1", std::string(prompt)},
                                           {"PROMPT_COMMAND", ""},
                                           {"HISTFILE", "/dev/null"},
                                           {"INPUTRC", "/dev/null"},
                                           {"LC_ALL", "C.UTF-8"}})) {
        if (!shell_) return;
        auto reader = shell_->reader();
        auto writer = shell_->writer();
        if (reader) reader_.emplace(std::move(*reader));
        if (writer) writer_.emplace(std::move(*writer));
        term_.grid().resize(rows, cols);
    }

    [[nodiscard]] bool started() const { return shell_ && reader_ && writer_; }
    const Grid& grid() const { return term_.grid(); }

    // Feeds the shell's output to the terminal until what it wrote since the last wait holds
    // `text` (ends with it, when `at_end`); false when the shell ends or stays silent first (the
    // bound is only a safety net against a hung shell).
    bool feed_until(std::string_view text, bool at_end = true) {
        char buf[4096];
        while (at_end ? !since_.ends_with(text) : since_.find(text) == std::string::npos) {
            pollfd p{reader_->fd(), POLLIN, 0};
            if (::poll(&p, 1, 20'000) <= 0) return false;
            auto got = reader_->read(buf);
            if (!got || *got == 0) return false;
            since_.append(buf, *got);
            (void)term_.feed(std::string_view(buf, *got));
        }
        since_.clear();
        return true;
    }

    // Everything the line editor was drawing has arrived: it rings the bell for Ctrl-G, which
    // it reads only once it has drawn the keys and signals before it.
    bool settle() { return type("\a") && feed_until("\a"); }

    bool type(std::string_view keys) { return static_cast<bool>(writer_->write_all(keys)); }

    // The terminal takes the new size first, then the shell learns it, as the pane does it.
    bool resize(std::uint16_t rows, std::uint16_t cols) {
        term_.grid().resize(rows, cols);
        return static_cast<bool>(shell_->resize(rows, cols));
    }

private:
    util::Result<PtyShell> shell_;
    std::optional<PtyReader> reader_;
    std::optional<PtyWriter> writer_;
    Terminal term_{nullptr};
    std::string since_;
};

// The character under the cursor, '\0' past the end of its row.
char32_t under_cursor(const Grid& g) {
    const auto& cells = g.cursor_row() < g.scrollback().size() ? g.scrollback()[g.cursor_row()].cells : g.current();
    return g.cursor_col() < cells.size() ? cells[g.cursor_col()].ch : U'\0';
}

TEST(ShellResize, LineEditorRedrawKeepsEveryLineAbove) {
    const std::string long_prompt = "root@vm:/work/velkor/build/src/ui/terminal# ";  // 44 columns
    std::string long_input = "echo ";
    for (int i = 0; i < 6; ++i) long_input += "0123456789";
    long_input += "-end";
    struct Case {
        const char* name;
        std::string prompt;
        std::string input;
        std::size_t left;  // the cursor moved this many characters back from the line's end
        int listing;       // lines printed before the prompt: 30 fill the screen and the scrollback
    };
    const std::vector<Case> cases{
        {"short prompt, long input", "$ ", long_input, 0, 3},
        {"long prompt, short input", long_prompt, "echo ok", 0, 3},
        {"long prompt, long input", long_prompt, long_input, 0, 3},
        {"long prompt, long input, cursor inside", long_prompt, long_input, 40, 3},
        {"long prompt, long input, full screen", long_prompt, long_input, 0, 30},
    };
    // Narrower than the prompt and the line, wider than both, several times, with the height
    // changing too; no width is a multiple of a line's length (bash adds a blank at an exact fit).
    struct Size {
        std::uint16_t rows, cols;
    };
    const std::vector<Size> sizes{{12, 31}, {12, 100}, {8, 43}, {12, 120}, {6, 31}, {12, 23}, {12, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellOnTerminal sh(c.prompt, 12, 100);
        ASSERT_TRUE(sh.started());
        ASSERT_TRUE(sh.feed_until(c.prompt));
        const std::string listing = "seq -f 'listed-%g' " + std::to_string(c.listing) + "; echo; echo done";
        ASSERT_TRUE(sh.type(listing + "\r"));
        ASSERT_TRUE(sh.feed_until("done\r\n\x1b[?2004h" + c.prompt));
        ASSERT_TRUE(sh.type(c.input));
        for (std::size_t i = 0; i < c.left; ++i) ASSERT_TRUE(sh.type("\x1b[D"));
        ASSERT_TRUE(sh.settle());

        std::vector<std::string> expected{c.prompt + listing};
        for (int i = 1; i <= c.listing; ++i) expected.push_back("listed-" + std::to_string(i));
        expected.insert(expected.end(), {"", "done", c.prompt + c.input});
        ASSERT_EQ(logical_lines(sh.grid()), expected);
        const std::size_t cursor_at = c.prompt.size() + c.input.size() - c.left;
        for (const Size& size : sizes) {
            ASSERT_TRUE(sh.resize(size.rows, size.cols));
            // bash draws the whole line again, then puts the cursor back.
            ASSERT_TRUE(sh.feed_until(c.prompt + c.input, false)) << size.cols;
            ASSERT_TRUE(sh.settle());
            const Grid& g = sh.grid();
            EXPECT_EQ(logical_lines(g), expected) << "at " << size.rows << "x" << size.cols;
            EXPECT_EQ(g.cursor_col(), cursor_at % size.cols) << size.cols;
            if (c.left > 0) {
                EXPECT_EQ(under_cursor(g), static_cast<char32_t>(c.input[c.input.size() - c.left]));
            }
        }
        // The line runs, and its output starts a line of its own under it.
        ASSERT_TRUE(sh.type("\r"));
        ASSERT_TRUE(sh.feed_until(c.prompt));
        expected.push_back(c.input.substr(5));
        expected.push_back(c.prompt.substr(0, c.prompt.find_last_not_of(' ') + 1));
        EXPECT_EQ(logical_lines(sh.grid()), expected);
    }
}

}  // namespace
}  // namespace velkor::term
