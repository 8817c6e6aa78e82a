#include "vendors/subprocess_common.hpp"

#include <system_error>

namespace velkor::vendors {

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::string exit_text(const util::ExitStatus& status) {
    if (auto code = status.code()) return "exit status " + std::to_string(*code);
    if (auto sig = status.signal()) return "signal " + std::to_string(*sig);
    return "unknown status";
}

}  // namespace velkor::vendors
