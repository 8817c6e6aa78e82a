/*
 * Creates, stores and checks the one secret that lets a local caller arm a pairing. Issuing draws
 * random bytes, writes them as text to an owner-only file and hands the same text back. The router
 * checks a request's header against that returned copy, not against the file, so changing the file
 * alone has no effect on a running daemon.
 */
#include "remote/operator_credential.hpp"

#include "paths/paths.hpp"
#include "util/quote.hpp"
#include "util/text.hpp"
#include "vault/base64.hpp"
#include "vault/vault.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velkor::remote {

namespace {
constexpr std::string_view kBearer = "bearer";
// Reading stops once the content exceeds this; with chunks of 512 bytes at most 4608 bytes are
// gathered.
constexpr std::size_t kMaxCredentialFileBytes = 4096;
}  // namespace

std::filesystem::path operator_credential_path() { return paths::data_dir() / std::string(kOperatorCredentialFile); }

util::Result<vault::SecretBytes> issue_operator_credential(const std::filesystem::path& file) {
    // sodium_init gives 1 when the library was set up before; only a negative value is a failure.
    if (sodium_init() < 0) return util::fail("Failed to issue the pairing credential: no random source");
    vault::SecretBytes random(32);
    randombytes_buf(random.data(), random.size());
    std::string text = vault::base64_encode(random.span());
    vault::SecretBytes credential(std::string_view{text});
    auto written = vault::write_owner_only_file(file.parent_path(), file.filename().string(), text);
    // Wiped before the result is looked at, so the failure returns leave no plain copy here
    // either. `credential` has to be made before this.
    vault::wipe(text);
    if (!written) {
        const int code = written.error().code();
        // Code 0 means there is no errno to put into words, so that error goes up unchanged.
        if (code == 0) return std::unexpected(written.error());
        return util::fail(util::Error("Failed to write the pairing credential " + util::quoted(file) + ": " +
                                      std::strerror(code))
                              .with_code(code));
    }
    return credential;
}

util::Result<vault::SecretBytes> read_operator_credential(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return util::fail(util::Error("Failed to read the pairing credential " + util::quoted(file) + ": " +
                                      std::strerror(errno))
                              .with_code(errno));
    vault::SecretBytes content;
    std::array<unsigned char, 512> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            return util::fail(util::Error("Failed to read the pairing credential " + util::quoted(file) + ": " +
                                          std::strerror(err))
                                  .with_code(err));
        }
        if (n == 0) break;
        content.append(std::span<const unsigned char>(chunk.data(), static_cast<std::size_t>(n)));
        if (content.size() > kMaxCredentialFileBytes) break;
    }
    ::close(fd);
    sodium_memzero(chunk.data(), chunk.size());
    return vault::SecretBytes(util::trim_unicode(content.view()));
}

bool presents_operator_credential(std::string_view authorization, const vault::SecretBytes& credential) {
    // The scheme's name in any letter case (RFC 7235), then one or more spaces.
    if (credential.empty() || authorization.size() <= kBearer.size() ||
        !util::ascii_iequals(authorization.substr(0, kBearer.size()), kBearer) ||
        authorization[kBearer.size()] != ' ')
        return false;
    std::string_view presented = authorization.substr(kBearer.size());
    // With only spaces after the scheme the search gives npos; the clamp then leaves an empty
    // text, which the length check refuses.
    presented.remove_prefix(std::min(presented.find_first_not_of(' '), presented.size()));
    // sodium_memcmp reads the same count from both sides, so the lengths must agree first.
    return presented.size() == credential.size() &&
           sodium_memcmp(presented.data(), credential.data(), credential.size()) == 0;
}

}  // namespace velkor::remote
