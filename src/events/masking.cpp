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
    out.reserve(in.size() + kMaskText.size());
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

// Replaces every occurrence of a secret at least as long as the replacement text inside `text`
// itself: the write position never passes the read position, so the unread rest of the text is
// never touched and no second buffer is needed. False (and nothing changed) when the secret does
// not occur.
bool replace_in_place(std::string& text, std::string_view secret) {
    const char* hit = find(text, 0, secret);
    if (hit == nullptr) return false;
    char* data = text.data();
    const std::string_view view(text);
    auto write = static_cast<std::size_t>(hit - data);  // everything before the first match stays
    std::size_t read = write;
    while (hit != nullptr) {
        const auto at = static_cast<std::size_t>(hit - data);
        if (at > read) std::memmove(data + write, data + read, at - read);
        write += at - read;
        std::memcpy(data + write, kMaskText.data(), kMaskText.size());
        write += kMaskText.size();
        read = at + secret.size();
        hit = find(view, read, secret);
    }
    if (read < text.size()) std::memmove(data + write, data + read, text.size() - read);
    write += text.size() - read;
    text.resize(write);
    return true;
}

}  // namespace

bool mask_text(std::string& text, std::span<const std::string> secrets) {
    bool changed = false;
    std::string scratch;  // for secrets shorter than the replacement; reused between them
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        if (secret.size() >= kMaskText.size()) {
            changed |= replace_in_place(text, secret);
        } else if (replace_all(text, secret, scratch)) {
            text.swap(scratch);
            changed = true;
        }
    }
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
