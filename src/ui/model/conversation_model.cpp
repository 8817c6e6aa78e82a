/*
 * Turns conversation turns into keyed rows and tells views of each change as an insert, a remove
 * or an edit. Turns enter through setRows, upsert, replace or place, and rowFor gives each its key
 * and a copy of its wire entry. That copy is refreshed when the wire log signals a turn's change
 * or a reset. The expanded flags sit apart from the rows, by row key, so a new value under the
 * same key leaves them alone; code that removes or rekeys a row has to handle its flags too.
 */
#include "ui/model/conversation_model.hpp"

#include "ui/model/wire_log_model.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace velkor::ui {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

std::string ConversationModel::keyOf(const ConversationTurn& t) {
    // A turn that proposed a tool has two rows (the proposal and its completion).
    return t.status == "tool_use" ? t.turnId + "#tool" : t.turnId;
}

ConversationModel::ConversationModel(const WireLogModel* wire, QObject* parent)
    : KeyedListModel(parent), wire_(wire) {
    // Without a log there is nothing to follow, and rows are shown with no matched entry.
    if (!wire) return;
    connect(wire, &WireLogModel::turnEntryChanged, this, [this](const std::string& turnId) { rematch(turnId); });
    connect(wire, &QAbstractItemModel::modelReset, this, &ConversationModel::rematchAll);
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
    const ConversationRow* r = recordAt(index);
    if (!r) return {};
    switch (role) {
        case KeyRole: return qs(r->key);
        case TurnIdRole: return qs(r->turn.turnId);
        case SpeakerRole: return qs(r->turn.role);
        case Qt::DisplayRole:
        case ContentRole: return qs(r->turn.content);
        // Absent reasoning gives an invalid QVariant, distinct from reasoning that is an empty
        // string.
        case ReasoningRole: return r->turn.reasoning ? QVariant(qs(*r->turn.reasoning)) : QVariant();
        case StatusRole: return qs(r->turn.status);
        case MetaExpandedRole: return metaExpanded(index.row());
        case ReasoningExpandedRole: return reasoningExpanded(index.row());
        default: return {};
    }
}

// value() gives a default Disclosure for a row never toggled, so META reads as closed, and adds no
// entry.
bool ConversationModel::metaExpanded(int at) const { return disclosures_.value(qs(row(at).key)).meta; }

bool ConversationModel::reasoningExpanded(int at) const { return disclosures_.value(qs(row(at).key)).reasoning; }

bool ConversationModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const ConversationRow* r = recordAt(index);
    if (!r || (role != MetaExpandedRole && role != ReasoningExpandedRole)) return false;
    // operator[] adds the defaults for a row not toggled before, so the comparison below is
    // against what the row already shows.
    Disclosure& d = disclosures_[qs(r->key)];
    bool& flag = role == MetaExpandedRole ? d.meta : d.reasoning;
    if (flag != value.toBool()) {
        flag = value.toBool();
        emit dataChanged(index, index, {role});
    }
    return true;
}

QHash<int, QByteArray> ConversationModel::roleNames() const {
    return {{KeyRole, "key"},         {TurnIdRole, "turnId"},          {SpeakerRole, "speaker"},
            {ContentRole, "content"}, {ReasoningRole, "reasoning"},    {StatusRole, "status"},
            {MetaExpandedRole, "metaExpanded"}, {ReasoningExpandedRole, "reasoningExpanded"}};
}

ConversationRow ConversationModel::rowFor(const ConversationTurn& t) const {
    ConversationRow r{t, std::nullopt, keyOf(t)};
    // Only an answer has a wire entry of its own.
    if (wire_ && t.role == "assistant")
        if (const auto* entry = wire_->turnIndex().latest(t.turnId)) r.matched = *entry;
    return r;
}

void ConversationModel::setRows(const std::vector<ConversationTurn>& turns) {
    std::vector<ConversationRow> next;
    next.reserve(turns.size());
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& t : turns) {
        ConversationRow r = rowFor(t);
        if (const auto it = at.find(r.key); it != at.end()) {
            // For keys a, b, a the result is two rows: the second a overwrites index 0 and b stays
            // at 1.
            next[it->second] = std::move(r);
            continue;
        }
        // Recorded before the push, while next.size() is still this row's index and r.key has not
        // been moved from.
        at.emplace(r.key, next.size());
        next.push_back(std::move(r));
    }
    // Qualified because this class's own setRows hides the base one, which takes finished rows.
    KeyedListModel::setRows(next);
    // The disclosures of rows no longer shown go with them.
    if (disclosures_.size() > qsizetype(rows_.size())) {
        for (auto it = disclosures_.begin(); it != disclosures_.end();) {
            if (!at.contains(it.key().toStdString())) it = disclosures_.erase(it);
            else ++it;
        }
    }
}

