// Small stand-ins for the terminal's tests: an engine that records its calls and serves a set
// picture, and helpers to wait on the Qt event loop for a condition.
#pragma once

#include "ui/terminal/engine.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::ui::terminal::testing {

class FakeEngine : public TerminalEngine {
public:
    Bytes feed(const Bytes& bytes) override {
        std::lock_guard lock(m);
        calls.push_back("feed:" + std::string(bytes.begin(), bytes.end()));
        fed.append(bytes.begin(), bytes.end());
        return {};
    }
    TerminalSnapshot snapshot() override {
        std::lock_guard lock(m);
        calls.push_back("snapshot");
        return picture;
    }
    void resize(std::int64_t rows, std::int64_t cols) override {
        std::lock_guard lock(m);
        calls.push_back("resize:" + std::to_string(rows) + "x" + std::to_string(cols));
    }
    void sendInput(const Bytes& bytes) override {
        std::lock_guard lock(m);
        calls.push_back("input:" + std::string(bytes.begin(), bytes.end()));
    }
    void selectRange(std::int64_t ar, std::int64_t ac, std::int64_t hr, std::int64_t hc) override {
        std::lock_guard lock(m);
        calls.push_back("select:" + std::to_string(ar) + "," + std::to_string(ac) + "," + std::to_string(hr) + "," +
                        std::to_string(hc));
        picture.selection = TerminalSelectionRange{ar, ac, hr, hc};
    }
    void clearSelection() override {
        std::lock_guard lock(m);
        calls.push_back("clear");
        picture.selection.reset();
    }
    std::string copySelection() override {
        std::lock_guard lock(m);
        return copyText;
    }
    std::vector<std::string> callsSnapshot() {
        std::lock_guard lock(m);
        return calls;
    }
    std::string fedText() {
        std::lock_guard lock(m);
        return fed;
    }

    std::mutex m;
    std::vector<std::string> calls;
    std::string fed;
    TerminalSnapshot picture;
    std::string copyText;
};

// Runs the event loop until `done` holds or about 20 s pass; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Whether a shell's output ends in a prompt ("$ " or "# ") drawn after its latest prompt mark.
inline bool promptDrawn(const std::string& output) {
    const auto mark = output.rfind("\x1b]7;");
    if (mark == std::string::npos) return false;
    const auto end = output.find_last_not_of(' ');
    return end != std::string::npos && end > mark && (output[end] == '$' || output[end] == '#') &&
           end + 1 < output.size();
}

// A row of one-cell characters.
inline TerminalRowModel rowOf(const std::string& text, bool wrapped = false) {
    TerminalRowModel row;
    for (char c : text) {
        TerminalCellModel cell;
        cell.text = std::string(1, c);
        row.cells.push_back(cell);
    }
    row.wrapped = wrapped;
    return row;
}

}  // namespace velkor::ui::terminal::testing
