// The widgets that stand for a list model's rows, kept in a box layout at their rows' places.

#pragma once

#include <QBoxLayout>
#include <QList>

namespace velkor::ui {

// One widget per row, in the rows' order at the start of a box layout: what the layout holds
// after them (a stretch, a button) stays after them. A widget leaves with its row and is
// deleted; a moved row's widget moves with it, so its state and its paint stay.
template <typename W>
class RowWidgets {
public:
    // The layout the widgets go in, and how each is aligned there. Called once, before any row.
    void attach(QBoxLayout* layout, Qt::Alignment alignment = {}) {
        layout_ = layout;
        alignment_ = alignment;
    }
    [[nodiscard]] QBoxLayout* layout() const { return layout_; }

    void insert(int row, W* widget) {
        widgets_.insert(row, widget);
        layout_->insertWidget(row, widget, 0, alignment_);
    }
    void remove(int first, int last) {
        for (int row = last; row >= first; --row) {
            W* widget = widgets_.takeAt(row);
            layout_->removeWidget(widget);
            delete widget;
        }
    }
    void move(int from, int to) {
        W* widget = widgets_.takeAt(from);
        widgets_.insert(to, widget);
        layout_->removeWidget(widget);
        layout_->insertWidget(to, widget, 0, alignment_);
    }
    void clear() { remove(0, size() - 1); }

    [[nodiscard]] const QList<W*>& widgets() const { return widgets_; }
    [[nodiscard]] int size() const { return int(widgets_.size()); }
    W* operator[](int row) const { return widgets_[row]; }
    [[nodiscard]] auto begin() const { return widgets_.cbegin(); }
    [[nodiscard]] auto end() const { return widgets_.cend(); }

private:
    QBoxLayout* layout_ = nullptr;
    Qt::Alignment alignment_;
    QList<W*> widgets_;
};

}  // namespace velkor::ui
