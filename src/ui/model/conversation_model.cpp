#include "ui/panes/ops/conversation_model.hpp"

#include <QHash>
#include <QSet>

#include <string>
#include <utility>

namespace velkor::ui::ops {

namespace {

QString keyOf(const ConversationTurn& t) {
    // A turn that proposed a tool has two rows (the proposal and its completion).
    return QString::fromStdString(t.turnId) + (t.status == "tool_use" ? QStringLiteral("#tool") : QString());
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

int ConversationModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= size()) return {};
    const Row& r = rows_[std::size_t(index.row())];
    switch (role) {
        case KeyRole: return r.key;
        case TurnIdRole: return qs(r.turn.turnId);
        case SpeakerRole: return qs(r.turn.role);
        case Qt::DisplayRole:
        case ContentRole: return qs(r.turn.content);
        case ReasoningRole: return r.turn.reasoning ? QVariant(qs(*r.turn.reasoning)) : QVariant();
        case StatusRole: return qs(r.turn.status);
        case MetaExpandedRole: return r.metaExpanded;
        case ReasoningExpandedRole: return r.reasoningExpanded;
        default: return {};
    }
}

bool ConversationModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= size()) return false;
    Row& r = rows_[std::size_t(index.row())];
    bool* flag = role == MetaExpandedRole ? &r.metaExpanded : role == ReasoningExpandedRole ? &r.reasoningExpanded : nullptr;
    if (!flag) return false;
    if (*flag != value.toBool()) {
        *flag = value.toBool();
        emit dataChanged(index, index, {role});
    }
    return true;
}

QHash<int, QByteArray> ConversationModel::roleNames() const {
    return {{KeyRole, "key"},         {TurnIdRole, "turnId"},          {SpeakerRole, "speaker"},
            {ContentRole, "content"}, {ReasoningRole, "reasoning"},    {StatusRole, "status"},
            {MetaExpandedRole, "metaExpanded"}, {ReasoningExpandedRole, "reasoningExpanded"}};
}

void ConversationModel::setRows(const std::vector<ConversationTurn>& turns, const WireIndex& wire) {
    // The rows wanted; a key seen twice keeps only its first row's place (as the rows are shown
    // by key, a replayed copy replaces nothing).
    std::vector<Row> next;
    next.reserve(turns.size());
    QHash<QString, int> at;
    for (const auto& t : turns) {
        Row r;
        r.turn = t;
        r.key = keyOf(t);
        // As matchedWireEntry: only an answer has a wire entry of its own.
        if (t.role == "assistant")
            if (const auto* entry = wire.latest(t.turnId)) r.matched = *entry;
        if (const auto it = at.constFind(r.key); it != at.constEnd()) {
            next[std::size_t(*it)] = std::move(r);
            continue;
        }
        at.insert(r.key, int(next.size()));
        next.push_back(std::move(r));
    }

    // 1. Rows the new list does not have go, a run of neighbours at a time, from the back.
    for (int i = size() - 1; i >= 0; --i) {
        if (at.contains(rows_[std::size_t(i)].key)) continue;
        const int last = i;
        while (i > 0 && !at.contains(rows_[std::size_t(i - 1)].key)) --i;
        beginRemoveRows({}, i, last);
        rows_.erase(rows_.begin() + i, rows_.begin() + last + 1);
        endRemoveRows();
    }
    QSet<QString> present;
    for (const auto& r : rows_) present.insert(r.key);

    // 2. Front to back: a row in place is compared, a new one comes in; one out of its order
    //    means a reordered list, shown anew (the disclosures kept).
    for (int i = 0; i < int(next.size()); ++i) {
        Row& want = next[std::size_t(i)];
        if (i < size() && rows_[std::size_t(i)].key == want.key) {
            Row& have = rows_[std::size_t(i)];
            if (have.turn == want.turn && have.matched == want.matched) continue;
            have.turn = std::move(want.turn);
            have.matched = std::move(want.matched);
            emit dataChanged(index(i), index(i));
            continue;
        }
        if (present.contains(want.key)) {
            QHash<QString, std::pair<bool, bool>> open;
            for (const auto& r : rows_) open.insert(r.key, {r.metaExpanded, r.reasoningExpanded});
            for (auto& r : next) {
                if (const auto it = open.constFind(r.key); it != open.constEnd())
                    std::tie(r.metaExpanded, r.reasoningExpanded) = *it;
            }
            beginResetModel();
            rows_ = std::move(next);
            endResetModel();
            return;
        }
        int last = i;
        while (std::size_t(last + 1) < next.size() && !present.contains(next[std::size_t(last + 1)].key)) ++last;
        beginInsertRows({}, i, last);
        rows_.insert(rows_.begin() + i, std::make_move_iterator(next.begin() + i),
                     std::make_move_iterator(next.begin() + last + 1));
        endInsertRows();
        i = last;
    }
}

}  // namespace velkor::ui::ops
