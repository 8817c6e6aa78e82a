// The console's wire log: a list view over the model's wire-log rows, one painted row per dispatch
// (no widget per row). A row is its header (method family, method, vendor, tokens, latency,
// status) and, once its header is clicked, the dispatch's details below it; the disclosure is the
// model's ExpandedRole.
#pragma once

#include "ui/model/records.hpp"
#include "ui/panes/ops/ops_logic.hpp"

#include <QListView>
#include <QStyledItemDelegate>

#include <vector>

class QLabel;

namespace velkor::ui::ops {

// Where the parts of one wire-log row go, in the row's own coordinates (its frame at 0,0).
struct WireRowGeometry {
    QRect frame;    // the row's outlined box
    QRect header;   // the clickable header line
    QRect familyChip;
    QRect method;
    QRect vendor;   // empty without a vendor
    QRect tokens;   // empty without token counts
    QRect latency;
    QRect statusChip;
    QRect details;  // empty while closed
    std::vector<QRect> detailLines;
    int height = 0;  // the frame's height and the gap to the next row
};
WireRowGeometry wireRowGeometry(const WireEntryPayload& entry, bool expanded, int width);
// The row's height alone (wireRowGeometry's `height`), which depends on no text's width: the list
// asks it of every row each time rows come or go.
int wireRowHeight(const WireEntryPayload& entry, bool expanded);
// A closed row's height, the same for every entry.
int closedWireRowHeight();

class WireLogDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

class WireLogView : public QListView {
    Q_OBJECT
public:
    explicit WireLogView(QAbstractItemModel* model, QWidget* parent = nullptr);
    // "NO WIRE ACTIVITY YET", shown while the log has no rows.
    QLabel* emptyState() const { return empty_; }
    // The header of the row at `row`, in viewport coordinates.
    QRect headerRect(int row) const;

private:
    void syncEmpty();
    QLabel* empty_;
};

}  // namespace velkor::ui::ops
