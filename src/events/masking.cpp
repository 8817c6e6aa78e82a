#include "events/masking.hpp"

#include <cstring>
#include <vector>

namespace velkor::events::masking {

namespace {

const char* find(std::string_view haystack, std::size_t from, std::string_view needle) {
    if (from >= haystack.size() || haystack.size() - from < needle.size()) return nullptr;
    const char* base = haystack.data() + from;
    const std::size_t len = haystack.size() - from;
    if (needle.size() == 1) return static_cast<const char*>(std::memchr(base, needle[0], len));
    return static_cast<const char*>(::memmem(base, len, needle.data(), needle.size()));
}

// Replaces every occurrence of `secret` in `in`, writing the result to `out`; false (and `out`
// untouched) when the secret does not occur.
bool replace_all(std::string_view in, std::string_view secret, std::string& out) {
    const char* hit = find(in, 0, secret);
    if (hit == nullptr) return false;
    out.clear();
    std::size_t pos = 0;
    while (hit != nullptr) {
        const auto at = static_cast<std::size_t>(hit - in.data());
        out.append(in.data() + pos, at - pos);
        out.append(kMaskText);
        pos = at + secret.size();
        hit = find(in, pos, secret);
    }
    out.append(in.data() + pos, in.size() - pos);
    return true;
}

}  // namespace

bool mask_text(std::string& text, std::span<const std::string> secrets) {
    // `current` points at the text as the earlier secrets left it; the two work buffers take
    // turns, so a text with several secrets costs at most two allocations.
    std::string buffers[2];
    int which = 0;
    std::string_view current = text;
    bool changed = false;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        std::string& out = buffers[which];
        if (!replace_all(current, secret, out)) continue;
        current = out;
        which ^= 1;
        changed = true;
    }
    if (changed) text = std::move(buffers[which ^ 1]);
    return changed;
}

void mask_secrets(util::Json& value, std::span<const std::string> secrets) {
    if (secrets.empty()) return;
    std::vector<util::Json*> stack{&value};
    while (!stack.empty()) {
        util::Json* v = stack.back();
        stack.pop_back();
        switch (v->type()) {
            case util::Json::value_t::string: mask_text(v->get_ref<std::string&>(), secrets); break;
            case util::Json::value_t::array:
                for (auto& element : v->get_ref<util::Json::array_t&>()) stack.push_back(&element);
                break;
            case util::Json::value_t::object:
                for (auto& [key, member] : v->get_ref<util::Json::object_t&>()) stack.push_back(&member);
                break;
            default: break;
        }
    }
}

}  // namespace velkor::events::masking
