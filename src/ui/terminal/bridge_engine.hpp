// The terminal engine over the core's terminal handle: every engine owns its own core terminal.
// Failures of the core are absorbed (an empty picture, empty text, or nothing) and logged: the
// first failure of each operation with its reason, repeats only counted.
#pragma once

#include "ui/terminal/engine.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

namespace velkor::ui::bridge {
class TerminalHandle;
struct GridSnapshot;
}  // namespace velkor::ui::bridge

namespace velkor::ui::terminal {

class BridgeTerminalEngine : public TerminalEngine {
public:
    BridgeTerminalEngine();
    // Over a handle made elsewhere (tests pass one without a core terminal behind it).
    explicit BridgeTerminalEngine(bridge::TerminalHandle handle);
    ~BridgeTerminalEngine() override;

    Bytes feed(const Bytes& bytes) override;
    TerminalSnapshot snapshot() override;
    void resize(std::int64_t rows, std::int64_t cols) override;
    void sendInput(const Bytes& bytes) override;
    void selectRange(std::int64_t anchorRow, std::int64_t anchorCol, std::int64_t headRow, std::int64_t headCol) override;
    void clearSelection() override;
    std::string copySelection() override;

    // The conversion of the core's grid into the terminal's picture.
    static TerminalSnapshot convert(const bridge::GridSnapshot& grid);

    enum class Op { feed, snapshot, resize, sendInput, selectRange, clearSelection, copySelection };
    // How often the operation failed and was absorbed.
    std::uint64_t failureCount(Op op) const;

private:
    void absorb(Op op, const std::exception& error) noexcept;

    std::unique_ptr<bridge::TerminalHandle> handle_;
    // The key modes as the last feed that changed them reported.
    std::atomic<bool> applicationCursor_{false};
    std::atomic<bool> applicationKeypad_{false};
    std::array<std::uint64_t, 7> failures_{};
};

}  // namespace velkor::ui::terminal
