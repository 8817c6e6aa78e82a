#pragma once
// Text checks of the vault: they keep ids and file names inside the vault folder.

#include "util/error.hpp"

#include <string_view>

namespace velkor::vault {

// A client or vendor id becomes part of a keychain account and of a file name: it must be UTF-8
// text without "/" (which would name a file outside the vault folder) and without NUL (which
// would cut the name short). `kind` names the id in the error ("client id", "vendor id").
util::Status check_id(std::string_view kind, std::string_view id);

// A vault file name must name a file directly inside the vault folder: not empty, not "." or
// "..", no "/" and no NUL.
util::Status check_file_name(std::string_view name);

}  // namespace velkor::vault
