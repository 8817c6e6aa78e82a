/*
 * Builds a fixed-size sheet: a header row above a stack of two pages, a busy bar and a read-only
 * text box. The first show asks the core for the document, and the reply fills the text box and
 * turns the stack to it. A missing text takes the same path with a fixed message, so the busy bar
 * goes away on either outcome.
 */
#include "ui/panes/admin/spec_modal.hpp"

#include "ui/kit/on_screen.hpp"

#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/admin/admin_style.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velkor::ui::admin {

namespace {

// The header row with its hairline along the bottom edge.
class SpecHeader : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(0, height() - 1, width(), 1, ForgeTheme::lineSoft());
    }
};
}  // namespace

SpecModal::SpecModal(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    // 720 x 640, or as much of it as the screen it opens on holds with its frame.
    setFixedSize(kit::sizeOnScreen(QSize(720, 640), parent));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new SpecHeader(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(QStringLiteral("PROTOCOL.md"), header);
    title->setFont(ForgeTheme::tracked(ForgeTheme::serif(14), 2.24));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::amber())));
    close_ = new RackButton(QStringLiteral("CLOSE"), RackButtonStyle::Style::standard, true, false, header);
    row->addWidget(title);
    row->addWidget(new RackChip(QStringLiteral("v1.1"), Tone::cyan, nullptr, header));
    row->addStretch(1);
    row->addWidget(close_);
    column->addWidget(header);

    // The order of the two addWidget calls sets the page numbers: the busy page is 0 and shows
    // first, the text is 1, the index showEvent switches to.
    stack_ = new QStackedWidget(this);
    auto* loading = new QWidget;
    auto* center = new QVBoxLayout(loading);
    auto* spinner = new QProgressBar(loading);
    // Equal ends put a QProgressBar in its busy state, as the fetch has no measurable progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(160, 4);
    spinner->setStyleSheet(QStringLiteral("QProgressBar { background: transparent; border: none; } QProgressBar::chunk { background: %1; }")
                               .arg(css(ForgeTheme::amber())));
    center->addWidget(spinner, 0, Qt::AlignCenter);
    stack_->addWidget(loading);
    body_ = new QPlainTextEdit;
    body_->setReadOnly(true);
    // setReadOnly sets the interaction flags itself, so keyboard selection is added after it.
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body_->setFont(ForgeTheme::mono(11));
    body_->setFrameShape(QFrame::NoFrame);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    body_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: %1; background: %2; padding: 14px; }")
                             .arg(css(ForgeTheme::txPri()), css(ForgeTheme::bgPage())));
    styleScrollBar(body_);
    stack_->addWidget(body_);
    column->addWidget(stack_, 1);

    connect(close_, &QPushButton::clicked, this, [this] {
        // isWindow() still runs on the sheet after this signal, so a directly connected slot must
        // not delete it. An embedded sheet only signals, and its host takes it away.
        emit closeRequested();
        if (isWindow()) close();
    });
}

void SpecModal::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous shows come from the window system. The flag is set before the request, so hiding
    // and showing during the fetch starts no second one; a failed fetch is not retried by this
    // instance either.
    if (e->spontaneous() || fetched_) return;
    fetched_ = true;
    // The reply may come after the sheet is gone; the guarded pointer is then null and the reply
    // is dropped.
    QPointer<SpecModal> self(this);
    core_->fetchSpec([self](const OptionalText& text) {
        if (!self) return;
        // Only an absent text becomes the message; an empty one is shown empty.
        self->content_ = text ? *text : QString::fromUtf8(kUnavailable);
        self->body_->setPlainText(self->content_);
        self->isLoading_ = false;
        self->stack_->setCurrentIndex(1);
    });
}

void SpecModal::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::bgPage());
}

}  // namespace velkor::ui::admin
