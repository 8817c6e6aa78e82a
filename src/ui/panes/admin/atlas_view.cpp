/*
 * Shows the Atlas document as a board of sections and cards or as raw JSON, and stores edits from
 * either. The store's text enters through `load`, which fills the working copy `doc_`, and
 * `rebuild` makes the board's widgets anew from it. A keystroke on the board writes into `doc_`
 * and restarts a timer that ends by sending the whole document; structural changes also rebuild.
 * The raw face keeps its own text, dirty mark and save. Widgets look their section or card up in
 * `doc_` at each call, so no reference outlives a change of the vectors.
 */
#include "ui/panes/admin/atlas_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/theme.hpp"
#include "ui/panes/admin/admin_style.hpp"

#include <nlohmann/json.hpp>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velkor::ui::admin {

namespace {

using Style = RackButtonStyle::Style;
using W = ForgeTheme::Weight;

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

QLabel* text(const QString& t, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* l = new QLabel(t, parent);
    // A label guesses its format by default; fixed to plain text, document text that contains
    // markup is shown as typed.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colour)));
    return l;
}

QLineEdit* plainField(const QString& placeholder, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* f = new QLineEdit(parent);
    kit::setPlaceholderColor(f);
    f->setPlaceholderText(placeholder);
    f->setFont(font);
    f->setFrame(false);
    f->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: transparent; border: none; }").arg(css(colour)));
    return f;
}

