#pragma once
// The capsule library's one error enumeration, with its message texts and diagnostic forms.

#include <cstdint>
#include <string>

namespace velkor::crypto {

struct OkpCompatError {
    enum class Kind {
        MasterKeyLen, ProfileKeyLen, SessionKeyLen, PayloadTooLarge, UnsupportedVersion, NotObject,
        InvalidStructure, InvalidCtx, InvalidCtxField, Schema, CapsuleAuth, StaleTimestamp, HeaderIdMismatch,
        NonceReuse, VersionNotAllowed, ConfigInvalid, InvalidNetworkContext, InvalidServerProfileId,
        InvalidTimestamp, OuterTimestampMismatch,
    };
    Kind kind;
    std::uint64_t number = 0;       // PayloadTooLarge maximum, UnsupportedVersion / VersionNotAllowed version
    std::int64_t drift_secs = 0;    // StaleTimestamp
    std::int64_t max_drift = 0;     // StaleTimestamp
    std::string text;               // Schema, ConfigInvalid

    OkpCompatError(Kind k) : kind(k) {}  // NOLINT: the bare kinds convert implicitly
    static OkpCompatError payload_too_large(std::uint64_t max) { OkpCompatError e(Kind::PayloadTooLarge); e.number = max; return e; }
    static OkpCompatError unsupported_version(std::uint32_t v) { OkpCompatError e(Kind::UnsupportedVersion); e.number = v; return e; }
    static OkpCompatError schema(std::string t) { OkpCompatError e(Kind::Schema); e.text = std::move(t); return e; }

    // The display text.
    [[nodiscard]] std::string message() const;
    // The diagnostic form: the kind's name and its payload ("PayloadTooLarge(65536)").
    [[nodiscard]] std::string debug() const;
    bool operator==(const OkpCompatError&) const = default;
};

// A text in the diagnostic forms: in double quotes, with quotes and backslashes escaped.
[[nodiscard]] std::string quoted(const std::string& s);

}  // namespace velkor::crypto
