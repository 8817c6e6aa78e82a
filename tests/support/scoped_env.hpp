#pragma once
// Test support: an environment variable set for a scope, its former value (or absence) restored.

#include <cstdlib>
#include <optional>
#include <string>

namespace velkor::testing {

class ScopedEnv {
public:
    // No value (std::nullopt) unsets the variable for the scope.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // A null pointer unsets the variable for the scope.
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace velkor::testing
