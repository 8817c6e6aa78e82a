#pragma once
// An interactive shell on a new pseudo-terminal: a reader of its output, a writer for its input
// and a resize.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace velkor::term {

// Reads the shell's output from the master side. The end of the shell reads as 0 bytes.
class PtyReader {
public:
    explicit PtyReader(int fd) : fd_(fd) {}
    PtyReader(PtyReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PtyReader& operator=(PtyReader&& other) noexcept;
    PtyReader(const PtyReader&) = delete;
    PtyReader& operator=(const PtyReader&) = delete;
    ~PtyReader();

    util::Result<std::size_t> read(std::span<char> buffer);
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Writes the shell's input to the master side.
class PtyWriter {
public:
    explicit PtyWriter(int fd) : fd_(fd) {}
    PtyWriter(PtyWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PtyWriter& operator=(PtyWriter&& other) noexcept;
    PtyWriter(const PtyWriter&) = delete;
    PtyWriter& operator=(const PtyWriter&) = delete;
    ~PtyWriter();

    util::Status write_all(std::string_view bytes);
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

class PtyShell {
public:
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
        : master_(std::exchange(other.master_, -1)), pid_(std::exchange(other.pid_, -1)) {}
    PtyShell& operator=(PtyShell&& other) noexcept;
    PtyShell(const PtyShell&) = delete;
    PtyShell& operator=(const PtyShell&) = delete;
    // Closes the master (the shell sees a hang-up) and reaps the shell once it has ended.
    ~PtyShell();

    util::Result<PtyReader> reader() const;
    util::Result<PtyWriter> writer() const;
    util::Status resize(std::uint16_t rows, std::uint16_t cols) const;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] int master_fd() const noexcept { return master_; }

    // The program a spawn without an explicit shell runs.
    static std::string default_shell();

private:
    PtyShell(int master, pid_t pid) : master_(master), pid_(pid) {}
    void release() noexcept;

    int master_ = -1;
    pid_t pid_ = -1;
};

}  // namespace velkor::term
