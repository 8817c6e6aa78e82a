#pragma once
// An interactive shell on a new pseudo-terminal: a reader of its output, a writer for its input
// and a resize.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace velkor::term {

// Reads the shell's output from the master side. The end of the shell reads as 0 bytes.
class PtyReader {
public:
    explicit PtyReader(util::UniqueFd fd) : fd_(std::move(fd)) {}

    util::Result<std::size_t> read(std::span<char> buffer);
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    util::UniqueFd fd_;
};

// Writes the shell's input to the master side.
class PtyWriter {
public:
    explicit PtyWriter(util::UniqueFd fd) : fd_(std::move(fd)) {}

    util::Status write_all(std::string_view bytes);
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    util::UniqueFd fd_;
};

class PtyShell {
public:
    // How long a released shell has to end after its hang-up before it is killed.
    static constexpr std::chrono::milliseconds kHangupGrace{2000};

    // Starts the shell (the given program, else $SHELL, else /bin/zsh, falling back to the
    // user's login shell and then /bin/sh when /bin/zsh is missing) on a pseudo-terminal of the
    // given size, with TERM=xterm-256color and the extra environment applied after it. The shell
    // gets only the terminal as its standard descriptors.
    static util::Result<PtyShell> spawn_with_env(const std::optional<std::string>& shell, std::uint16_t rows,
                                                 std::uint16_t cols, const std::vector<std::string>& args,
                                                 const std::vector<std::pair<std::string, std::string>>& env);
    static util::Result<PtyShell> spawn(const std::optional<std::string>& shell, std::uint16_t rows,
                                        std::uint16_t cols) {
        return spawn_with_env(shell, rows, cols, {}, {});
    }

    PtyShell(PtyShell&& other) noexcept
        : master_(std::move(other.master_)), pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
    PtyShell& operator=(PtyShell&& other) noexcept;
    PtyShell(const PtyShell&) = delete;
    PtyShell& operator=(const PtyShell&) = delete;
    // Closes the master (the shell sees a hang-up) and reaps the shell once it has ended; a
    // shell that ignores the hang-up is killed after kHangupGrace.
    ~PtyShell();

    util::Result<PtyReader> reader() const;
    util::Result<PtyWriter> writer() const;
    util::Status resize(std::uint16_t rows, std::uint16_t cols) const;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] int master_fd() const noexcept { return master_.get(); }

    // The program a spawn without an explicit shell runs.
    static std::string default_shell();

private:
    PtyShell(util::UniqueFd master, pid_t pid, util::UniqueFd pidfd)
        : master_(std::move(master)), pid_(pid), pidfd_(std::move(pidfd)) {}
    void release() noexcept;

    util::UniqueFd master_;
    pid_t pid_ = -1;
    util::UniqueFd pidfd_;
};

}  // namespace velkor::term
