#pragma once
// The serial form of values crossing the C interface (core side): big-endian integers, i32 counts
// before nested texts, byte blocks and sequences, a tag byte before an optional's value and an i32
// variant number (counting from 1) before an enumeration's fields.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::bridge {

// A value that could not be read from its buffer.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t kMaxCount = 2147483647u;

class Writer {
public:
    void reserve(std::size_t n) { bytes_.reserve(n); }
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void boolean(bool v) { bytes_.push_back(v ? 1 : 0); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) { put(v); }
    void f64(double v) { put(std::bit_cast<std::uint64_t>(v)); }
    void count(std::size_t n) {
        if (n > kMaxCount) throw std::length_error("value too long for the serial form");
        i32(static_cast<std::int32_t>(n));
    }
    void text(std::string_view s) {
        count(s.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    void raw(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    template <typename T, typename F>
    void optional(const std::optional<T>& value, F&& write) {
        if (!value) {
            u8(0);
        } else {
            u8(1);
            write(*this, *value);
        }
    }
    [[nodiscard]] std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }

private:
    template <typename U>
    void put(U v) {
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof v);
        std::memcpy(bytes_.data() + at, &v, sizeof v);
    }
    std::vector<std::uint8_t> bytes_;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}

    std::uint8_t u8() { return *take(1); }
    bool boolean() { return u8() != 0; }
    std::uint16_t u16() { return get<std::uint16_t>(); }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::int32_t i32() { return static_cast<std::int32_t>(get<std::uint32_t>()); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    double f64() { return std::bit_cast<double>(get<std::uint64_t>()); }
    std::size_t count() {
        const std::int32_t n = i32();
        if (n < 0) throw DecodeError("negative length");
        return static_cast<std::size_t>(n);
    }
    std::string text() {
        const std::size_t n = count();
        const auto* p = take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::vector<std::uint8_t> bytes() {
        const std::size_t n = count();
        const auto* p = take(n);
        return std::vector<std::uint8_t>(p, p + n);
    }
    bool tag() {
        const std::uint8_t t = u8();
        if (t > 1) throw DecodeError("unexpected optional tag; should be 0 or 1");
        return t == 1;
    }
    [[nodiscard]] std::size_t remaining() const noexcept { return len_ - pos_; }
    void finish() const {
        if (pos_ != len_) throw DecodeError("junk remaining in buffer after lifting");
    }

private:
    const std::uint8_t* take(std::size_t n) {
        if (n > len_ - pos_) throw DecodeError("not enough bytes remaining in buffer");
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    template <typename U>
    U get() {
        U v;
        std::memcpy(&v, take(sizeof v), sizeof v);
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        return v;
    }
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t pos_ = 0;
};

// FNV-1a (64 bit) folded to 16 bits by XOR of its four quarters: the checksum of an item's
// interface description.
constexpr std::uint16_t description_checksum(std::string_view text) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return static_cast<std::uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

}  // namespace velkor::bridge
