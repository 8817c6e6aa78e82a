#include "vault/tests/test_env.hpp"

#include "util/uuid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velkor::vault::test {

namespace {

// Outside the wrapper script the tests must never reach the user's own keyring: point the
// session bus at a socket that does not exist, so every Secret Service call fails at once.
const bool isolated = [] {
    const char* flag = std::getenv("VELKOR_TEST_SECRET_SERVICE");
    // Only the exact value "1" keeps the real session bus; "true" or an empty value isolates the
    // tests as well.
    if (flag == nullptr || std::string(flag) != "1") {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-no-session-bus", 1);
        ::unsetenv("DISPLAY");
    }
    return true;
}();

}  // namespace

bool with_secret_service() {
    (void)isolated;
    const char* flag = std::getenv("VELKOR_TEST_SECRET_SERVICE");
    return flag != nullptr && std::string(flag) == "1";
}

std::filesystem::path real_secret_tool() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / "secret-tool";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

namespace {
// The positions follow secret-tool's command line: in "lookup service S account A", $1 is the
// verb, $4 the word "account" and $5 the account. Arguments are logged before any waiting, so a
// held run already shows in runs(). The final exec hands stdin, output and exit status straight
// through to the real tool.
constexpr const char* kScript = R"(#!/bin/sh
# Stand-in for secret-tool: records its arguments, answers prepared lookups, else runs the real one.
for arg in "$@"; do printf '%s\t' "$arg" >>"$VELKOR_TEST_ARGV_LOG"; done
printf '\n' >>"$VELKOR_TEST_ARGV_LOG"
# A held account keeps the run waiting (as a keyring on an unlock prompt) until it is released;
# a minute at most, so that a test that forgets it fails instead of hanging.
# "hold-<account>" holds every run for the account, "hold-<verb>-<account>" those of one verb.
for hold in "$VELKOR_TEST_ANSWERS/hold-$5" "$VELKOR_TEST_ANSWERS/hold-$1-$5"; do
  if [ "$4" = account ] && [ -f "$hold" ]; then
    : >"$VELKOR_TEST_ANSWERS/held-$5"
    n=0
    while [ -f "$hold" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
  fi
done
if [ "$1" = lookup ] && [ "$4" = account ] && [ -f "$VELKOR_TEST_ANSWERS/$5" ]; then
  cat "$VELKOR_TEST_ANSWERS/$5"
  exit 0
fi
[ -n "$VELKOR_TEST_REAL_SECRET_TOOL" ] || exit 1
exec "$VELKOR_TEST_REAL_SECRET_TOOL" "$@"
)";
}  // namespace

StandInSecretTool::StandInSecretTool(const std::filesystem::path& dir)
    : dir_(dir / "bin"),
      log_(dir / "argv.log"),
      answers_(dir / "answers"),
      path_env_("PATH", (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
      log_env_("VELKOR_TEST_ARGV_LOG", (dir / "argv.log").string()),
      answers_env_("VELKOR_TEST_ANSWERS", (dir / "answers").string()),
      real_env_("VELKOR_TEST_REAL_SECRET_TOOL", std::nullopt) {
    // PATH already starts with the stand-in here; look for the real tool behind it.
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(answers_);
    // The script needs its execute bit, or a search along PATH passes over it.
    write_file(dir_ / "secret-tool", kScript);
    ::chmod((dir_ / "secret-tool").c_str(), 0755);
    write_file(log_, "");
    std::string real;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        // Without this skip the script would find itself as the real tool and exec itself
        // endlessly.
        if (std::filesystem::path(d) == dir_) continue;
        const auto candidate = std::filesystem::path(d) / "secret-tool";
        if (::access(candidate.c_str(), X_OK) == 0) {
            real = candidate.string();
            break;
        }
    }
    // Left unset when nothing was found, which the script takes as its cue to exit 1.
    if (!real.empty()) ::setenv("VELKOR_TEST_REAL_SECRET_TOOL", real.c_str(), 1);
}

// Each argument ends with a tab, so "clear\tservice\t" gives two fields and no empty third one,
// while an empty argument between others is kept. This holds only for arguments without tabs or
// line ends. A run without arguments gives an empty vector.
std::vector<std::vector<std::string>> StandInSecretTool::runs() const {
    std::vector<std::vector<std::string>> out;
    std::stringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> argv;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) argv.push_back(field);
        out.push_back(std::move(argv));
    }
    return out;
}

std::string StandInSecretTool::log_bytes() const { return read_file(log_); }

// The script tests only that the file exists, so an empty output is still an answer, unlike having
// none.
void StandInSecretTool::answer(const std::string& account, const std::string& output) const {
    write_file(answers_ / account, output);
}

// The file's existence is the signal: account "a" with verb "lookup" makes "hold-lookup-a",
// without a verb "hold-a".
void StandInSecretTool::hold(const std::string& account, const std::string& verb) const {
    write_file(answers_ / ("hold-" + (verb.empty() ? "" : verb + "-") + account), "");
}

// Polls for the marker the script writes just before it starts waiting; 600 polls of 100 ms make
// the minute.
bool StandInSecretTool::wait_until_held(const std::string& account) const {
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(answers_ / ("held-" + account))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Needs the same verb as the matching hold(), otherwise another file name is removed and the run
// keeps waiting. A hold file that is already gone is no error.
void StandInSecretTool::release(const std::string& account, const std::string& verb) const {
    std::error_code ec;
    std::filesystem::remove(answers_ / ("hold-" + (verb.empty() ? "" : verb + "-") + account), ec);
}

// A file that cannot be opened reads as empty, so tests check existence separately where the
// difference matters.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Masks off the file type: a regular file's 0100600 becomes 0600. A path that cannot be examined
// gives 0, and symbolic links are followed.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A missing folder gives an empty list instead of throwing. Folders themselves are not listed, and
// sorting lets tests compare against fixed lists, as directory order is unspecified.
std::vector<std::string> files_below(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The first 8 characters of a UUID are its first hex group, so "phone" becomes something like
// "phone-1a2b3c4d".
std::string unique_id(const std::string& prefix) { return prefix + "-" + util::new_uuid_v4().substr(0, 8); }

}  // namespace velkor::vault::test
