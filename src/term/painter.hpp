#pragma once
// Background pictures for working directories: the painter interface and the painter that runs
// the wallpaper generator script under python3.

#include <chrono>
#include <filesystem>

#include "util/error.hpp"

namespace velkor::term {

class BackgroundPainter {
public:
    virtual ~BackgroundPainter() = default;
    // Whether a repaint can be tried now; the terminal asks for none while it cannot.
    [[nodiscard]] virtual bool available() const { return true; }
    // The path of a picture made for the working directory.
    [[nodiscard]] virtual util::Result<std::filesystem::path> repaint(const std::filesystem::path& cwd) const = 0;
};

// Runs `python3 <script> --preview --bg -- <cwd>` with the null device as standard input and
// takes the picture's path from the last line of its standard output. A run that outlives the
// time limit is killed (with every process it started in its group) and fails.
class GeneratorPainter final : public BackgroundPainter {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{10'000};

    // The script at the default path under $HOME.
    GeneratorPainter();
    explicit GeneratorPainter(std::filesystem::path script,
                              std::chrono::milliseconds time_limit = kDefaultTimeLimit);

    [[nodiscard]] util::Result<std::filesystem::path> repaint(const std::filesystem::path& cwd) const override;
    // True when the script path names an existing regular file (links followed).
    [[nodiscard]] bool generator_exists() const;
    // The script is an optional outside component: where it is not installed there is nothing to
    // run and nothing wrong.
    [[nodiscard]] bool available() const override { return generator_exists(); }

    [[nodiscard]] const std::filesystem::path& script_path() const noexcept { return script_; }
    [[nodiscard]] std::chrono::milliseconds time_limit() const noexcept { return time_limit_; }

    // "$HOME/.velkor-scripts/cwd-wallpaper/cwd_wallpaper.py", or the same under a literal "~/"
    // when HOME is unset or not UTF-8.
    static std::filesystem::path default_script_path();

private:
    std::filesystem::path script_;
    std::chrono::milliseconds time_limit_;
};

}  // namespace velkor::term
