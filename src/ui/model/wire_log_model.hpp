// The wire log as an item model: one row per dispatch, the newest first, at most `capacity` rows
// (the oldest go first). A new dispatch is one insert at the top (and, once the ring is full, one
// remove at the bottom); opening or closing a row's details is that row's dataChanged. Only a
// whole new list (the snapshot) resets it. Lives on the model's thread.
#pragma once

#include "ui/model/records.hpp"

#include <QAbstractListModel>

#include <deque>

namespace velkor::ui {

using WireList = std::deque<WireEntryPayload>;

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

private:
    std::size_t capacity_;
    WireList rows_;
    std::deque<bool> expanded_;
};

}  // namespace velkor::ui

Q_DECLARE_METATYPE(velkor::ui::WireEntryPayload)
