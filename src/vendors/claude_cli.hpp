#pragma once
// "claude-cli": the Claude Code command-line tool run once per dispatch in print mode with
// stream-JSON output, its lines turned into dispatch events.

#include "vendors/vendor.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace velkor::vendors {

// Command line: <program> -p --output-format stream-json --verbose [--model <name>]; the prompt
// goes on the tool's standard input, followed by its end. ANTHROPIC_API_KEY and OPENAI_API_KEY
// are removed from its environment.
//
// Stream: Started; text deltas from "assistant" lines (and from lines that are not JSON, or that
// carry a top-level or delta text; bytes that are not UTF-8 are replaced); a non-recoverable
// Error for each failed "result"; then, once the tool has exited, one recoverable Error holding
// what it wrote to standard error (its first and last 8 KiB) and Done with the usage of the last
// "result" line. It ends with one non-recoverable Error instead of Done when the tool was killed
// by a signal, when it exited unsuccessfully without any output, and when it passed a bound (a
// line over kMaxToolLine, an answer over kMaxToolAnswer). The tool runs in a process group of its
// own that ends with the dispatch (vendors/subprocess_common.hpp): a dropped receiver stops the
// task and ends the tool.
class ClaudeCLIVendor final : public BuiltinVendor {
public:
    // Where the tool is looked for when "which claude" finds nothing: /usr/local/bin/claude,
    // /opt/homebrew/bin/claude and <home>/.local/bin/claude.
    static std::vector<std::filesystem::path> default_fallback_paths();

    explicit ClaudeCLIVendor(std::optional<std::filesystem::path> binary_path = std::nullopt,
                             std::optional<std::vector<std::filesystem::path>> fallback_paths = std::nullopt);

    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    // Runs "<program> --version": exit status 0 gives reachable and authenticated with the
    // trimmed output as version; any other ending is the error "Claude check failed: ..." with
    // the status and what the check wrote to standard error.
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