QLineEdit* boxedField(const QString& placeholder, QWidget* parent) {
    auto* f = new QLineEdit(parent);
    kit::setPlaceholderColor(f);
    f->setPlaceholderText(placeholder);
    f->setFont(ForgeTheme::mono(10.5));
    f->setFrame(false);
    f->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 2px; padding: 4px; }")
                         .arg(css(ForgeTheme::txPri()), css(ForgeTheme::bgInset()), css(ForgeTheme::line())));
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
AtlasCardView::AtlasCardView(std::function<AtlasCard&()> card, bool isEditing, bool hintsEnabled,
                             std::function<void()> onEdit, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent), card_(std::move(card)), isEditing_(isEditing) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(5);
    // This reference serves the constructor only. The handlers below call `card_()` again, because
    // adding or removing cards can move them in memory.
    const AtlasCard& c = card_();
    // The read face is filled once and has no handlers, so a changed card shows only when the
    // board is built again.
    if (!isEditing_) {
        auto* top = new QHBoxLayout;
        top->setSpacing(7);
        led_ = new RackLED(rackTone(c), false, this);
        top->addWidget(led_);
        auto* name = text(qs(c.name), ForgeTheme::mono(12.5, W::semibold), ForgeTheme::txBright(), this);
        top->addWidget(name);
        // An optional text may be present but empty; both cases leave the widget out, here and for
        // the other optional texts of this face.
        if (c.status && !c.status->empty()) {
            statusChip_ = new RackChip(qs(*c.status), rackTone(c), nullptr, this);
            top->addWidget(statusChip_);
        }
        top->addStretch(1);
        if (c.live) {
            liveChip_ = new RackChip(qs(c.live->chipLabel()), chipTone(*c.live), nullptr, this);
            liveChip_->setToolTip(QStringLiteral("Checked ") + qs(c.live->checkedAt.value_or("unknown")));
            top->addWidget(liveChip_);
        }
        column->addLayout(top);
        if (c.purpose && !c.purpose->empty()) {
            purpose_ = text(qs(*c.purpose), ForgeTheme::mono(11), ForgeTheme::txBody(), this);
            purpose_->setWordWrap(true);
            column->addWidget(purpose_);
        }
        auto* bottom = new QHBoxLayout;
        bottom->setSpacing(8);
        if (c.loc && !c.loc->empty()) {
            auto* loc = text(qs(*c.loc), ForgeTheme::mono(9.5), ForgeTheme::txFaint(), this);
            // Measured with the label's own font, so it must follow `text`, which sets that font.
            // Cutting the middle at 220 pixels keeps both ends of the location readable, and the
            // tooltip holds it in full.
            loc->setText(loc->fontMetrics().elidedText(qs(*c.loc), Qt::ElideMiddle, 220));
            loc->setToolTip(qs(*c.loc));
            bottom->addWidget(loc);
        }
        bottom->addStretch(1);
        if (c.updated && !c.updated->empty())
            bottom->addWidget(text(qs(*c.updated), ForgeTheme::mono(9.5), ForgeTheme::txFaint(), this));
        column->addLayout(bottom);
        return;
    }

    // Edit face: every keystroke lands in the card, then onEdit.
    auto optionalField = [this, onEdit](const QString& label, OptText AtlasCard::*member) {
        auto* f = boxedField(label, this);
        // The member pointer picks which optional text of the card this field edits, so one lambda
        // serves five fields. An absent value shows as an empty field.
        f->setText(qs(((card_)().*member).value_or("")));
        // `textEdited` fires for the user's typing and not for `setText`, so filling the field
        // does not schedule a save. The other fields of the board rely on this too.
        connect(f, &QLineEdit::textEdited, this, [this, member, onEdit](const QString& t) {
            // Clearing the field stores an absent value, not an empty text.
            setOptional(card_().*member, ss(t));
            onEdit();
        });
        return f;
    };
    auto* first = new QHBoxLayout;
    auto* name = boxedField(QStringLiteral("NAME"), this);
    name->setText(qs(c.name));
    connect(name, &QLineEdit::textEdited, this, [this, onEdit](const QString& t) {
        // The name is a plain string, so clearing the field stores an empty name.
        card_().name = ss(t);
        onEdit();
    });
    delete_ = new RackButton(QStringLiteral("✕"), Style::danger, true, false, this);
    connect(delete_, &QPushButton::clicked, this, [onDelete] { onDelete(); });
    first->addWidget(name, 1);
    first->addWidget(delete_);
    column->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(5);
    second->addWidget(optionalField(QStringLiteral("LOC"), &AtlasCard::loc));
    second->addWidget(optionalField(QStringLiteral("TONE"), &AtlasCard::tone));
    second->addWidget(optionalField(QStringLiteral("STATUS"), &AtlasCard::status));
    column->addLayout(second);
    column->addWidget(optionalField(QStringLiteral("PURPOSE"), &AtlasCard::purpose));
    auto* fourth = new QHBoxLayout;
    fourth->setSpacing(5);
    fourth->addWidget(optionalField(QStringLiteral("RELATION"), &AtlasCard::relation));
    fourth->addWidget(optionalField(QStringLiteral("UPDATED"), &AtlasCard::updated));
    column->addLayout(fourth);
    auto* fifth = new QHBoxLayout;
    fifth->setSpacing(5);
    fifth->addWidget(new RackLabel(QStringLiteral("BIND"), this));
    fifth->addWidget(new HintButton(QStringLiteral("bind"), hintsEnabled, this));
    for (auto [label, which] : {std::pair{QStringLiteral("connectorId"), BindField::connectorId},
                                std::pair{QStringLiteral("owner/repo"), BindField::repo}}) {
        auto* f = boxedField(label, this);
        const auto& b = c.bind;
        // Both fields stay blank when the card has no binding; typing into either one creates it
        // through `applyBindEdit`.
        f->setText(b ? qs(which == BindField::connectorId ? b->connectorId : b->repo) : QString());
        connect(f, &QLineEdit::textEdited, this, [this, which, onEdit](const QString& t) {
            applyBindEdit(card_(), which, ss(t));
            onEdit();
        });
        fifth->addWidget(f);
    }
    column->addLayout(fifth);
}

// The placeholder doubles as the field's key, so the labels within one card must stay distinct:
// the first match wins. Null when no field carries it.
QLineEdit* AtlasCardView::field(const QString& placeholder) const {
    for (auto* f : findChildren<QLineEdit*>()) {
        if (f->placeholderText() == placeholder) return f;
    }
    return nullptr;
}

void AtlasCardView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(isEditing_ ? ForgeTheme::amberL45() : ForgeTheme::lineSoft(), 1);
    // Dash lengths count in pen widths, here 4 pixels on and 3 off. Qt's default square cap would
    // add half a pixel at each end, making that 5 on and 2 off.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    if (isEditing_) pen.setDashPattern({4.0, 3.0});
    p.setPen(pen);
    p.setBrush(ForgeTheme::bgPanel());
    // The half-pixel inset keeps the 1-pixel line whole inside the widget: at a width of 100 the
    // path runs from 0.5 to 99.5 and its stroke covers 0 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
}

