#pragma once
// "dexlan": a small local language model behind a bridge script, run as a child process once per
// dispatch and once per health probe, spoken to in line-delimited JSON over its standard streams.

#include "vendors/vendor.hpp"

#include <filesystem>
#include <optional>

namespace velkor::vendors {

inline constexpr std::string_view kDexlanVersion = "Phi-2-geometry-viz-v1";

// The dispatch request line for a prompt, line feed included:
// {"id":1,"jsonrpc":"2.0","method":"dispatch","params":{"prompt":...}}
std::string dexlan_dispatch_request(std::string_view prompt);
// {"id":2,"jsonrpc":"2.0","method":"health"} and a line feed.
std::string dexlan_health_request();

// The child writes {"event":"ready"} first, then, after the request, event lines
// ({"event":"text","text":...}, {"event":"done"}, {"event":"error","message":...}) for a dispatch
// or one {"status":"healthy"} line for a health probe, and exits.
//
// Stream: Started, the text deltas (bytes that are not UTF-8 replaced), an optional recoverable
// Error (the child's error event), then Done with zero counts, once the child has exited or, after
// "done" or "error", at most kExitAfterAnswer later. It ends with one non-recoverable Error instead
// when the request cannot be written, when the child exits unsuccessfully without having produced
// any answer, when it is killed by a signal before it finished, and when it passes a bound (a line
// over kMaxToolLine, an answer over kMaxToolAnswer). Standard input is closed once the request is
// written, so a child that reads until end of input finishes. The child runs in a process group
// of its own that ends with the dispatch or the health probe (vendors/subprocess_common.hpp): a
// dropped receiver stops the task and ends the child.
class DexlanSmallModelVendor final : public BuiltinVendor {
public:
    // The project folder of the bridge (the bridge script, its virtual environment and the
    // default working directory): <home>/dexlan.
    static std::filesystem::path default_project_folder();
    static constexpr std::string_view kScriptName = "dexlan_bridge.py";

    // `script_path` absent: the default script, kScriptName in the project folder.
    explicit DexlanSmallModelVendor(std::optional<std::filesystem::path> script_path = std::nullopt,
                                    std::optional<std::filesystem::path> project_folder = std::nullopt);

    asio::awaitable<DispatchResult> dispatch(std::string prompt, DispatchOpts opts) override;
    asio::awaitable<HealthResult> health() override;

    [[nodiscard]] const std::filesystem::path& script_path() const noexcept { return script_path_; }
    // The virtual environment's python3 in the project folder when it exists, else "python3"
    // from the search path. Chosen anew for every run.
    [[nodiscard]] std::string interpreter() const;

private:
    std::filesystem::path project_folder_;
    std::filesystem::path script_path_;
};

}  // namespace velkor::vendors
