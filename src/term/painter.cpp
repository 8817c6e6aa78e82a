/*
 * Runs an external python3 script to get a picture for a directory and turns each way the run can
 * end into a path or an error. repaint() builds the command, waits for it in util::run_output,
 * then tests for spawn failure, timeout, wait status and output in that order, as a later test
 * means something only once the earlier ones have passed. The object holds just the script path
 * and the time limit, and repaint() changes neither.
 */
#include "term/painter.hpp"

#include <sys/wait.h>

#include <string>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velkor::term {
namespace {

constexpr const char* kRelativeScript = ".velkor-scripts/cwd-wallpaper/cwd_wallpaper.py";

// Takes the raw wait status, not an exit code: on Linux 256 gives "exit status: 1" and 139 gives
// "signal: 11 (SIGSEGV) (core dumped)".
std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                             : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

// The last line of the output: lines end at "\n" (a "\r" before it belongs to the end).
std::string_view last_line(std::string_view out) {
    // Just one line end is removed, so "a\nb\r\n" gives "b", while "a\n\n" gives an empty line,
    // which repaint() reports as no path.
    if (out.ends_with('\n')) out.remove_suffix(1);
    if (out.ends_with('\r')) out.remove_suffix(1);
    const std::size_t nl = out.rfind('\n');
    return nl == std::string_view::npos ? out : out.substr(nl + 1);
}

}  // namespace

GeneratorPainter::GeneratorPainter() : GeneratorPainter(default_script_path()) {}

GeneratorPainter::GeneratorPainter(std::filesystem::path script, std::chrono::milliseconds time_limit)
    : script_(std::move(script)), time_limit_(time_limit) {}

std::filesystem::path GeneratorPainter::default_script_path() {
    if (auto home = util::env_text("HOME")) return std::filesystem::path(*home + "/" + kRelativeScript);
    return std::filesystem::path(std::string("~/") + kRelativeScript);
}

bool GeneratorPainter::generator_exists() const {
    // With the error_code overload a missing or unreadable path gives false instead of an
    // exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(script_, ec);
}

util::Result<std::filesystem::path> GeneratorPainter::repaint(const std::filesystem::path& cwd) const {
    util::ProcessOptions options;
    // The directory is one argument after the end of the options, whatever it looks like.
    options.argv = {"python3", script_.string(), "--preview", "--bg", "--", cwd.string()};
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    // The script and anything it starts share a process group, killed whole at the time limit.
    options.new_process_group = true;

    auto child = util::run_output(options, time_limit_);
    if (!child) {
        return util::fail(std::move(child.error()).context(fmt::format("spawning generator {}", util::utf8_lossy(script_.string()))));
    }
    // Tested before the status, so that a run killed at the limit is reported as a timeout and not
    // as death by a signal.
    if (child->timed_out) {
        return util::fail(fmt::format("generator timed out after {} ms", time_limit_.count()));
    }
    const int status = child->status.raw;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string err = util::utf8_lossy(child->err);
        return util::fail(
            fmt::format("generator failed ({}): {}", wait_status_text(status), util::trim_unicode(err)));
    }
    const std::string out = util::utf8_lossy(child->out);
    // last_line() returns a view into out, so out has to stay a named string until the path is
    // built.
    const std::string_view line = util::trim_unicode(last_line(out));
    if (line.empty()) return util::fail("generator produced no PNG path");
    return std::filesystem::path(std::string(line));
}

}  // namespace velkor::term