// ---------------------------------------------------------------------------------------------
SectionBlock::SectionBlock(std::function<AtlasSection&()> section, bool isEditing, bool hintsEnabled, int columns,
                           Callbacks cb, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    // Used during construction only; the handlers call `section()` for the current one.
    const AtlasSection& s = section();
    auto* headerBox = new QWidget(this);
    headerBox->setStyleSheet(QStringLiteral("border-bottom: 1px solid %1;").arg(css(ForgeTheme::lineSoft())));
    auto* header = new QHBoxLayout(headerBox);
    header->setContentsMargins(0, 0, 0, 4);
    header->setSpacing(8);
    const QFont nameFont = ForgeTheme::tracked(ForgeTheme::cond(13), 1.82);
    if (isEditing) {
        nameField_ = plainField(QStringLiteral("SECTION NAME"), nameFont, ForgeTheme::txBright(), headerBox);
        QFont upper = nameFont;
        // The capitals are a matter of the font: the field shows upper case while the text it
        // stores keeps the case that was typed.
        upper.setCapitalization(QFont::AllUppercase);
        nameField_->setFont(upper);
        nameField_->setText(qs(s.name));
        connect(nameField_, &QLineEdit::textEdited, this, [section, cb](const QString& t) {
            section().name = ss(t);
            cb.onEdit();
        });
        header->addWidget(nameField_, 1);
        auto* group = new QWidget(headerBox);
        auto* g = new QHBoxLayout(group);
        g->setContentsMargins(0, 0, 0, 0);
        g->setSpacing(4);
        up_ = new RackButton(QStringLiteral("▲"), Style::ghost, true, false, group);
        down_ = new RackButton(QStringLiteral("▼"), Style::ghost, true, false, group);
        delete_ = new RackButton(QStringLiteral("DELETE"), Style::danger, true, false, group);
        g->addWidget(up_);
        g->addWidget(down_);
        g->addWidget(delete_);
        // The arguments are offsets in the section order: -1 moves the section up by one, 1 moves
        // it down.
        connect(up_, &QPushButton::clicked, this, [cb] { cb.onMoveSection(-1); });
        connect(down_, &QPushButton::clicked, this, [cb] { cb.onMoveSection(1); });
        connect(delete_, &QPushButton::clicked, this, [cb] { cb.onDeleteSection(); });
        header->addWidget(group);
    } else {
        header->addWidget(text(qs(s.name).toUpper(), nameFont, ForgeTheme::txBright(), headerBox));
        if (s.note && !s.note->empty()) header->addWidget(text(qs(*s.note), ForgeTheme::mono(10), ForgeTheme::txFaint(), headerBox));
        header->addStretch(1);
        // Taken once at construction. It cannot go stale through this block, whose add and delete
        // actions exist only in the edit face.
        count_ = text(QString::number(s.cards.size()), ForgeTheme::mono(9), ForgeTheme::txGhost(), headerBox);
        header->addWidget(count_);
    }
    for (auto* l : headerBox->findChildren<QWidget*>()) l->setStyleSheet(l->styleSheet() + QStringLiteral("border: none;"));
    column->addWidget(headerBox);

    if (isEditing) {
        noteField_ = plainField(QStringLiteral("SECTION NOTE (optional)"), ForgeTheme::mono(10), ForgeTheme::txFaint(), this);
        noteField_->setText(qs(s.note.value_or("")));
        connect(noteField_, &QLineEdit::textEdited, this, [section, cb](const QString& t) {
            setOptional(section().note, ss(t));
            cb.onEdit();
        });
        column->addWidget(noteField_);
    }

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    for (std::size_t i = 0; i < s.cards.size(); ++i) {
        // Copied by value, since the delete handler runs long after this loop. It finds the card
        // by id, while the card's own view finds it by position `i`; that position is good for
        // this build of the board, and a structural change asks for a new one.
        const std::string cardId = s.cards[i].id;
        auto* card = new AtlasCardView(
            [section, i]() -> AtlasCard& { return section().cards[i]; }, isEditing, hintsEnabled, cb.onEdit,
            [section, cb, cardId] {
                auto& cards = section().cards;
                // Erases in `doc_` first, then schedules the save, then asks for the rebuild. The
                // rebuild is queued by the owner, so this view still exists while its button's
                // click is being handled.
                std::erase_if(cards, [&](const AtlasCard& c) { return c.id == cardId; });
                cb.onEdit();
                cb.onStructure();
            },
            this);
        // Fills row by row: with 3 columns the card at index 4 goes to row 1, column 1. `columns`
        // must be at least 1, or this divides by zero; `AtlasView::columns` guarantees it.
        grid->addWidget(card, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        cards_.push_back(card);
    }
    // Columns without a card get the same stretch, so a lone card keeps the width of one column
    // instead of filling the row.
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    column->addLayout(grid);

    if (isEditing) {
        addCard_ = new RackButton(QStringLiteral("+ ADD CARD"), Style::standard, true, false, this);
        connect(addCard_, &QPushButton::clicked, this, [section, cb] {
            AtlasCard card;
            card.id = newAtlasId();
            card.name = "NEW CARD";
            // `rackTone` has no such name in its table, so the card falls through to the idle tone
            // until another one is typed.
            card.tone = "idle";
            // May reallocate the vector and move every card in it, which is why views hold a
            // function to their card and not a reference.
            section().cards.push_back(std::move(card));
            cb.onEdit();
            cb.onStructure();
        });
        // Only the read face says that a section is empty; the edit face has its add button in
        // this place.
        column->addWidget(addCard_, 0, Qt::AlignLeft);
    } else if (s.cards.empty()) {
        empty_ = text(QStringLiteral("NO CARDS IN THIS SECTION"), ForgeTheme::mono(10), ForgeTheme::txGhost(), this);
        empty_->setContentsMargins(0, 8, 0, 8);
        column->addWidget(empty_);
    }
}

// ---------------------------------------------------------------------------------------------
AtlasView::AtlasView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QWidget(this);
    auto* tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(6);
    editChip_ = new RackChip(QStringLiteral("EDIT MODE"), Tone::amber, nullptr, toolbar);
    liveStatus_ = text({}, ForgeTheme::mono(9), ForgeTheme::txFaint(), toolbar);
    liveButton_ = new RackButton(QStringLiteral("↻ LIVE"), Style::cyan, true, false, toolbar);
    rawButton_ = new RackButton(QStringLiteral("RAW"), Style::standard, true, false, toolbar);
    tools->addWidget(editChip_);
    tools->addWidget(liveStatus_);
    tools->addWidget(liveButton_);
    tools->addWidget(rawButton_);
    header_ = new PanelHeader(QStringLiteral("01"), QStringLiteral("Atlas"), QStringLiteral("atlas"), core_->hintsEnabled(),
                              toolbar, this);
    column->addWidget(header_);

    // The order of insertion matters: the board is page 0 and the raw editor page 1, the numbers
    // `refreshChrome` switches between.
    faces_ = new QStackedWidget(this);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    styleScrollBar(scroll);
    boardContent_ = new QWidget;
    boardContent_->setStyleSheet(QStringLiteral("background: transparent;"));
    boardLayout_ = new QVBoxLayout(boardContent_);
    boardLayout_->setContentsMargins(18, 18, 18, 18);
    boardLayout_->setSpacing(20);
    scroll->setWidget(boardContent_);
    scroll->viewport()->setAutoFillBackground(false);
    faces_->addWidget(scroll);

    auto* raw = new QWidget;
    auto* rawColumn = new QVBoxLayout(raw);
    rawColumn->setContentsMargins(14, 14, 14, 14);
    rawColumn->setSpacing(10);
    auto* rawTools = new QHBoxLayout;
    unsavedChip_ = new RackChip(QStringLiteral("UNSAVED"), Tone::red, nullptr, raw);
    rawSave_ = new RackButton(QStringLiteral("SAVE"), Style::primary, false, false, raw);
    rawTools->addWidget(unsavedChip_);
    rawTools->addStretch(1);
    rawTools->addWidget(rawSave_);
    rawColumn->addLayout(rawTools);
    rawEditor_ = new QPlainTextEdit(raw);
    rawEditor_->setFont(ForgeTheme::mono(11));
    rawEditor_->setFrameShape(QFrame::NoFrame);
    rawEditor_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: %1; background: %2; }")
                                  .arg(css(ForgeTheme::txPri()), css(ForgeTheme::bgInset())));
    styleScrollBar(rawEditor_);
    rawColumn->addWidget(rawEditor_, 1);
    rawStatus_ = text({}, ForgeTheme::mono(10), ForgeTheme::amber(), raw);
    rawColumn->addWidget(rawStatus_);
    faces_->addWidget(raw);
    column->addWidget(faces_, 1);

    debounce_ = new QTimer(this);  // dies with the view: a pending autosave goes with it
    // With a single shot that each edit restarts, a burst of typing leads to one save,
    // `kAutosaveMs` after the last keystroke.
    debounce_->setSingleShot(true);
    debounce_->setInterval(kAutosaveMs);
    connect(debounce_, &QTimer::timeout, this, [this] { saveDocument(); });

    connect(liveButton_, &QPushButton::clicked, this, [this] { pollLive(); });
    connect(rawButton_, &QPushButton::clicked, this, [this] {
        // Only switches the face. The raw text comes from the store in `load`, so board edits
        // still waiting for their autosave are not in it yet.
        showRaw_ = !showRaw_;
        refreshChrome();
    });
    connect(rawSave_, &QPushButton::clicked, this, [this] { saveRaw(); });
    connect(rawEditor_, &QPlainTextEdit::textChanged, this, [this] {
        // Only typing in the visible raw face marks it dirty; `load` raises `settingRaw_` while it
        // fills the editor, which fires this same signal.
        if (settingRaw_ || !showRaw_) return;
        rawIsDirty_ = true;
        refreshChrome();
    });
    const AtlasStore* atlas = &core_->atlasStore();
    connect(atlas, &AtlasStore::atlasJsonChanged, this, [this] {
        // Before the first show there is nothing to refresh: `showEvent` then loads whatever the
        // store holds.
        if (loaded_) load(false);
    });
    connect(atlas, &AtlasStore::atlasEditModeChanged, this, [this] {
        // The two modes use different widgets, so the board is built again. `doc_` is left alone,
        // and edits waiting for their autosave survive the switch.
        rebuild();
        refreshChrome();
    });
    connect(&core_->sessionStore(), &SessionStore::hintsEnabledChanged, this, [this] {
        header_->setHintsEnabled(core_->hintsEnabled());
        // Sections and cards take the hint setting at construction only, so they are made anew,
        // while the header is told directly.
        rebuild();
    });
    // Builds from `doc_` as it was constructed; the store's document is first read when the view
    // is shown.
    rebuild();
    refreshChrome();
}

