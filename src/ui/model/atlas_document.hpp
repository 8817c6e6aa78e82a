// The Atlas board document: sections of cards, a card's binding to a connector repository and the
// live build result the daemon writes into bound cards. Read from and written to its JSON form
// (snake-case members) whole or not at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkor::ui {

using OptText = std::optional<std::string>;

struct AtlasBind {
    std::string connectorId;
    std::string repo;
    bool operator==(const AtlasBind&) const = default;
};

struct AtlasLive {
    OptText status;
    OptText conclusion;
    OptText htmlUrl;
    OptText checkedAt;
    bool operator==(const AtlasLive&) const = default;

    // The build's word: its conclusion, else its status, else "unknown".
    std::string chipLabel() const;
};

struct AtlasCard {
    std::string id;
    std::string name;
    OptText loc;
    OptText purpose;
    OptText relation;
    OptText tone;
    OptText status;
    std::optional<std::vector<std::string>> tags;
    OptText updated;
    std::optional<AtlasBind> bind;
    std::optional<AtlasLive> live;
    bool operator==(const AtlasCard&) const = default;
};

struct AtlasSection {
    std::string id;
    std::string name;
    OptText note;
    std::vector<AtlasCard> cards;
    bool operator==(const AtlasSection&) const = default;
};

struct AtlasDoc {
    OptText title;
    OptText subtitle;
    OptText intro;
    std::vector<AtlasSection> sections;
    bool operator==(const AtlasDoc&) const = default;

    // The document in `json` (snake-case members); nothing when the text is not a document.
    static std::optional<AtlasDoc> decode(const std::string& json);
    // Compact JSON, absent fields left out.
    std::string encodeToJson() const;
};

}  // namespace velkor::ui
