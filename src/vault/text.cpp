/*
 * Each check returns at the first rule broken, with an error that quotes the refused text, and an
 * empty status means the text passed.
 */
#include "vault/text.hpp"

#include "util/quote.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace velkor::vault {

// An empty id, "." and ".." pass here, as callers append a suffix: ".." becomes the plain file
// name "...token".
util::Status check_id(std::string_view kind, std::string_view id) {
    if (id.find('/') != std::string_view::npos)
        return util::fail(fmt::format("Invalid {} {}: an id must not contain \"/\"", kind, util::quoted(id)));
    if (id.find('\0') != std::string_view::npos)
        return util::fail(fmt::format("Invalid {} {}: an id must not contain a NUL character", kind,
                                      util::quoted(id)));
    if (!util::valid_utf8(id))
        return util::fail(fmt::format("Invalid {} {}: an id must be valid UTF-8 text", kind, util::quoted(id)));
    return {};
}

util::Status check_file_name(std::string_view name) {
    // Refusing "/" also stops an absolute name, which would replace the folder when joined to its
    // path.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return util::fail(fmt::format(
            "Invalid vault file name {}: it must name a file directly inside the vault folder",
            util::quoted(name)));
    return {};
}

}  // namespace velkor::vault