bool AtlasView::autosavePending() const { return debounce_->isActive(); }

void AtlasView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous show events come from the window system, for example when a minimised window
    // returns; they need no reload.
    if (e->spontaneous()) return;
    // `true` makes `load` redraw even when the document equals the working copy, though edits
    // waiting for their autosave still win.
    load(true);
    loaded_ = true;
}

void AtlasView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ForgeTheme::bgPage());
}

void AtlasView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Most resize steps leave the number of columns as it was. Rebuilding on those too would
    // replace every field and take the keyboard focus with it.
    if (columns() != builtColumns_) rebuild();
}

// The 36 are the board's two side margins of 18, and each card takes 330 plus a gap of 8. The last
// card needs no gap, hence the extra 8: a width of 704 gives 676 / 338 = 2 columns, 703 gives 1.
// The floor of 1 covers narrow or not yet sized views.
int AtlasView::columns() const { return std::max(1, (width() - 36 + 8) / (330 + 8)); }

void AtlasView::load(bool initial) {
    // The store read the document once, when its text came.
    const QString& text = core_->atlasStore().atlasJson();
    const std::optional<AtlasDoc>& decoded = core_->atlasStore().document();
    // Unsaved raw edits are never thrown away, not even when the pane is shown again.
    if (!rawIsDirty_) {
        // `setPlainText` emits `textChanged` before it returns, so the flag has to be up around
        // the call; otherwise the loaded text would count as a user's edit.
        settingRaw_ = true;
        rawEditor_->setPlainText(prettyJson(text));
        settingRaw_ = false;
    }
    if (!decoded) {
        // Never stand in an empty board for a document we cannot read: nothing is editable and
        // nothing is autosaved until a readable document arrives (the raw face can store one).
        unreadable_ = true;
        debounce_->stop();
        // Left set, this mark would make the next readable document look like an echo to be
        // ignored, and the board would stay empty.
        unsent_ = false;
        doc_ = {};
    } else {
        unreadable_ = false;
        if (unsent_) {
            // Local edits are waiting for their autosave; the echo of an earlier save must not
            // take them back. The pending save stores them and its own echo follows.
            refreshChrome();
            return;
        } else if (initial || !(*decoded == doc_)) {
            doc_ = *decoded;
        } else {
            refreshChrome();
            return;  // our own save came back: nothing to redraw, focus stays where it is
        }
    }
    rebuild();
    refreshChrome();
}

