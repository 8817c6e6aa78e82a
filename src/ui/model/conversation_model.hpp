// The rows the console's conversation shows, as an item model: the focused track's rows (with any
// older page read back before them), each with the wire entry its summary is matched to and its
// two disclosures (META closed, REASONING open at first). It is a keyed list (KeyedListModel): a
// new row is one insert, a newer value of a row its dataChanged, rows gone are removes, a row out
// of its place a move, and nothing resets it. It follows the wire log by turn: a turn's newest
// entry changing is the dataChanged of that turn's answer, never a pass over every row. Lives on
// the model's thread.
#pragma once

#include "ui/model/keyed_list_model.hpp"
#include "ui/model/records.hpp"

#include <QHash>
#include <QPointer>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace velkor::ui {

class WireLogModel;

struct ConversationRow {
    ConversationTurn turn;
    std::optional<WireEntryPayload> matched;
    // The row's identity: the turn id, with "#tool" for the row of a proposed command.
    std::string key;

    const std::string& id() const { return key; }
    bool operator==(const ConversationRow&) const = default;
};

class ConversationModel : public KeyedListModel<ConversationRow> {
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

    // The key of a turn's row.
    static std::string keyOf(const ConversationTurn& turn);

    // `wire` (optional) is the log whose entries the answers are matched to.
    explicit ConversationModel(const WireLogModel* wire = nullptr, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QHash<int, QByteArray> roleNames() const override;

    int size() const { return int(rows_.size()); }
    bool metaExpanded(int at) const;
    bool reasoningExpanded(int at) const;

    // Shows `turns`; a key seen twice keeps its first row's place with its last value (the rows are
    // shown by key, so a replayed copy replaces nothing).
    void setRows(const std::vector<ConversationTurn>& turns);
    // One row: it replaces the row of its key or joins at the end.
    void upsert(const ConversationTurn& turn);
    // One row that took the place of the row keyed `was` (a turn's streaming row that became its
    // proposal): it replaces that row where it stands; without one, as upsert.
    void replace(const std::optional<std::string>& was, const ConversationTurn& turn);
    // One row: it replaces the row of its key, or comes in just before the first row of the turn
    // `beforeTurnId` (at the end when none is shown).
    void place(const ConversationTurn& turn, const std::string& beforeTurnId);
    // Drops the first `count` rows.
    void dropFront(int count);

private:
    ConversationRow rowFor(const ConversationTurn& turn) const;
    void rematch(const std::string& turnId);
    void rematchAll();
    int indexOf(const std::string& key) const;

    QPointer<const WireLogModel> wire_;
    struct Disclosure {
        bool meta = false;
        bool reasoning = true;
    };
    // By row key; a row's flags go with the row.
    QHash<QString, Disclosure> disclosures_;
};

}  // namespace velkor::ui
