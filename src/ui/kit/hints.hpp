// The help catalogue: sixteen fixed entries keyed by a lower-case hint key. Built once on first use
// and only read afterwards.
#pragma once

#include <QString>

#include <optional>

namespace velkor::ui {

struct Hint {
    QString title;
    QString text;
    bool operator==(const Hint&) const = default;
};

namespace Hints {
// The entry for `key` (exact, case-sensitive match), or none.
std::optional<Hint> lookup(const QString& key);
// Number of entries in the table.
int count();
}  // namespace Hints

}  // namespace velkor::ui
