/*
 * Converts the Atlas board between JSON text and its structs. Decoding is strict: the helpers
 * throw Bad on the first missing or wrongly typed member, and decode() turns that into an empty
 * result, so no half-read document gets out. Encoding writes the known members in a fixed order.
 * Members the decoder doesn't know are dropped, so they don't survive a round trip.
 */
#include "ui/model/atlas_document.hpp"

#include <nlohmann/json.hpp>

namespace velkor::ui {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Carries no detail because decode() catches it and reports failure without a reason.
struct Bad {};

// An empty string is accepted; a missing, null or non-string member rejects the whole document.
std::string required(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) throw Bad{};
    return it->get<std::string>();
}

// Missing and null both give nullopt, so a null member is left out when written again. Any other
// non-string type rejects the document.
OptText optional(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Bad{};
    return it->get<std::string>();
}

const json& object(const json& v) {
    if (!v.is_object()) throw Bad{};
    return v;
}

AtlasCard decodeCard(const json& v) {
    const json& o = object(v);
    AtlasCard c;
    c.id = required(o, "id");
    c.name = required(o, "name");
    c.loc = optional(o, "loc");
    c.purpose = optional(o, "purpose");
    c.relation = optional(o, "relation");
    c.tone = optional(o, "tone");
    c.status = optional(o, "status");
    if (auto t = o.find("tags"); t != o.end() && !t->is_null()) {
        if (!t->is_array()) throw Bad{};
        std::vector<std::string> tags;
        for (auto& e : *t) {
            if (!e.is_string()) throw Bad{};
            tags.push_back(e.get<std::string>());
        }
        // An empty array is kept apart from no tags: [] gives an engaged, empty vector, which the
        // encoder writes as [] again.
        c.tags = std::move(tags);
    }
    c.updated = optional(o, "updated");
    if (auto b = o.find("bind"); b != o.end() && !b->is_null()) {
        const json& bo = object(*b);
        // Once `bind` is present, both of its members are required; half a binding rejects the
        // document.
        c.bind = AtlasBind{required(bo, "connector_id"), required(bo, "repo")};
    }
    if (auto l = o.find("live"); l != o.end() && !l->is_null()) {
        const json& lo = object(*l);
        // An empty `live` object still yields a value, whose chipLabel() is "unknown".
        c.live = AtlasLive{optional(lo, "status"), optional(lo, "conclusion"), optional(lo, "html_url"),
                           optional(lo, "checked_at")};
    }
    return c;
}

void put(ordered& o, const char* key, const OptText& v) {
    if (v) o[key] = *v;
}

}  // namespace

std::string AtlasLive::chipLabel() const {
    if (conclusion) return *conclusion;
    if (status) return *status;
    return "unknown";
}

std::optional<AtlasDoc> AtlasDoc::decode(const std::string& text) {
    // The last argument turns off exceptions, so malformed text gives a discarded value, tested on
    // the next line.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    try {
        AtlasDoc doc;
        doc.title = optional(root, "title");
        doc.subtitle = optional(root, "subtitle");
        doc.intro = optional(root, "intro");
        auto s = root.find("sections");
        if (s == root.end() || !s->is_array()) return std::nullopt;
        for (auto& sv : *s) {
            const json& so = object(sv);
            AtlasSection section;
            section.id = required(so, "id");
            section.name = required(so, "name");
            section.note = optional(so, "note");
            // Each section needs a `cards` array, though it may be empty.
            auto cards = so.find("cards");
            if (cards == so.end() || !cards->is_array()) throw Bad{};
            for (auto& cv : *cards) section.cards.push_back(decodeCard(cv));
            doc.sections.push_back(std::move(section));
        }
        return doc;
    } catch (const Bad&) {
        return std::nullopt;
    }
}

std::string AtlasDoc::encodeToJson() const {
    // ordered_json keeps insertion order, so the order of the statements below is the order in the
    // output.
    ordered root = ordered::object();
    put(root, "title", title);
    put(root, "subtitle", subtitle);
    put(root, "intro", intro);
    ordered secs = ordered::array();
    for (auto& s : sections) {
        ordered so = ordered::object();
        so["id"] = s.id;
        so["name"] = s.name;
        put(so, "note", s.note);
        ordered cards = ordered::array();
        for (auto& c : s.cards) {
            ordered co = ordered::object();
            co["id"] = c.id;
            co["name"] = c.name;
            put(co, "loc", c.loc);
            put(co, "purpose", c.purpose);
            put(co, "relation", c.relation);
            put(co, "tone", c.tone);
            put(co, "status", c.status);
            if (c.tags) co["tags"] = *c.tags;
            put(co, "updated", c.updated);
            // A list of pairs that each start with a string is read by the library as an object,
            // not as an array.
            if (c.bind) co["bind"] = ordered{{"connector_id", c.bind->connectorId}, {"repo", c.bind->repo}};
            if (c.live) {
                ordered lo = ordered::object();
                put(lo, "status", c.live->status);
                put(lo, "conclusion", c.live->conclusion);
                put(lo, "html_url", c.live->htmlUrl);
                put(lo, "checked_at", c.live->checkedAt);
                co["live"] = lo;
            }
            cards.push_back(std::move(co));
        }
        so["cards"] = std::move(cards);
        secs.push_back(std::move(so));
    }
    root["sections"] = std::move(secs);
    // An indent of -1 puts everything on one line. Invalid UTF-8 in a field is written as the
    // replacement character; the default handler would throw instead.
    return root.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace velkor::ui
