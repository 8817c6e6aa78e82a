// The Atlas board document as the board edits it: sections of cards, a card's binding to a
// connector repository and the live build result the daemon writes into bound cards.
#pragma once

#include "ui/kit/theme.hpp"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace velkor::ui::admin {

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

    std::string chipLabel() const;
    Tone chipTone() const;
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

    Tone rackTone() const;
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

// A fresh random UUID, upper case, 8-4-4-4-12.
std::string newAtlasId();
// The text parsed (top-level object or array) and written again pretty with sorted keys; the
// input unchanged when it does not parse.
QString prettyJson(const QString& text);
// The summary line of a live poll's reply; nothing (a failed call) gives "LIVE POLL FAILED".
QString livePollSummary(const std::optional<QString>& reply);

// The two binding fields of a card's edit face.
enum class BindField { connectorId, repo };
void applyBindEdit(AtlasCard& card, BindField field, const std::string& text);
// An optional text field: empty text stores an absent value.
inline void setOptional(OptText& field, const std::string& text) {
    if (text.empty()) field.reset();
    else field = text;
}

}  // namespace velkor::ui::admin
