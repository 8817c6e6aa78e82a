#pragma once
// Key presses to the bytes a shell on a pseudo-terminal expects.

#include <optional>
#include <string>

namespace velkor::term {

struct TerminalInput {
    std::string key;                  // the key's name: "enter", "arrowup", or a single character
    std::optional<std::string> text;  // what the key types, if anything
    bool ctrl = false;                // the control modifier is held
    bool alt = false;                 // the alt modifier is held (not encoded)

    // The bytes for this key press; the cursor keys (the arrows, Home and End) follow the
    // application-cursor mode, as xterm's do.
    [[nodiscard]] std::string to_bytes(bool application_cursor) const;
};

}  // namespace velkor::term
