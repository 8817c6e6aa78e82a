#pragma once
// Test support: a temporary folder per test, executable shell scripts written into it that stand
// in for outside tools, and PATH set so that they are found first (restored afterwards).

#include "scoped_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace velkor::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100; ++i) {
            auto candidate = base / ("velkor-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file (creating parent folders); `executable` sets mode 0755.
    std::filesystem::path write(const std::string& name, const std::string& content, bool executable = false) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << content;
        }
        if (executable) ::chmod(p.c_str(), 0755);
        return p;
    }
    // A shell script: "#!/bin/sh" followed by the body.
    std::filesystem::path script(const std::string& name, const std::string& body) const {
        return write(name, "#!/bin/sh\n" + body, true);
    }

private:
    std::filesystem::path path_;
};

// PATH with `dir` in front of the current search path.
inline std::string path_with(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velkor::testing
