#pragma once
// "claude-cli": the Claude Code command-line tool run once per dispatch in print mode with
// stream-JSON output, its lines turned into dispatch events.

#include "vendors/vendor.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace velkor::vendors {

// Stream: Started; text deltas from "assistant" lines (and from lines that are not JSON, or that
// carry a top-level or delta text); a non-recoverable Error for each failed "result"; then one
// recoverable Error holding everything the tool wrote to standard error; then Done with the
// usage of the last "result" line, once the tool has exited. A tool that exits unsuccessfully
// without any output ends the stream with one non-recoverable Error instead of Done. A dropped
// receiver does not stop the task. The tool's standard input is /dev/null, so it never waits
// for input; ANTHROPIC_API_KEY and OPENAI_API_KEY are removed from its environment.
class ClaudeCLIVendor final : public BuiltinVendor {
public:
    // Where the tool is looked for when "which claude" finds nothing: /usr/local/bin/claude,
    // /opt/homebrew/bin/claude and <home>/.local/bin/claude.
    static std::vector<std::filesystem::path> default_fallback_paths();

    explicit ClaudeCLIVendor(std::optional<std::filesystem::path> binary_path = std::nullopt,
                             std::optional<std::vector<std::filesystem::path>> fallback_paths = std::nullopt);

    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    // Runs "<program> --version": exit status 0 gives reachable and authenticated with the
    // trimmed output as version; any other status gives both false and no version.
    asio::awaitable<HealthResult> health() override;

    // Finds the program anew on every call (the configured path, "which claude", the fallbacks).
    asio::awaitable<std::expected<std::string, VendorError>> locate() const;

private:
    std::optional<std::filesystem::path> binary_path_;
    std::vector<std::filesystem::path> fallback_paths_;
};

// The usage counts of a "usage" object: input = input_tokens + cache_creation_input_tokens +
// cache_read_input_tokens, output = output_tokens; members that are not non-negative integers
// count 0; sums are formed in 64 bits and keep their low 32 bits.
std::pair<std::uint32_t, std::uint32_t> claude_usage(const std::optional<util::Json>& usage);

}  // namespace velkor::vendors
