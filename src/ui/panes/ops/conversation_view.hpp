// The console's finished conversation rows, painted from the conversation model's roles: one
// widget for all rows, laid out for the width it has (each row's texts are laid out once per width
// and kept), drawing only the rows in view. A row is its header (OPR or AST, the time, the
// summary, META), its text, the reasoning box (open or closed by its REASONING line) and, once
// META is clicked, the META block. Rows follow the model's inserts, removes and dataChanged.
// A row's text can be selected with the mouse and copied (Ctrl+C, and the primary selection).
#pragma once

#include <QPointer>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace velkor::ui {
class ConversationModel;
}

namespace velkor::ui::ops {

// Where the parts of one row go, in the row's own coordinates (its frame at 0,0).
struct ConversationRowGeometry {
    QRect frame;
    QRect roleChip;
    QRect time;     // empty without a time stamp
    QRect summary;  // empty without a summary
    QRect metaButton;
    QRect content;
    QRect reasoning;        // the reasoning box; empty without reasoning
    QRect reasoningToggle;  // its REASONING line
    QRect reasoningBody;    // empty while closed
    QRect meta;             // the META block; empty while closed
    std::vector<QRect> metaLines;
};

class ConversationRowsView : public QWidget {
    Q_OBJECT
public:
    explicit ConversationRowsView(ConversationModel* model, QWidget* parent = nullptr);
    ~ConversationRowsView() override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The row's parts in this widget's coordinates, at its present width.
    ConversationRowGeometry rowGeometry(int row) const;
    // The top of the row in this widget.
    int rowTop(int row) const;
    // The row's text as laid out (each line its own directional island), and a META value as drawn.
    QString contentText(int row) const;
    const QTextLayout& contentLayout(int row) const;
    QString shownMetaValue(int row, int line) const;
    // The header's time and summary (empty when the row has none).
    QString timeText(int row) const;
    QString summaryText(int row) const;
    // Rows laid out for the present width (those whose height was needed).
    int laidOutRows() const;
    // Row layouts made since the view was made (each the text shaping of one row at one width): a
    // change of one row costs a layout or two, whatever the number of rows.
    int layoutsMade() const { return layoutsMade_; }
    // The selected part of a row's text as it is copied (without the direction marks the row adds
    // to show each line on its own); empty when nothing is selected.
    QString selectedText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Laid;
    // The row laid out at `width` (and kept so: it is drawn there).
    Laid& laid(int row, int width) const;
    // The row's height at `width`, which may be another than the one it is laid out at.
    int heightAt(int row, int width) const;
    void layOut(Laid& l, int row, int width) const;
    void rowsInserted(int first, int last);
    void rowsRemoved(int first, int last);
    void rowsMoved(int first, int last, int destination);
    void rowsChanged(int first, int last);
    void rebuild();
    void changed();
    int rowAt(int y) const;
    void ensureTops(int width) const;
    // The text position under `at` (in this widget) within the row's text, clamped to its ends.
    int textPositionAt(int row, QPoint at) const;
    void clearSelection();

    QPointer<ConversationModel> model_;
    mutable std::vector<std::unique_ptr<Laid>> laid_;
    mutable std::vector<int> tops_;  // each row's top, and the total height at the end
    mutable int topsWidth_ = -1;
    // The selection: within one row's text, from anchor to cursor (text positions).
    struct Selection {
        int row = -1;
        int anchor = 0;
        int cursor = 0;
    };
    Selection selection_;
    bool selecting_ = false;  // the left button went down on a row's text and is still down
    mutable int layoutsMade_ = 0;
    // The newest row the last paint showed, as traced (VELKOR_UI_TRACE).
    std::string tracedRow_;
};

}  // namespace velkor::ui::ops
