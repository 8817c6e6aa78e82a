#pragma once
// Test support: a blocking line client on a Unix-domain socket, and a short temporary folder
// (socket paths are limited to 103 bytes, so the folder lives right under /tmp).

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor::testing {

class ShortTempDir {
public:
    ShortTempDir() {
        char pattern[] = "/tmp/vd-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ShortTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ShortTempDir(const ShortTempDir&) = delete;
    ShortTempDir& operator=(const ShortTempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class LineClient {
public:
    // Connects to the socket at `path`; reads give up after `timeout_s` seconds of silence (a
    // safety net against a hung test, not a measurement).
    explicit LineClient(const std::filesystem::path& path, int timeout_s = 20) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval tv{timeout_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        }
    }
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closes the sending direction (the server reads end of stream).
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    // The next line without its LF; nothing at end of stream (or on the safety time-out, which
    // `timed_out()` then reports).
    std::optional<std::string> read_line() {
        for (;;) {
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    [[nodiscard]] bool timed_out() const { return timed_out_; }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
    bool timed_out_ = false;
};

}  // namespace velkor::testing
