#pragma once
// Base64, the one implementation of the system (libsodium's codec): the standard alphabet with "="
// padding, or the URL-safe alphabet without padding. Decoding accepts only canonical text (padding
// where due, no stray low bits, nothing outside the alphabet) and says what is wrong with any other.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::util {

enum class Base64Variant { Standard, UrlNoPadding };

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes,
                                        Base64Variant variant = Base64Variant::Standard);

// The most bytes `text` can decode to: the room base64_decode_into needs.
[[nodiscard]] constexpr std::size_t base64_decoded_capacity(std::string_view text) noexcept {
    return text.size() / 4 * 3 + 3;
}

// Decodes `text` into `out` (at least base64_decoded_capacity(text) long, which the caller may wipe
// afterwards: nothing else holds the bytes): the number of bytes written, or why the text is not
// canonical Base64 ("Invalid symbol 32, offset 2.", "Invalid padding", "Invalid input length",
// "Invalid last symbol 74, offset 2.").
[[nodiscard]] std::expected<std::size_t, std::string> base64_decode_into(
    std::string_view text, std::span<std::uint8_t> out, Base64Variant variant = Base64Variant::Standard);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text, Base64Variant variant = Base64Variant::Standard);

}  // namespace velkor::util