void AtlasView::scheduleAutosave() {
    // Guards the stored document: with an unreadable one `doc_` is empty, and saving it would
    // overwrite the original.
    if (unreadable_) return;
    // Stays set until `saveDocument` runs, and tells `load` meanwhile not to replace `doc_`.
    unsent_ = true;
    debounce_->start();
}

void AtlasView::saveDocument() {
    if (unreadable_) return;
    const std::string text = doc_.encodeToJson();
    // Cleared before the call, so that the echo of this save is compared with `doc_` and found
    // equal. An edit made before the echo arrives sets the mark again, and `load` then leaves
    // `doc_` alone.
    unsent_ = false;
    core_->sendRpc(QStringLiteral("velkor.atlas.update"), qs(text));
}

void AtlasView::addSection() {
    if (unreadable_) return;
    AtlasSection s;
    s.id = newAtlasId();
    s.name = "NEW SECTION";
    doc_.sections.push_back(std::move(s));
    // Rebuilds at once, which is allowed because the button's handler reaches this method through
    // a zero timer and not from inside the click.
    rebuild();
    scheduleAutosave();
}

void AtlasView::deleteSection(const std::string& id) {
    if (unreadable_) return;
    // Removes every section with this id. An unknown id removes nothing, yet the board is still
    // rebuilt and a save scheduled.
    std::erase_if(doc_.sections, [&](const AtlasSection& s) { return s.id == id; });
    rebuild();
    scheduleAutosave();
}

