/*
 * Keeps bytes in one heap block that is zeroed over its full capacity before it is freed. The
 * copying constructors go through append, which grows the block through reserve, while moves only
 * hand over the pointer and leave the source empty. The pointer is null exactly when the capacity
 * is 0, and the size stays within the capacity.
 */
#include "vault/secret_bytes.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace velkor::vault {

SecretBytes::SecretBytes(std::size_t size) {
    reserve(size);
    if (size != 0) std::memset(data_, 0, size);
    size_ = size;
}

SecretBytes::SecretBytes(std::span<const unsigned char> bytes) { append(bytes); }

SecretBytes::SecretBytes(std::string_view bytes) { append(bytes); }

SecretBytes::SecretBytes(const SecretBytes& other) { append(other.span()); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        // The copy is made before the old contents are touched, so a failed allocation leaves the
        // target as it was.
        SecretBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // Allocating first means that a throwing new leaves the old block and its size intact.
    auto* grown = new unsigned char[capacity];
    if (size_ != 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) {
        sodium_memzero(data_, capacity_);
        delete[] data_;
    }
    data_ = grown;
    capacity_ = capacity;
}

void SecretBytes::append(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return;
    // Growth at least doubles: a full 12-byte buffer given 5000 bytes gets max(5012, 24) = 5012,
    // and one more byte then takes it to 10024.
    if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void SecretBytes::append(std::string_view bytes) {
    append(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void SecretBytes::clear() noexcept {
    if (data_ != nullptr) {
        sodium_memzero(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    if (a.size_ != b.size_) return false;
    // Empty buffers may hold a null pointer, so they are settled before the memory comparison.
    if (a.size_ == 0) return true;
    return sodium_memcmp(a.data_, b.data_, a.size_) == 0;
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace velkor::vault
