// The rows the console's conversation shows, as an item model: the focused track's rows (with any
// older page read back before them), each with the wire entry its summary is matched to and its
// two disclosures (META closed, REASONING open at first). A new row is one insert, a newer value
// of a row its dataChanged, rows gone are removes; only a reordered list resets it.
#pragma once

#include "ui/model/conversation_store.hpp"
#include "ui/model/records.hpp"

#include <QAbstractListModel>

#include <optional>
#include <vector>

namespace velkor::ui::ops {

class ConversationModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        // The row's identity: the turn id, with "#tool" for the row of a proposed command.
        KeyRole = Qt::UserRole + 1,
        TurnIdRole,
        SpeakerRole,  // "user" or "assistant"
        ContentRole,
        ReasoningRole,
        StatusRole,
        // Whether the row shows its META block (writable).
        MetaExpandedRole,
        // Whether the row shows its reasoning (writable).
        ReasoningExpandedRole,
    };

    struct Row {
        ConversationTurn turn;
        std::optional<WireEntryPayload> matched;
        QString key;
        bool metaExpanded = false;
        bool reasoningExpanded = true;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QHash<int, QByteArray> roleNames() const override;

    const Row& row(int at) const { return rows_[std::size_t(at)]; }
    int size() const { return int(rows_.size()); }

    // Shows `turns`, each answer matched to its turn's newest wire entry in `wire`.
    void setRows(const std::vector<ConversationTurn>& turns, const WireIndex& wire);

private:
    std::vector<Row> rows_;
};

}  // namespace velkor::ui::ops