int ConversationModel::indexOf(const std::string& key) const {
    // The newest rows are at the end, and a row that changes is almost always among them.
    for (int i = int(rows_.size()) - 1; i >= 0; --i)
        if (rows_[std::size_t(i)].key == key) return i;
    return -1;
}

void ConversationModel::upsert(const ConversationTurn& turn) {
    ConversationRow r = rowFor(turn);
    const int at = indexOf(r.key);
    if (at < 0) {
        const int end = int(rows_.size());
        beginInsertRows({}, end, end);
        rows_.push_back(std::move(r));
        endInsertRows();
        return;
    }
    editRow(at, [&](ConversationRow& have) { have = std::move(r); });
}

void ConversationModel::replace(const std::optional<std::string>& was, const ConversationTurn& turn) {
    const std::string key = keyOf(turn);
    // Only a different key that is shown counts as old: when t1 becomes t1#tool, old is the row of
    // t1.
    const int old = was && *was != key ? indexOf(*was) : -1;
    if (old < 0 || indexOf(key) >= 0) {
        if (old >= 0) {
            // The row's own key is shown already: the one it replaced goes.
            beginRemoveRows({}, old, old);
            disclosures_.remove(qs(rows_[std::size_t(old)].key));
            rows_.erase(rows_.begin() + old);
            endRemoveRows();
        }
        // Looks the key up again, since a removal above may have shifted its row.
        upsert(turn);
        return;
    }
    // The disclosures go with the row.
    if (auto d = disclosures_.take(qs(*was)); d.meta || !d.reasoning) disclosures_.insert(qs(key), d);
    editRow(old, [&](ConversationRow& have) { have = rowFor(turn); });
}

void ConversationModel::place(const ConversationTurn& turn, const std::string& beforeTurnId) {
    ConversationRow r = rowFor(turn);
    if (const int at = indexOf(r.key); at >= 0) {
        editRow(at, [&](ConversationRow& have) { have = std::move(r); });
        return;
    }
    // The turn's rows are together, and almost always the newest.
    int at = int(rows_.size());
    // Walks back through the turn's rows and stops at the first other row before them: with rows
    // a, b, b#tool, c and b asked for, at goes 4, 2, 1 and the new row lands between a and b.
    for (int i = at - 1; i >= 0; --i) {
        if (rows_[std::size_t(i)].turn.turnId == beforeTurnId) at = i;
        else if (at < int(rows_.size())) break;
    }
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, std::move(r));
    endInsertRows();
}

void ConversationModel::dropFront(int count) {
    count = std::min(count, int(rows_.size()));
    if (count <= 0) return;
    // The range is inclusive: a count of 5 on 3 rows is cut to 3 and removes rows 0 to 2.
    beginRemoveRows({}, 0, count - 1);
    // The keys are read from the rows, so this must come before the erase.
    for (int i = 0; i < count; ++i) disclosures_.remove(qs(rows_[std::size_t(i)].key));
    rows_.erase(rows_.begin(), rows_.begin() + count);
    endRemoveRows();
}

void ConversationModel::rematch(const std::string& turnId) {
    if (!wire_) return;
    const WireEntryPayload* entry = wire_->turnIndex().latest(turnId);
    for (int i = int(rows_.size()) - 1; i >= 0; --i) {
        const ConversationRow& r = rows_[std::size_t(i)];
        // The loop goes on after a match, since a turn can show both a proposal and its
        // completion.
        if (r.turn.turnId != turnId || r.turn.role != "assistant") continue;
        editRow(i, [&](ConversationRow& row) {
            if (entry) row.matched = *entry;
            else row.matched.reset();
        });
    }
}

// A reset names no turn, so every row is looked up again; one without an entry, or that is no
// answer, loses its match.
void ConversationModel::rematchAll() {
    for (int i = 0; i < int(rows_.size()); ++i) {
        editRow(i, [&](ConversationRow& row) {
            const WireEntryPayload* entry =
                wire_ && row.turn.role == "assistant" ? wire_->turnIndex().latest(row.turn.turnId) : nullptr;
            if (entry) row.matched = *entry;
            else row.matched.reset();
        });
    }
}

}  // namespace velkor::ui
