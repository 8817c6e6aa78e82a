// The Atlas board's helpers around its document (ui/model/atlas_document.hpp): the tones of a
// card and of its live build, fresh ids, pretty JSON, the live poll's summary and the edits of a
// card's binding.
#pragma once

#include "ui/kit/theme.hpp"
#include "ui/model/atlas_document.hpp"

#include <QString>

#include <optional>
#include <string>

namespace velkor::ui::admin {

using velkor::ui::AtlasBind;
using velkor::ui::AtlasCard;
using velkor::ui::AtlasDoc;
using velkor::ui::AtlasLive;
using velkor::ui::AtlasSection;
using velkor::ui::OptText;

// The chip's tone of a live build: green on success, red on failure, time-out or cancel, cyan while
// it runs or for any other conclusion, idle otherwise.
Tone chipTone(const AtlasLive& live);
// The tone a card names ("amber", "cyan", "green", "red", "ghost", any case); idle otherwise.
Tone rackTone(const AtlasCard& card);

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
