#pragma once
// A byte buffer for key material: its contents are wiped (sodium_memzero) whenever the buffer
// releases or replaces its memory, so no copy of a key outlives the value that owns it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velkor::vault {

class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::span<const unsigned char> bytes);
    explicit SecretBytes(std::string_view bytes);
    SecretBytes(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    [[nodiscard]] unsigned char* data() noexcept { return data_; }
    [[nodiscard]] const unsigned char* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<unsigned char> span() noexcept { return {data_, size_}; }
    [[nodiscard]] std::span<const unsigned char> span() const noexcept { return {data_, size_}; }
    // The bytes as text (no copy).
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }

    // Appends bytes; a grown buffer is copied and the old one wiped before it is freed.
    void append(std::span<const unsigned char> bytes);
    void append(std::string_view bytes);
    // Wipes and frees the contents.
    void clear() noexcept;

    // Same length and same bytes, compared in constant time for equal lengths.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    void reserve(std::size_t capacity);
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Overwrites a string's characters with zeros (then empties it); for transient text copies of
// secrets that cannot live in a SecretBytes.
void wipe(std::string& text) noexcept;

}  // namespace velkor::vault
