// The six pane toggles of the Operations IDE window and the five workspace presets over them.
// Workspaces are derived from the toggles every time; nothing is saved.
#pragma once

#include <QString>

#include <array>
#include <optional>

namespace velkor::ui {

struct PaneSet {
    bool atlas = false;
    bool console = false;
    bool connectors = false;
    bool terminal = false;
    bool mixer = false;
    bool arrange = false;
    bool operator==(const PaneSet&) const = default;

    // The toggles a new window starts with: Atlas board, console, connectors and terminal.
    static PaneSet initial() { return PaneSet{true, true, true, true, false, false}; }
    bool anyOn() const { return atlas || console || connectors || terminal || mixer || arrange; }
};

enum class Workspace { atlas, ops, harness, mix, daw };

namespace Workspaces {
inline constexpr std::array<Workspace, 5> allCases{Workspace::atlas, Workspace::ops, Workspace::harness,
                                                  Workspace::mix, Workspace::daw};
// The lower-case case name: "atlas", "ops", "harness", "mix", "daw".
QString rawValue(Workspace w);
// Exactly one of the five raw values (case-sensitive), or none.
std::optional<Workspace> fromRawValue(const QString& raw);
PaneSet preset(Workspace w);
// The first workspace whose preset equals `panes`, or none.
std::optional<Workspace> current(const PaneSet& panes);
}  // namespace Workspaces

}  // namespace velkor::ui