void AtlasView::moveSection(const std::string& id, int by) {
    if (unreadable_) return;
    auto it = std::find_if(doc_.sections.begin(), doc_.sections.end(), [&](const AtlasSection& s) { return s.id == id; });
    if (it == doc_.sections.end()) return;
    const long from = it - doc_.sections.begin();
    const long to = from + by;
    // Moves past either end are ignored: of three sections, the first with -1 would go to -1 and
    // the last with 1 would go to 3.
    if (to < 0 || to >= static_cast<long>(doc_.sections.size())) return;
    // For the offsets -1 and 1 a swap is the same as a move; a larger offset would exchange the
    // two sections and leave those between them in place.
    std::swap(doc_.sections[from], doc_.sections[to]);
    rebuild();
    scheduleAutosave();
}

void AtlasView::pollLive() {
    // One poll at a time: the flag falls only when the reply comes, and the button is disabled
    // until then.
    if (isPollingLive_) return;
    isPollingLive_ = true;
    liveStatusMessage_.clear();
    refreshChrome();
    // The reply can come after the view is gone; the guarded pointer is null by then, where a
    // captured `this` would dangle.
    QPointer<AtlasView> self(this);
    core_->sendRpc(QStringLiteral("velkor.atlas.pollLive"), QStringLiteral("{}"), [self](const QString& reply) {
        if (!self) return;
        self->isPollingLive_ = false;
        // Only the summary line is taken from the reply. The cards change when the store announces
        // a new document.
        self->liveStatusMessage_ = livePollSummary(reply);
        self->refreshChrome();
    });
}

