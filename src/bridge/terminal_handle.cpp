/*
 * Runs a terminal emulator behind a lock and turns its grid into JSON replies, copied text,
 * snapshots and screen updates. Shell output enters through feed; the other calls read or change
 * the state it leaves. Rows are numbered with the scrollback first and the current line last, and
 * selection endpoints are turned into such rows only when they are read. Terminal and selection
 * are touched inside locked(), while feed_mutex_ is always taken before mutex_. An unexpected
 * exception under the lock makes later locked calls fail.
 */
#include "bridge/terminal_handle.hpp"

#include "bridge/redaction.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

#include <array>

namespace velkor::bridge {

// Returns the number before raising it, so a session not seen before starts at 0.
std::uint64_t TerminalEventSeqCounter::next(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return counters_[session_id]++;
}

TerminalHandle::TerminalHandle() : session_id_(util::new_uuid_v4()) {}

TerminalHandle::TerminalHandle(std::unique_ptr<term::BackgroundPainter> painter)
    : session_id_(util::new_uuid_v4()), terminal_(std::move(painter)) {}

// A null handle is ignored. fetch_sub returns the count before the drop, so 1 means this was the
// last reference; the acquire-release order makes other threads' earlier work on the handle
// visible before it is deleted.
void TerminalHandle::release(TerminalHandle* handle) noexcept {
    if (handle && handle->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

void TerminalHandle::poison() noexcept {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

// The mutex is not recursive, so f must not call another method that locks. An FfiError is a
// declared failure and leaves the terminal usable; any other exception may have left it half
// changed, so it poisons the handle. The result should be a value, since a reference would outlive
// the lock.
template <typename F>
decltype(auto) TerminalHandle::locked(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw FfiError("Terminal lock poisoned");
    try {
        return std::forward<F>(f)();
    } catch (const FfiError&) {
        throw;
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

// Holding feed_mutex_ throughout keeps the two locked steps of one feed together: no other feed
// can come between advance and finish_repaint, though a snapshot can. The same mutex guards
// reported_modes_.
std::string TerminalHandle::feed(std::span<const std::uint8_t> bytes) {
    std::lock_guard feeding(feed_mutex_);
    KeyModes modes;
    term::FeedStep step = locked([&] {
        term::FeedStep taken = terminal_.advance(std::span<const unsigned char>(bytes.data(), bytes.size()));
        // Read under the same lock as the advance, so the modes belong to exactly this input.
        modes = {terminal_.grid().application_cursor(), terminal_.grid().application_keypad()};
        return taken;
    });
    if (step.repaint) {
        // The painter is read-only after construction: it runs outside the terminal lock.
        const auto picture = terminal_.painter()->repaint(*step.repaint);
        locked([&] { terminal_.finish_repaint(*step.repaint, picture, step.events); });
    }
    if (step.events.reply.empty() && modes == reported_modes_) return "{}";
    util::Json out = util::Json::object();
    if (!step.events.reply.empty()) out["reply"] = step.events.reply;
    // Modes are reported only on change. Both start as false, so a feed that turns on the
    // application cursor reports the pair once, and later feeds stay silent until one of them
    // differs again.
    if (modes != reported_modes_) {
        reported_modes_ = modes;
        out["modes"] = {{"application_cursor", modes.application_cursor}, {"application_keypad", modes.application_keypad}};
    }
    return util::dump(out);
}

void TerminalHandle::resize(std::uint32_t rows, std::uint32_t cols) {
    locked([&] { terminal_.grid().resize(rows, cols); });
}

namespace {

// With 3 committed lines, rows 0 to 2 are remembered by generation, while row 3 and anything above
// means the current line. Such an endpoint stays on whichever line is current when it is read. The
// column is kept as given and limited later, in resolve.
SelectionEndpoint endpoint_at(const term::Grid& grid, std::uint32_t row, std::uint32_t col) {
    SelectionEndpoint end;
    end.col = col;
    if (row < grid.scrollback().size()) end.line = grid.scrollback()[row].generation;
    return end;
}

// The row of an endpoint: the current line's row, the row of its committed line, or 0 once that
// line has been evicted.
std::size_t row_of(const term::Grid& grid, const SelectionEndpoint& end) {
    const auto& ring = grid.scrollback();
    if (!end.line) return ring.size();
    // Generations usually run without gaps, so the distance from the first one gives the index:
    // first 40, wanted 43, guess 3. The guess is verified, and a full scan follows if it misses.
    // Testing >= first keeps the unsigned subtraction from wrapping.
    if (!ring.empty()) {
        const std::uint64_t first = ring.front().generation;
        if (*end.line >= first) {
            const std::uint64_t guess = *end.line - first;
            if (guess < ring.size() && ring[guess].generation == *end.line) return guess;
        }
        for (std::size_t i = 0; i < ring.size(); ++i)
            if (ring[i].generation == *end.line) return i;
    }
    return 0;
}

// Returns a reference into the grid, valid only under the terminal lock and until the grid
// changes.
const std::vector<term::Cell>& cells_of(const term::Grid& grid, std::size_t row) {
    return row < grid.scrollback().size() ? grid.scrollback()[row].cells : grid.current();
}

// A position in the present grid; col may equal the row's length, which as an exclusive end means
// the whole row.
struct Resolved {
    std::size_t row;
    std::size_t col;
};

Resolved resolve(const term::Grid& grid, const SelectionEndpoint& end) {
    const std::size_t row = row_of(grid, end);
    const std::size_t len = cells_of(grid, row).size();
    // Rows can be shorter than the chosen column: column 80 on a row of 10 cells becomes 10.
    return {row, std::min<std::size_t>(end.col, len)};
}

// Encodes one code point: U+00E9 gives C3 A9. Zero gives a single NUL byte, not an empty text, and
// screen_text relies on that to recognise blanks.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Surrogates are not valid in UTF-8, so they become U+FFFD, the same replacement that the
        // last branch writes for values above 0x10FFFF.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += "\xEF\xBF\xBD";
    }
}

std::string path_text(const std::filesystem::path& p) { return util::utf8_lossy(p.native()); }

}  // namespace

// Keeps anchor and head in the order given, even when the head comes first; snapshots report that
// order, and copy_selection sorts for itself.
void TerminalHandle::select_range(std::uint32_t anchor_row, std::uint32_t anchor_col, std::uint32_t head_row,
                                  std::uint32_t head_col) {
    locked([&] {
        const auto& grid = terminal_.grid();
        selection_.emplace(endpoint_at(grid, anchor_row, anchor_col), endpoint_at(grid, head_row, head_col));
    });
}

void TerminalHandle::clear_selection() {
    locked([&] { selection_.reset(); });
}

std::string TerminalHandle::copy_selection() {
    return locked([&] {
        std::string out;
        if (!selection_) return out;
        const auto& grid = terminal_.grid();
        Resolved a = resolve(grid, selection_->first);
        Resolved b = resolve(grid, selection_->second);
        // Puts the earlier position first, so that a selection dragged backwards copies the same
        // text.
        if (b.row < a.row || (b.row == a.row && b.col < a.col)) std::swap(a, b);
        for (std::size_t row = a.row; row <= b.row; ++row) {
            const auto& cells = cells_of(grid, row);
            // Only the first and last rows are cut by columns; rows between are taken whole. The
            // end column is exclusive: columns 2 to 5 on one row copy cells 2, 3 and 4, and equal
            // endpoints copy nothing.
            const std::size_t first = row == a.row ? a.col : 0;
            const std::size_t last = row == b.row ? b.col : cells.size();
            // Blanks read as spaces, those at a row's end not at all.
            std::size_t end = std::min(last, cells.size());
            while (end > first && cells[end - 1].ch == 0) --end;
            for (std::size_t c = first; c < end; ++c)
                if (cells[c].width != 0) append_utf8(out, cells[c].ch == 0 ? U' ' : cells[c].ch);
            // A wrapped row continues in the next one, so the two are joined without a break and a
            // long command is copied as one line. The current line is never followed by another.
            if (row != b.row) {
                const bool wrapped = row < grid.scrollback().size() && grid.scrollback()[row].wrapped;
                if (!wrapped) out += '\n';
            }
        }
        return out;
    });
}

// Only reports a poisoned handle. poisoned_ is atomic so that it can be read here without the
// lock.
void TerminalHandle::send_input(std::span<const std::uint8_t>) {
    // The bytes reach the shell through the pseudo-terminal; nothing here needs the terminal, so
    // typing never waits for it.
    if (poisoned_.load()) throw FfiError("Terminal lock poisoned");
}

std::string TerminalHandle::subscribe_events() {
    return R"({"events":["CwdChanged","BackgroundReady","Exited"],"schema_version":1})";
}

const std::string& color_text(const term::Color& color) {
    static const std::string kDefault = "default";
    // Both tables are built once, on first use, so palette colours cost no allocation per cell.
    // Their 256 entries cover any index from 0 to 255.
    static const auto kAnsi16 = [] {
        std::array<std::string, 256> t;
        for (int i = 0; i < 256; ++i) t[i] = "ansi16:" + std::to_string(i);
        return t;
    }();
    static const auto kAnsi256 = [] {
        std::array<std::string, 256> t;
        for (int i = 0; i < 256; ++i) t[i] = "ansi256:" + std::to_string(i);
        return t;
    }();
    switch (color.tag) {
    case term::Color::Tag::Ansi16: return kAnsi16[color.index()];
    case term::Color::Tag::Ansi256: return kAnsi256[color.index()];
    // The text lives in one string per thread, and the next RGB colour on that thread overwrites
    // it. Callers must copy or write it out before asking for another colour.
    case term::Color::Tag::Rgb: {
        thread_local std::string rgb;
        rgb = "rgb(" + std::to_string(color.red()) + "," + std::to_string(color.green()) + "," +
              std::to_string(color.blue()) + ")";
        return rgb;
    }
    case term::Color::Tag::Default: break;
    }
    return kDefault;
}

namespace {

// Each cell is copied in full, so the snapshot stays valid after the lock is released. A blank
// cell's text is one NUL byte.
void fill_row(std::vector<CellSnapshot>& out, const std::vector<term::Cell>& cells) {
    out.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const term::Cell& c = cells[i];
        CellSnapshot& s = out[i];
        s.ch.clear();
        append_utf8(s.ch, c.ch);
        s.fg_color = color_text(c.fg);
        s.bg_color = color_text(c.bg);
        s.bold = c.bold;
        s.dim = c.dim;
        s.italic = c.italic;
        s.underline = c.underline;
        s.reverse = c.reverse;
        s.width = c.width;
    }
}

}  // namespace

// Everything is gathered under a single lock, so rows, cursor, paths and selection describe the
// same moment. write_snapshot emits the same fields, and a change to one must be made in the
// other.
GridSnapshot TerminalHandle::snapshot() {
    return locked([&] {
        const auto& grid = terminal_.grid();
        GridSnapshot snap;
        snap.rows.resize(grid.scrollback().size() + 1);
        std::size_t i = 0;
        for (const term::Line& line : grid.scrollback()) {
            RowSnapshot& row = snap.rows[i++];
            fill_row(row.cells, line.cells);
            row.wrapped = line.wrapped;
            row.generation_id = line.generation;
        }
        // After the loop i equals the scrollback size, the slot added for the current line. That
        // line has no generation yet and carries the reserved one.
        RowSnapshot& current = snap.rows[i];
        fill_row(current.cells, grid.current());
        current.wrapped = false;
        current.generation_id = kCurrentLineGeneration;
        snap.cursor_row = static_cast<std::uint32_t>(grid.cursor_row());
        snap.cursor_col = static_cast<std::uint32_t>(grid.cursor_col());
        snap.cursor_visible = grid.cursor_visible();
        if (terminal_.cwd()) snap.cwd = path_text(*terminal_.cwd());
        if (terminal_.background_path()) snap.background_path = path_text(*terminal_.background_path());
        // Endpoints are resolved anew for each snapshot, because rows shift as old lines leave the
        // scrollback.
        if (selection_) {
            const Resolved a = resolve(grid, selection_->first);
            const Resolved h = resolve(grid, selection_->second);
            snap.selection = SelectionRange{static_cast<std::uint32_t>(a.row), static_cast<std::uint32_t>(a.col),
                                            static_cast<std::uint32_t>(h.row), static_cast<std::uint32_t>(h.col)};
        }
        return snap;
    });
}

namespace {

// Reused for each cell to keep its capacity; callers clear it first and must not hold its contents
// across another use.
std::string& scratch() {
    thread_local std::string s;
    return s;
}

void write_cells(Writer& w, const std::vector<term::Cell>& cells) {
    w.count(cells.size());
    for (const term::Cell& c : cells) {
        std::string& ch = scratch();
        ch.clear();
        append_utf8(ch, c.ch);
        w.text(ch);
        // The foreground text must be written before the background is asked for, since two RGB
        // colours share one string.
        w.text(color_text(c.fg));
        w.text(color_text(c.bg));
        // One byte each, in the order in which fill_row assigns them, added with a single call
        // instead of six.
        const std::uint8_t flags[6] = {c.bold, c.dim, c.italic, c.underline, c.reverse, c.width};
        w.raw(flags, sizeof flags);
    }
}

}  // namespace

// Skips the intermediate GridSnapshot and its strings for every cell. If a write throws, w keeps
// the bytes written so far and the handle is poisoned, so the buffer must be discarded.
void TerminalHandle::write_snapshot(Writer& w) {
    locked([&] {
        const auto& grid = terminal_.grid();
        // Only an estimate to avoid repeated growth. A blank cell in default colours takes 5 + 11
        // + 11 + 6 = 33 bytes, and the writer grows by itself when the guess is too small.
        w.reserve((grid.scrollback().size() + 1) * (grid.cols() * 32 + 16) + 64);
        w.u32(1);
        w.count(grid.scrollback().size() + 1);
        for (const term::Line& line : grid.scrollback()) {
            write_cells(w, line.cells);
            w.boolean(line.wrapped);
            w.u64(line.generation);
        }
        write_cells(w, grid.current());
        w.boolean(false);
        w.u64(kCurrentLineGeneration);
        w.u32(static_cast<std::uint32_t>(grid.cursor_row()));
        w.u32(static_cast<std::uint32_t>(grid.cursor_col()));
        w.boolean(grid.cursor_visible());
        // Writes the same tag byte as Writer::optional, but converts the path to text only when
        // there is one.
        auto optional_path = [&](const std::optional<std::filesystem::path>& p) {
            w.u8(p ? 1 : 0);
            if (p) w.text(path_text(*p));
        };
        optional_path(terminal_.cwd());
        optional_path(terminal_.background_path());
        w.u8(selection_ ? 1 : 0);
        if (selection_) {
            const Resolved a = resolve(grid, selection_->first);
            const Resolved h = resolve(grid, selection_->second);
            write(w, SelectionRange{static_cast<std::uint32_t>(a.row), static_cast<std::uint32_t>(a.col),
                                    static_cast<std::uint32_t>(h.row), static_cast<std::uint32_t>(h.col)});
        }
    });
}

// Unlike copy_selection, this keeps blanks at row ends and puts a break after wrapped rows too, so
// each line of the text matches one row.
std::string screen_text(const GridSnapshot& snapshot) {
    std::string out;
    for (std::size_t r = 0; r < snapshot.rows.size(); ++r) {
        if (r) out += '\n';
        // The explicit length 1 matters: a plain "\0" literal would make an empty view and never
        // equal a blank cell's text.
        for (const CellSnapshot& c : snapshot.rows[r].cells)
            if (c.width != 0) out += c.ch == std::string_view("\0", 1) ? std::string(" ") : c.ch;
    }
    return out;
}

TerminalScreenUpdate TerminalHandle::screen_update(std::optional<std::int32_t> exit_code, RedactionPosture posture) {
    // The lock is held only while the snapshot is taken; building and redacting the text work on
    // the copy, so they do not hold up the terminal.
    const GridSnapshot snap = snapshot();
    const std::string text = screen_text(snap);
    TerminalScreenUpdate update;
    update.session_id = session_id_;
    // Each call uses up a number, whatever the posture, so updates without a payload are counted
    // too.
    update.seq = counter_.next(session_id_);
    update.cwd = snap.cwd;
    update.cursor_row = snap.cursor_row;
    update.cursor_col = snap.cursor_col;
    update.exit_code = exit_code;
    switch (posture) {
    // The payload keeps its initial state; directory, cursor and exit code are still sent.
    case RedactionPosture::MetadataOnly: break;
    case RedactionPosture::Redacted: update.payload = redact_secrets(text); break;
    case RedactionPosture::FullReplay: update.payload = text; break;
    }
    return update;
}

}  // namespace velkor::bridge
