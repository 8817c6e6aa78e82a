#pragma once
// Shared fixtures of the vault tests: a private temporary folder per test, scoped environment
// variables, and a stand-in `secret-tool` first on PATH that records every argument vector it is
// given and can answer lookups with prepared output.

#include "../../../tests/support/stand_ins.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::vault::test {

// True when the tests run against a real Secret Service (the wrapper script sets
// VELKOR_TEST_SECRET_SERVICE=1); otherwise no Secret Service is reachable.
bool with_secret_service();

// The project's one temporary folder and scoped variable for tests.
using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;

// A `secret-tool` script placed first on PATH. Every run appends its arguments (one line, each
// argument followed by a tab) to a log. A lookup whose account has a prepared answer prints it and
// exits 0; a lookup or clear without one runs the real tool (or exits 1 when there is none).
class StandInSecretTool {
public:
    explicit StandInSecretTool(const std::filesystem::path& dir);
    // The argument vectors of all runs so far.
    [[nodiscard]] std::vector<std::vector<std::string>> runs() const;
    // The whole log as bytes.
    [[nodiscard]] std::string log_bytes() const;
    // Makes `lookup ... account <account>` print these bytes and exit 0.
    void answer(const std::string& account, const std::string& output) const;
    // Makes every run for `account` (or only those of `verb`: "lookup", "clear") wait, from now
    // until release(), as a keyring that sits on an unlock prompt. wait_until_held answers whether
    // a run is waiting (a minute at most).
    void hold(const std::string& account, const std::string& verb = {}) const;
    [[nodiscard]] bool wait_until_held(const std::string& account) const;
    void release(const std::string& account, const std::string& verb = {}) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path log_;
    std::filesystem::path answers_;
    ScopedEnv path_env_;
    ScopedEnv log_env_;
    ScopedEnv answers_env_;
    ScopedEnv real_env_;
};

// The real secret-tool's path, found on PATH before any stand-in; empty when not installed.
std::filesystem::path real_secret_tool();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path);
// Every regular file below a folder (relative paths), sorted.
std::vector<std::string> files_below(const std::filesystem::path& dir);
// A fresh id for items in the shared keyring of one test run.
std::string unique_id(const std::string& prefix);

}  // namespace velkor::vault::test
