// The operator's shell as a child process on a pseudo-terminal: environment and arguments (with
// the shell integration for bash and zsh), a read thread handing over chunks of at most 16384
// bytes, input writes, window-size changes and the end of the child.
//
// The child gets only its terminal and the three standard descriptors, default signal
// dispositions and an empty signal mask. The read thread owns the master descriptor's closing
// and always reaps the child, also after stop().
#pragma once

#include "ui/terminal/engine.hpp"

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::ui::terminal {

class PtySession {
public:
    static constexpr std::size_t kChunk = 16384;

    PtySession();
    ~PtySession();  // does what stop() does and waits for the read thread
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Callbacks run on the read thread; set them before start().
    std::function<void(Bytes)> onData;
    std::function<void(int status)> onExit;  // raw wait status, once per successful start

    void start(std::uint16_t rows, std::uint16_t cols, const std::string& shell,
               const std::optional<std::vector<std::string>>& arguments = std::nullopt);
    void write(const Bytes& bytes);
    void write(const std::uint8_t* data, std::size_t len);
    void resize(std::uint16_t rows, std::uint16_t cols);
    void stop();
    // Starts a new shell after the previous one ended (no-op while one runs).
    void restart(std::uint16_t rows, std::uint16_t cols, const std::string& shell,
                 const std::optional<std::vector<std::string>>& arguments = std::nullopt);
    // The terminal's foreground process group, or -1 when the terminal is closed.
    int foregroundProcessGroup() const;
    // The terminal's line settings as the programs on it set them, or nothing when it is closed.
    std::optional<termios> lineSettings() const;

    bool running() const { return running_.load(); }
    bool isOpen() const;
    int childPid() const { return childPid_.load(); }

    static std::string defaultShell();

    // The child's argument vector and environment as start() builds them (tests).
    struct Launch {
        std::vector<std::string> argv;
        std::vector<std::string> env;
    };
    static Launch buildLaunch(const std::string& shell, const std::optional<std::vector<std::string>>& arguments);

    // Waits for the read thread to finish (after the child ended or stop()).
    void join();

private:
    void readLoop();

    mutable std::mutex fdMutex_;
    int masterFd_ = -1;
    int wakeFd_ = -1;
    bool opened_ = false;
    std::atomic<int> childPid_{-1};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::thread reader_;
};

}  // namespace velkor::ui::terminal
