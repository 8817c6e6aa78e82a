// Any text through the screen update decoder: it either fails with a message or yields a record
// whose JSON form decodes to the same record.
#include "bridge/records.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto update = velkor::bridge::decode_screen_update(text, &error);
    if (!update) {
        if (error.empty()) std::abort();
        return 0;
    }
    auto again = velkor::bridge::decode_screen_update(velkor::bridge::screen_update_json(*update));
    if (!again || !(*again == *update)) std::abort();
    return 0;
}
