#pragma once
// The error value every core module returns: a chain of messages whose display text is the
// outermost message and whose causes are shown only when the whole chain is displayed.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace velkor::util {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // Wraps this error under a context message ("Failed to ...").
    [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
    [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // The outermost message alone, as log lines and replies show it.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }
    // The innermost error of the chain.
    [[nodiscard]] const Error& root() const noexcept {
        const Error* e = this;
        while (e->cause_) e = e->cause_.get();
        return *e;
    }
    // "context: cause: ..." for the whole chain.
    [[nodiscard]] std::string full() const {
        std::string out = message_;
        for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
            out += ": ";
            out += e->message_;
        }
        return out;
    }

    // Optional numeric code of the innermost library error (SQLite result code, errno, ...).
    [[nodiscard]] int code() const noexcept { return root().code_; }
    Error& with_code(int code) & { code_ = code; return *this; }
    Error&& with_code(int code) && { code_ = code; return std::move(*this); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace velkor::util
