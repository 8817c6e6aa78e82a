/*
 * Writes values into one growing malloc'ed buffer and reads them back from a borrowed one. Every
 * write ends in Writer::raw and every read in Reader::take, so growth and bounds are each handled
 * in one place. The bytes carry no field names or types: a reader must make the matching calls in
 * the order of the writer's, then call finish to confirm that nothing is left.
 */
#pragma once
// The serial form of values crossing the C interface (core side): big-endian integers, i32 counts
// before nested texts, byte blocks and sequences, a tag byte before an optional's value and an i32
// variant number (counting from 1) before an enumeration's fields.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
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

// The largest value of an i32. A count of 2147483648 would turn negative in the cast, and
// Reader::count rejects negative counts.
inline constexpr std::uint64_t kMaxCount = 2147483647u;

// Owns its storage alone. Copying is deleted, and with it moving, since two writers would free the
// same block; release is the way to pass the bytes on.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { std::free(data_); }

    void reserve(std::size_t n) {
        if (n > capacity_) grow_to(n);
    }
    void u8(std::uint8_t v) { raw(&v, 1); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) { put(v); }
    void f64(double v) { put(std::bit_cast<std::uint64_t>(v)); }
    // Throws before anything is written, so an oversized value leaves no partial count behind.
    void count(std::size_t n) {
        if (n > kMaxCount) throw std::length_error("value too long for the serial form");
        i32(static_cast<std::int32_t>(n));
    }
    // The count is in bytes, not characters: "é" becomes 00 00 00 02 C3 A9.
    void text(std::string_view s) {
        count(s.size());
        raw(s.data(), s.size());
    }
    // Capacity at least doubles, which keeps many small writes cheap: with 60 of 64 bytes used, 10
    // more give max(70, 128) = 128. The source must not lie in this writer's own storage, because
    // growing may move it.
    void raw(const void* data, std::size_t n) {
        if (size_ + n > capacity_) grow_to(std::max(size_ + n, capacity_ * 2));
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(data_ + size_, data, n);
        size_ += n;
    }
    // The callback is called as write(writer, value), and only when there is a value.
    template <typename T, typename F>
    void optional(const std::optional<T>& value, F&& write) {
        if (!value) {
            u8(0);
        } else {
            u8(1);
            write(*this, *value);
        }
    }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // A copy of the bytes written so far.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const { return std::vector<std::uint8_t>(data_, data_ + size_); }
    // Hands the malloc'ed storage over to the caller (who frees it with std::free); the writer
    // is empty afterwards.
    std::uint8_t* release(std::size_t& size, std::size_t& capacity) noexcept {
        // Null, with size and capacity 0, when nothing was written or reserved.
        std::uint8_t* out = data_;
        size = size_;
        capacity = capacity_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return out;
    }

private:
    void grow_to(std::size_t n) {
        n = std::max<std::size_t>(n, 64);
        // With a null data_ this acts as malloc. On failure realloc leaves the old block alone, so
        // data_ is assigned only after the check and the writer stays usable.
        auto* p = static_cast<std::uint8_t*>(std::realloc(data_, n));
        if (p == nullptr) throw std::bad_alloc();
        data_ = p;
        capacity_ = n;
    }
    template <typename U>
    void put(U v) {
        // Swapping on little-endian machines puts the high byte first: 0x0102 is stored as 01 02.
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        raw(&v, sizeof v);
    }
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Borrows the buffer, which must outlive the reader; texts and byte blocks are returned as copies.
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
        // The bounds check runs before the string is built, so a huge count in a short buffer
        // fails without a large allocation.
        const auto* p = take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::vector<std::uint8_t> bytes() {
        const std::size_t n = count();
        const auto* p = take(n);
        return std::vector<std::uint8_t>(p, p + n);
    }
    // Stricter than boolean(), which takes any nonzero byte as true.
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
        // pos_ never exceeds len_, so the subtraction cannot wrap, whereas pos_ + n could. A
        // failed take leaves the position where it was.
        if (n > len_ - pos_) throw DecodeError("not enough bytes remaining in buffer");
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    template <typename U>
    U get() {
        U v;
        // Copied with memcpy because a value may start at any address, aligned or not.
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
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of h
        // where char is signed.
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    // The cast keeps the low 16 bits of the XOR. An empty text yields the folded start value, CBF2
    // ^ 9CE4 ^ 8422 ^ 2325 = F011.
    return static_cast<std::uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

}  // namespace velkor::bridge