void AtlasView::saveRaw() {
    // Takes no notice of `unreadable_`, unlike the board's save: this face is the way to replace a
    // document the board cannot read.
    const QByteArray bytes = rawEditor_->toPlainText().toUtf8();
    auto v = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (v.is_discarded() || !(v.is_object() || v.is_array())) {
        rawStatusMessage_ = QStringLiteral("INVALID JSON — NOT SAVED");
        refreshChrome();
        return;
    }
    // The board is one object; any other document would replace it with one no board can show
    // (and the daemon refuses it).
    if (!v.is_object()) {
        rawStatusMessage_ = QStringLiteral("NOT A JSON OBJECT — NOT SAVED");
        refreshChrome();
        return;
    }
    // Sent compact, while the editor keeps the text as the user laid it out. Bytes that are not
    // valid UTF-8 would be replaced, where the default handler throws.
    const QString compact = qs(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    QPointer<AtlasView> self(this);
    core_->sendRpc(QStringLiteral("velkor.atlas.update"), compact, [self](const QString& reply) {
        if (!self) return;
        // Only a stored document clears the dirty mark; a refused or failed save keeps the text.
        const QByteArray r = reply.toUtf8();
        auto j = nlohmann::json::parse(r.begin(), r.end(), nullptr, false);
        // Needs a "result" and no "error": an empty reply, text that does not parse or an object
        // with an "error" all count as a failed save.
        const bool stored = !j.is_discarded() && j.is_object() && j.contains("result") && !j.contains("error");
        if (stored) {
            // From here on `load` may again replace the editor's text with the store's document.
            self->rawIsDirty_ = false;
            self->rawStatusMessage_ = QStringLiteral("ATLAS SAVED");
        } else {
            self->rawStatusMessage_ = QStringLiteral("SAVE FAILED — EDITS KEPT");
        }
        self->refreshChrome();
    });
}

// Derives the toolbar's and the raw face's state from the members alone and changes none of them,
// so it can be called at any time. Code that changes one of those members calls it afterwards, or
// the old state stays on screen.
void AtlasView::refreshChrome() {
    const bool edit = core_->atlasEditMode();
    editChip_->setVisible(edit);
    liveStatus_->setText(liveStatusMessage_);
    liveStatus_->setVisible(!liveStatusMessage_.isEmpty());
    liveButton_->setText(isPollingLive_ ? QStringLiteral("POLLING…") : QStringLiteral("↻ LIVE"));
    liveButton_->setEnabled(!isPollingLive_);
    rawButton_->setOn(showRaw_);
    faces_->setCurrentIndex(showRaw_ ? 1 : 0);
    unsavedChip_->setVisible(rawIsDirty_);
    rawSave_->setEnabled(rawIsDirty_);
    rawStatus_->setText(rawStatusMessage_);
    rawStatus_->setVisible(!rawStatusMessage_.isEmpty());
}

void AtlasView::rebuild() {
    // Everything below the header is rebuilt from the working copy.
    while (boardLayout_->count() > 0) {
        // `takeAt` hands over the layout item but not its widget, which still belongs to
        // `boardContent_`; both need their own disposal. Stretches have no widget.
        QLayoutItem* item = boardLayout_->takeAt(0);
        if (auto* w = item->widget()) {
            // `deleteLater` waits for the event loop; hidden at once, the old widgets do not show
            // among the new ones in the meantime.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // These pointers lead to widgets about to be deleted. Clearing them all first means that those
    // this build does not create read as null.
    blocks_.clear();
    titleField_ = subtitleField_ = nullptr;
    titleLabel_ = emptyTitle_ = unreadableLabel_ = nullptr;
    addSection_ = nullptr;
    // Recorded before the early return below, so `resizeEvent` compares against this build even
    // when only the unreadable notice is shown.
    builtColumns_ = columns();

    if (unreadable_) {
        unreadableLabel_ = text(QString::fromUtf8(kUnreadable), ForgeTheme::mono(11, W::semibold), ForgeTheme::red(), boardContent_);
        unreadableLabel_->setWordWrap(true);
        boardLayout_->addWidget(unreadableLabel_);
        boardLayout_->addStretch(1);
        return;
    }
    const bool edit = core_->atlasEditMode();
    auto* head = new QWidget(boardContent_);
    auto* headColumn = new QVBoxLayout(head);
    headColumn->setContentsMargins(0, 0, 0, 0);
    headColumn->setSpacing(4);
    const QFont titleFont = ForgeTheme::tracked(ForgeTheme::serif(19), 3.8);
    const QFont subFont = ForgeTheme::tracked(ForgeTheme::mono(9.5, W::medium), 2.09);
    if (edit) {
        QFont t = titleFont;
        t.setCapitalization(QFont::AllUppercase);
        QFont s = subFont;
        s.setCapitalization(QFont::AllUppercase);
        titleField_ = plainField(QStringLiteral("DOC TITLE"), t, ForgeTheme::txBright(), head);
        titleField_->setText(qs(doc_.title.value_or("")));
        connect(titleField_, &QLineEdit::textEdited, this, [this](const QString& v) {
            // Clearing the field stores an empty title, not an absent one; the read face treats
            // both alike and leaves the title out.
            doc_.title = ss(v);
            scheduleAutosave();
        });
        subtitleField_ = plainField(QStringLiteral("SUBTITLE"), s, ForgeTheme::txFaint(), head);
        subtitleField_->setText(qs(doc_.subtitle.value_or("")));
        connect(subtitleField_, &QLineEdit::textEdited, this, [this](const QString& v) {
            doc_.subtitle = ss(v);
            scheduleAutosave();
        });
        headColumn->addWidget(titleField_);
        headColumn->addWidget(subtitleField_);
    } else {
        if (doc_.title && !doc_.title->empty()) {
            titleLabel_ = text(qs(*doc_.title).toUpper(), titleFont, ForgeTheme::txBright(), head);
            headColumn->addWidget(titleLabel_);
        }
        if (doc_.subtitle && !doc_.subtitle->empty())
            headColumn->addWidget(text(qs(*doc_.subtitle).toUpper(), subFont, ForgeTheme::txFaint(), head));
    }
    // Shown in both modes as a label; the edit face has no field for the intro.
    if (doc_.intro && !doc_.intro->empty()) {
        auto* intro = text(qs(*doc_.intro), ForgeTheme::mono(11), ForgeTheme::txBody(), head);
        intro->setWordWrap(true);
        intro->setMaximumWidth(720);
        intro->setContentsMargins(0, 4, 0, 0);
        headColumn->addWidget(intro);
    }
    boardLayout_->addWidget(head);

    for (std::size_t i = 0; i < doc_.sections.size(); ++i) {
        // The callbacks carry the id by value and act on the section wherever it then stands, even
        // if the order changed between the click and the queued call.
        const std::string id = doc_.sections[i].id;
        SectionBlock::Callbacks cb;
        cb.onEdit = [this] { scheduleAutosave(); };
        // A zero timer runs the rebuild after the click handler has returned, since the rebuild
        // disposes of the very button that was clicked. With `this` as its context, the call is
        // dropped when the view is destroyed first.
        cb.onStructure = [this] { QTimer::singleShot(0, this, [this] { rebuild(); }); };
        cb.onDeleteSection = [this, id] { QTimer::singleShot(0, this, [this, id] { deleteSection(id); }); };
        cb.onMoveSection = [this, id](int by) { QTimer::singleShot(0, this, [this, id, by] { moveSection(id, by); }); };
        // Resolved by position at each call, so replacing `doc_` as a whole leaves no dangling
        // reference. The position belongs to this build, so whatever adds, removes or reorders
        // sections must rebuild.
        auto* block = new SectionBlock([this, i]() -> AtlasSection& { return doc_.sections[i]; }, edit,
                                       core_->hintsEnabled(), builtColumns_, cb, boardContent_);
        boardLayout_->addWidget(block);
        blocks_.push_back(block);
    }
    if (edit) {
        addSection_ = new RackButton(QStringLiteral("+ ADD SECTION"), Style::standard, false, false, boardContent_);
        connect(addSection_, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, [this] { addSection(); }); });
        boardLayout_->addWidget(addSection_, 0, Qt::AlignLeft);
    }
    // Edit mode shows this notice below the add button, which is why its hint says "above"; the
    // read face gets the title line alone.
    if (doc_.sections.empty()) {
        auto* empty = new QWidget(boardContent_);
        auto* e = new QVBoxLayout(empty);
        e->setContentsMargins(0, 40, 0, 0);
        e->setSpacing(6);
        emptyTitle_ = text(QStringLiteral("NO SECTIONS YET"), ForgeTheme::tracked(ForgeTheme::mono(11, W::semibold), 2.2),
                           ForgeTheme::txFaint(), empty);
        e->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
        if (edit)
            e->addWidget(text(QStringLiteral("Add a section above to start mapping the codebase."), ForgeTheme::mono(10),
                              ForgeTheme::txGhost(), empty),
                         0, Qt::AlignHCenter);
        boardLayout_->addWidget(empty);
    }
    // Takes up the spare height, so a short board stays at the top instead of being spread over
    // the pane.
    boardLayout_->addStretch(1);
}

}  // namespace velkor::ui::admin
