// The wire log as an item model: one row per dispatch, the newest first, at most `capacity` rows
// (the oldest go first). A new dispatch is one insert at the top (and, once the ring is full, one
// remove at the bottom); opening or closing a row's details is that row's dataChanged. Only a
// whole new list (the snapshot) resets it. Beside the rows it keeps each turn's newest entry (the
// one a conversation row's summary is matched to) and says when that changes. Lives on the
// model's thread.
#pragma once

#include "ui/model/records.hpp"

#include <QAbstractListModel>

#include <deque>
#include <string>
#include <unordered_map>

namespace velkor::ui {

using WireList = std::deque<WireEntryPayload>;

// The newest entry of each turn in the wire log, with the number of the turn's entries still in it:
// a new entry at the top replaces its turn's, and the oldest going from the bottom removes its
// turn only when it was the turn's last.
class WireIndex {
public:
    WireIndex() = default;
    explicit WireIndex(const WireList& newestFirst) { reset(newestFirst); }

    void reset(const WireList& newestFirst);
    void added(const WireEntryPayload& newest);
    // Whether the turn left the index (its last entry went).
    bool dropped(const WireEntryPayload& oldest);
    // The turn's newest entry; none when the log holds none of it.
    const WireEntryPayload* latest(const std::string& turnId) const;
    std::size_t size() const { return byTurn_.size(); }

private:
    struct Slot {
        WireEntryPayload newest;
        std::size_t count = 0;
    };
    std::unordered_map<std::string, Slot> byTurn_;
};

class WireLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        // The whole dispatch (a WireEntryPayload).
        EntryRole = Qt::UserRole + 1,
        MethodRole,
        VendorIdRole,
        StatusRole,
        LatencyMsRole,
        TurnIdRole,
        // Whether the row shows its details (writable).
        ExpandedRole,
    };

    explicit WireLogModel(std::size_t capacity, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QHash<int, QByteArray> roleNames() const override;

    const WireList& rows() const { return rows_; }
    const WireEntryPayload& row(int at) const { return rows_[std::size_t(at)]; }
    std::size_t capacity() const { return capacity_; }

    // Makes the list `next` (cut to the capacity); false (and no signal) when it already is.
    // Rows whose dispatch stays keep their disclosure.
    bool setRows(const WireList& next);
    // A new dispatch at the top; the oldest row goes when the ring is full.
    void prepend(const WireEntryPayload& entry);

    bool isExpanded(int at) const { return expanded_[std::size_t(at)]; }
    void setExpanded(int at, bool open);

    // Each turn's newest entry in the log.
    const WireIndex& turnIndex() const { return index_; }

signals:
    // The newest entry of the turn changed (a new one came, or its last one went); a reset of the
    // whole list changes every turn's and says so by modelReset alone.
    void turnEntryChanged(const std::string& turnId);

private:
    std::size_t capacity_;
    WireList rows_;
    std::deque<bool> expanded_;
    WireIndex index_;
};

}  // namespace velkor::ui

Q_DECLARE_METATYPE(velkor::ui::WireEntryPayload)
