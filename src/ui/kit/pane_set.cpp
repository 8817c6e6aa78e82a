/*
 * Maps each workspace to its name and to a fixed set of pane toggles, and finds the workspace back
 * from either. Both reverse lookups walk allCases and compare against the forward functions, so
 * the two switches are the one place where names and presets are written.
 */
#include "ui/kit/pane_set.hpp"

namespace velkor::ui::Workspaces {

QString rawValue(Workspace w) {
    switch (w) {
        case Workspace::atlas: return QStringLiteral("atlas");
        case Workspace::ops: return QStringLiteral("ops");
        case Workspace::harness: return QStringLiteral("harness");
        case Workspace::mix: return QStringLiteral("mix");
        case Workspace::daw: return QStringLiteral("daw");
    }
    return {};
}

std::optional<Workspace> fromRawValue(const QString& raw) {
    for (Workspace w : allCases)
        if (rawValue(w) == raw) return w;
    return std::nullopt;
}

PaneSet preset(Workspace w) {
    //                       atlas  console connectors terminal mixer  arrange
    switch (w) {
        case Workspace::atlas: return {true, false, false, true, false, false};
        case Workspace::ops: return {true, true, false, true, false, false};
        case Workspace::harness: return {false, true, true, true, false, false};
        case Workspace::mix: return {false, true, false, true, true, false};
        case Workspace::daw: return {false, true, false, true, true, true};
    }
    return {};
}

// The five presets all differ, so at most one can match. PaneSet::initial() gives none: it has
// atlas and connectors on together, which no preset does.
std::optional<Workspace> current(const PaneSet& panes) {
    for (Workspace w : allCases)
        if (preset(w) == panes) return w;
    return std::nullopt;
}

}  // namespace velkor::ui::Workspaces
