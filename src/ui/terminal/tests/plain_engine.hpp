// A small stand-in terminal engine for tests that need readable text on screen without the core:
// printable UTF-8 (CJK as wide), CR, LF, BS, TAB, SGR colours and bold, OSC 7 directory reports;
// every other escape sequence is skipped. Not an emulator: no cursor addressing, no modes.
#pragma once

#include "ui/terminal/engine.hpp"

#include <QString>
#include <QUrl>

#include <mutex>

namespace velkor::ui::terminal::testing {

// Bytes passed to feed go one at a time into step, a small state machine that turns them into
// cells of the last row, cursor moves, colour changes or a new directory. The parser state, the
// unfinished escape sequence and the unfinished UTF-8 character are members, so input may be split
// anywhere between feed calls. Rows are only appended, and the cursor is on the last one. Public
// methods that touch this state lock m_; the private helpers rely on the caller holding it and
// must not lock it again, as std::mutex is not recursive.
class PlainTextEngine : public TerminalEngine {
public:
    Bytes feed(const Bytes& bytes) override {
        std::lock_guard lock(m_);
        for (std::uint8_t b : bytes) step(b);
        return {};
    }
    TerminalSnapshot snapshot() override {
        std::lock_guard lock(m_);
        TerminalSnapshot s;
        s.rows = rows_;
        // Before any input there are no rows. The copy gets one empty row, which makes cursorRow 0
        // instead of -1; rows_ itself stays empty.
        if (s.rows.empty()) s.rows.emplace_back();
        s.cursorRow = static_cast<std::int64_t>(s.rows.size()) - 1;
        s.cursorCol = col_;
        s.cwd = cwd_;
        s.selection = selection_;
        return s;
    }
    void resize(std::int64_t, std::int64_t cols) override {
        std::lock_guard lock(m_);
        // Existing rows are not reflowed; the new width counts from the next put or tab. The
        // minimum of 1 keeps the tab limit, cols_ - 1, from going negative.
        cols_ = std::max<std::int64_t>(cols, 1);
    }
    void sendInput(const Bytes&) override {}
    void selectRange(std::int64_t ar, std::int64_t ac, std::int64_t hr, std::int64_t hc) override {
        std::lock_guard lock(m_);
        selection_ = TerminalSelectionRange{ar, ac, hr, hc};
    }
    void clearSelection() override {
        std::lock_guard lock(m_);
        selection_.reset();
    }
    std::string copySelection() override {
        std::lock_guard lock(m_);
        if (!selection_) return {};
        auto n = selection_->normalized();
        std::string out;
        for (auto r = n.start.row; r <= n.end.row && r < static_cast<std::int64_t>(rows_.size()); ++r) {
            const auto& cells = rows_[static_cast<std::size_t>(r)].cells;
            // The end column is exclusive. A selection from row 0, column 2 to row 1, column 3
            // takes row 0 from column 2 to its last cell, then columns 0 to 2 of row 1.
            const auto from = r == n.start.row ? n.start.col : 0;
            const auto to = r == n.end.row ? n.end.col : static_cast<std::int64_t>(cells.size());
            for (auto c = from; c < to && c < static_cast<std::int64_t>(cells.size()); ++c)
                if (cells[static_cast<std::size_t>(c)].width != 0) out += cells[static_cast<std::size_t>(c)].text;
            // A row that put wrapped continues in the next one, so the two are joined without a
            // newline.
            if (r != n.end.row && !rows_[static_cast<std::size_t>(r)].wrapped) out += '\n';
        }
        return out;
    }

private:
    // The reference is valid only until rows_ grows, so put calls this again after it appends a
    // row.
    TerminalRowModel& line() {
        if (rows_.empty()) rows_.emplace_back();
        return rows_.back();
    }
    void put(const std::string& text, int width) {
        // Wrapping waits for the next character. At 80 columns a narrow character in column 79
        // fits and leaves col_ at 80; a wide one there needs 81 and moves whole to a new row.
        if (col_ + width > cols_) {
            line().wrapped = true;
            rows_.emplace_back();
            col_ = 0;
        }
        auto& cells = line().cells;
        // A tab moves the cursor without writing cells, so the row can be shorter than col_.
        // Blanks fill the gap and make the index below valid.
        TerminalCellModel blank;
        blank.text = " ";
        while (static_cast<std::int64_t>(cells.size()) < col_ + width) cells.push_back(blank);
        TerminalCellModel cell{text, fg_, TerminalColor{}, bold_, false, false, false, false, static_cast<std::uint8_t>(width)};
        cells[static_cast<std::size_t>(col_)] = cell;
        // The empty width-0 cell fills the second column of a wide character, which keeps cell
        // index and screen column equal.
        if (width == 2) cells[static_cast<std::size_t>(col_ + 1)] = TerminalCellModel{"", fg_, {}, bold_, false, false, false, false, 0};
        col_ += width;
    }
    void sgr(const std::string& params) {
        std::size_t pos = 0;
        // The loop runs at least once, so "ESC[m" with no parameters reads as 0 and resets. "1;31"
        // sets bold, then ANSI colour 1.
        do {
            auto semi = params.find(';', pos);
            const int v = std::atoi(params.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos).c_str());
            if (v == 0) { fg_ = {}; bold_ = false; }
            else if (v == 1) bold_ = true;
            else if (v >= 30 && v <= 37) fg_ = TerminalColor::ansi16(static_cast<std::uint8_t>(v - 30));
            else if (v >= 90 && v <= 97) fg_ = TerminalColor::ansi16(static_cast<std::uint8_t>(v - 90 + 8));
            else if (v == 39) fg_ = {};
            pos = semi == std::string::npos ? std::string::npos : semi + 1;
        } while (pos != std::string::npos);
    }
    void step(std::uint8_t b) {
        switch (state_) {
        case State::esc:
            if (b == '[') { state_ = State::csi; seq_.clear(); }
            else if (b == ']') { state_ = State::osc; seq_.clear(); }
            else state_ = State::ground;
            return;
        case State::csi:
            // A byte in this range ends the sequence; only 'm' has an effect. Anything else is
            // collected as a parameter.
            if (b >= 0x40 && b <= 0x7e) {
                if (b == 'm') sgr(seq_);
                state_ = State::ground;
            } else seq_ += static_cast<char>(b);
            return;
        case State::osc:
            if (b == 0x07 || b == 0x1b) {
                if (seq_.rfind("7;", 0) == 0) {
                    const QUrl url(QString::fromStdString(seq_.substr(2)));
                    cwd_ = url.path().toStdString();
                }
                // An OSC may end with BEL or with ESC and a backslash. For the latter the esc
                // state consumes the backslash, so it is not printed.
                state_ = b == 0x1b ? State::esc : State::ground;
            } else seq_ += static_cast<char>(b);
            return;
        case State::ground:
            break;
        }
        if (utf8Left_ > 0) {
            utf8_ += static_cast<char>(b);
            if (--utf8Left_ == 0) {
                const auto ucs = QString::fromStdString(utf8_).toUcs4();
                const char32_t c = ucs.isEmpty() ? U'?' : ucs.front();
                put(utf8_, (c >= 0x1100 && (c <= 0x115f || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
                                            (c >= 0xf900 && c <= 0xfaff) || (c >= 0xff00 && c <= 0xff60) || c >= 0x1f300))
                                   ? 2 : 1);
            }
            return;
        }
        if (b == 0x1b) { state_ = State::esc; return; }
        if (b == '\r') { col_ = 0; return; }
        // LF also returns to column 0, so a bare "\n" acts like CR LF. The row it leaves keeps
        // wrapped false unless put had set it.
        if (b == '\n') { rows_.emplace_back(); col_ = 0; return; }
        if (b == 0x08) { if (col_ > 0) --col_; return; }
        // Column 3 goes to 8; column 75 of 80 would go to 80 and stops at 79.
        if (b == '\t') { col_ = std::min<std::int64_t>((col_ / 8 + 1) * 8, cols_ - 1); return; }
        if (b < 0x20 || b == 0x7f) return;
        if (b >= 0xc0) {
            utf8_ = std::string(1, static_cast<char>(b));
            // The lead byte tells how many bytes follow: 0xe4 starts a three-byte character, so
            // two more are awaited.
            utf8Left_ = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
            return;
        }
        if (b >= 0x80) return;
        put(std::string(1, static_cast<char>(b)), 1);
    }

    enum class State { ground, esc, csi, osc };
    std::mutex m_;
    std::vector<TerminalRowModel> rows_;
    std::int64_t col_ = 0;
    std::int64_t cols_ = 80;
    State state_ = State::ground;
    std::string seq_;
    std::string utf8_;
    int utf8Left_ = 0;
    TerminalColor fg_;
    bool bold_ = false;
    std::optional<std::string> cwd_;
    std::optional<TerminalSelectionRange> selection_;
};

}  // namespace velkor::ui::terminal::testing
