#include "ui/shell/main_container.hpp"

#include <QGridLayout>
#include <QSpacerItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "ui/shell/command_bar.hpp"
#include "ui/kit/control_style.hpp"
#include "ui/kit/paint.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/status_bar.hpp"
#include "ui/kit/theme.hpp"
#include "ui/model/model.hpp"

namespace velkor::ui {

namespace FT = ForgeTheme;
using FT::Weight;

// ---- BridgeDownBanner ----

BridgeDownBanner::BridgeDownBanner(const QString& reason, QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 11);
    row->addWidget(new RackChip(QStringLiteral("BRIDGE DOWN"), Tone::red, nullptr, this));
    reason_ = new QLabel(reason, this);
    reason_->setTextFormat(Qt::PlainText);
    reason_->setWordWrap(true);
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    kit::styleLabel(reason_, FT::mono(11, Weight::medium), FT::txBright());
    row->addWidget(reason_, 1);
    reconnect_ = new RackButton(QStringLiteral("RECONNECT"), RackButton::Style::danger, false, false, this);
    connect(reconnect_, &QAbstractButton::clicked, this, &BridgeDownBanner::reconnectRequested);
    row->addWidget(reconnect_);
}

void BridgeDownBanner::setReason(const QString& reason) { reason_->setText(reason); }
QString BridgeDownBanner::reason() const { return reason_->text(); }

void BridgeDownBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgPage());
    p.fillRect(rect(), FT::redBg());
    kit::drawHairline(p, rect(), FT::redL33());
}

// ---- OperationFailedBanner ----

OperationFailedBanner::OperationFailedBanner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("operationFailed"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 7);
    row->addWidget(new RackChip(QStringLiteral("FAILED"), Tone::red, nullptr, this));
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    kit::styleLabel(text_, FT::mono(10, Weight::medium), FT::txBright());
    row->addWidget(text_, 1);
    dismiss_ = new RackButton(QStringLiteral("DISMISS"), RackButton::Style::ghost, true, false, this);
    connect(dismiss_, &QAbstractButton::clicked, this, &QWidget::hide);
    row->addWidget(dismiss_);
}

void OperationFailedBanner::showFailure(const QString& method, const QString& message) {
    text_->setText(method + QStringLiteral(" failed: ") + message);
    show();
}

QString OperationFailedBanner::text() const { return text_->text(); }

void OperationFailedBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgPage());
    p.fillRect(rect(), FT::redBg());
    kit::drawHairline(p, rect(), FT::redL33());
}

// ---- pane limits ----

PaneLimits paneLimits(ViewSlot slot) {
    switch (slot) {
        case ViewSlot::atlas: return {320, 650, 0, 1};
        case ViewSlot::console: return {380, 0, 0, 2};
        case ViewSlot::connectors: return {300, 320, 340, 0};
        case ViewSlot::terminal: return {340, 480, 0, 1};
        case ViewSlot::mixer: return {360, 0, 0, 1};
        case ViewSlot::arrange: return {380, 0, 0, 1};
        default: return {0, 0, 0, 0};
    }
}

std::vector<int> paneWidths(const std::vector<PaneLimits>& panes, int width) {
    std::vector<int> out;
    int left = width;
    for (const auto& p : panes) {
        out.push_back(p.minimum);
        left -= p.minimum;
    }
    auto room = [&](std::size_t i) {
        return panes[i].maximum > 0 ? std::max(0, panes[i].maximum - out[i]) : std::numeric_limits<int>::max();
    };
    // First the panes with a priority, in proportion to it, then those without, evenly; a pane
    // that reaches its maximum drops out and the rest share again.
    for (const bool weighted : {true, false}) {
        while (left > 0) {
            long total = 0;
            for (std::size_t i = 0; i < panes.size(); ++i)
                if (room(i) > 0 && (panes[i].priority > 0) == weighted) total += weighted ? panes[i].priority : 1;
            if (total == 0) break;
            int given = 0;
            for (std::size_t i = 0; i < panes.size() && given < left; ++i) {
                if (room(i) == 0 || (panes[i].priority > 0) != weighted) continue;
                const long weight = weighted ? panes[i].priority : 1;
                // At least one point each round, so that a remainder smaller than the weights goes too.
                const int share = std::max<long>(1, left * weight / total);
                const int add = std::min({share, room(i), left - given});
                out[i] += add;
                given += add;
            }
            left -= given;
        }
    }
    return out;
}

namespace {

constexpr std::array<ViewSlot, 6> kPaneSlots{ViewSlot::atlas,    ViewSlot::console, ViewSlot::connectors,
                                             ViewSlot::terminal, ViewSlot::mixer,   ViewSlot::arrange};

std::array<bool, 6> flags(const PaneSet& p) {
    return {p.atlas, p.console, p.connectors, p.terminal, p.mixer, p.arrange};
}

// Holds one pane at its width limits; its size hint is the pane's ideal width. A pane taller than
// the window leaves room for scrolls up and down inside its column, so nothing of it is out of
// reach on a short screen. The terminal is held as it is: it never needs the height, and a scroll
// area around its OpenGL surface would make every widget above it a window of its own.
class PaneHolder : public QWidget {
public:
    PaneHolder(ViewSlot slot, QWidget* pane, QWidget* parent) : QWidget(parent), limits_(paneLimits(slot)) {
        setObjectName(QStringLiteral("pane:") + slotTitle(slot));
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        if (slot == ViewSlot::terminal) {
            l->addWidget(pane);
        } else {
            auto* scroll = new QScrollArea(this);
            scroll->setObjectName(QStringLiteral("paneScroll"));
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            scroll->setWidget(pane);
            // The pane draws on what lies beneath it, as it would without the scroll area (which
            // fills its content's background).
            scroll->viewport()->setAutoFillBackground(false);
            pane->setAutoFillBackground(false);
            l->addWidget(scroll);
        }
        setMinimumWidth(limits_.minimum);
        if (limits_.maximum > 0) setMaximumWidth(limits_.maximum);
    }
    QSize sizeHint() const override {
        const int w = limits_.ideal > 0 ? limits_.ideal : limits_.minimum;
        return {w, QWidget::sizeHint().height()};
    }

private:
    PaneLimits limits_;
};

// Takes a widget out of the splitter at once and deletes it from the event loop.
void discard(QWidget* w) {
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
}

QWidget* makeAllHiddenPlaceholder(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("allModulesHidden"));
    auto* col = new QVBoxLayout(w);
    col->setSpacing(6);
    col->addStretch(1);
    auto* a = new QLabel(QStringLiteral("ALL MODULES HIDDEN"), w);
    kit::styleLabel(a, FT::tracked(FT::mono(11, Weight::semibold), 2.2), FT::txFaint());
    a->setAlignment(Qt::AlignCenter);
    auto* b = new QLabel(QStringLiteral("Toggle a module in the command bar above."), w);
    kit::styleLabel(b, FT::mono(10), FT::txGhost());
    b->setAlignment(Qt::AlignCenter);
    col->addWidget(a);
    col->addWidget(b);
    col->addStretch(1);
    return w;
}

}  // namespace

// ---- MainContainerView ----

DotGridSplitter::DotGridSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DotGridSplitter::resizeEvent(QResizeEvent* event) {
    QSplitter::resizeEvent(event);
    if (onResized) onResized();
}

void DotGridSplitter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintDotGrid(p, *this, cache_);
}

MainContainerView::MainContainerView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    kit::setTextColor(this, FT::txSec());
    kit::applyControlStyle(this);
    // At least the floor size (the command bar folds what does not fit into its MORE menu): a
    // strut of that size shares the one grid cell with the content (an explicit minimum size
    // would override the layout's own minimum).
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    floor_ = new QSpacerItem(kFloorSize.width(), kFloorSize.height(), QSizePolicy::Fixed, QSizePolicy::Fixed);
    grid->addItem(floor_, 0, 0);
    auto* inner = new QWidget(this);
    grid->addWidget(inner, 0, 0);
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    commandBar_ = new CommandBar(core_, this);
    col->addWidget(commandBar_);
    connect(commandBar_, &CommandBar::paneSetRequested, this, &MainContainerView::setPaneSet);

    banner_ = new BridgeDownBanner(QString(), this);
    banner_->hide();
    col->addWidget(banner_);
    connect(banner_, &BridgeDownBanner::reconnectRequested, this, &MainContainerView::reconnectRequested);

    failure_ = new OperationFailedBanner(this);
    failure_->hide();
    col->addWidget(failure_);

    // The panes sit side by side in a splitter that scrolls sideways when they do not fit; the
    // splitter paints the dot grid wherever no pane covers it. Nothing here is see-through: a pane
    // that holds a window of its own (the terminal's OpenGL surface) turns each widget above it
    // into a window of its own too, and such a window shows nothing of what lies beneath it.
    paneArea_ = new QWidget(this);
    auto* area = new QVBoxLayout(paneArea_);
    area->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(paneArea_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    splitter_ = new DotGridSplitter();
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    splitter_->setStyleSheet(QStringLiteral("QSplitter::handle { background: %1; }").arg(FT::line().name()));
    splitter_->onResized = [this] { sharePaneWidths(); };
    connect(splitter_, &QSplitter::splitterMoved, this, [this] { dividersMoved_ = true; });
    scroll_->setWidget(splitter_);
    area->addWidget(scroll_);
    col->addWidget(paneArea_, 1);

    statusBar_ = new StatusBar(this);
    col->addWidget(statusBar_);

    rebuildPanes();
    commandBar_->setPaneSet(panes_);
    if (core_) bindToCore();
}

void MainContainerView::bindToCore() {
    VelkorCore* core = core_;
    CommandBar* bar = commandBar_;
    StatusBar* status = statusBar_;
    // command bar: model -> bar
    auto hints = [bar, core] { bar->setHintsEnabled(core->hintsEnabled()); };
    auto edit = [bar, core] { bar->setAtlasEditMode(core->atlasEditMode()); };
    auto bridge = [bar, core] { bar->setBridgeConnected(core->isBridgeConnected()); };
    const ConnectorStore* store = &core->connectorStore();
    auto connectors = [bar, store] { bar->setConnectors(store->connectors(), store->healthUpdates()); };
    connect(&core->sessionStore(), &SessionStore::hintsEnabledChanged, bar, hints);
    connect(&core->atlasStore(), &AtlasStore::atlasEditModeChanged, bar, edit);
    connect(&core->sessionStore(), &SessionStore::isBridgeConnectedChanged, bar, bridge);
    connect(store, &ConnectorStore::connectorsJsonChanged, bar, connectors);
    connect(store, &ConnectorStore::connectorHealthUpdatesChanged, bar, connectors);
    hints();
    edit();
    bridge();
    connectors();
    // command bar: operator -> model
    connect(bar, &CommandBar::hintsEnabledRequested, core, &VelkorCore::setHintsEnabled);
    connect(bar, &CommandBar::atlasEditModeRequested, core, &VelkorCore::setAtlasEditMode);
    connect(bar, &CommandBar::freezeRequested, core,
            [core] { core->sendRpc(QStringLiteral("velkor.autonomy.freeze"), QStringLiteral("{}")); });
    // banner
    auto down = [this, core] { setBridgeDownReason(core->bridgeDownReason()); };
    connect(&core->sessionStore(), &SessionStore::bridgeDownReasonChanged, this, down);
    down();
    connect(this, &MainContainerView::reconnectRequested, core, &VelkorCore::connectBridge);
    connect(core, &VelkorCore::operationFailed, failure_, &OperationFailedBanner::showFailure);
    // status bar
    auto seq = [status, core] { status->setLastEventSeq(core->lastEventSeq()); };
    auto autosave = [status, core] { status->setLastAutosaveAt(core->lastAutosaveAt()); };
    auto wire = [status, core] {
        const auto& log = core->wireLog();
        status->setNewestExchange(log.empty() ? std::nullopt : std::optional<WireEntryPayload>(log.front()));
    };
    connect(&core->sessionStore(), &SessionStore::lastEventSeqChanged, status, seq);
    connect(&core->sessionStore(), &SessionStore::lastAutosaveAtChanged, status, autosave);
    connect(&core->turnStreamStore(), &TurnStreamStore::wireLogChanged, status, wire);
    seq();
    autosave();
    wire();
}

void MainContainerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), FT::bgPage());
}

void MainContainerView::setBridgeDownReason(const std::optional<QString>& reason) {
    if (reason) banner_->setReason(*reason);
    banner_->setVisible(reason.has_value());
}

void MainContainerView::setFloorSize(const QSize& size) {
    const QSize floor = size.boundedTo(kFloorSize).expandedTo(QSize(0, 0));
    if (floor == floorSize()) return;
    floor_->changeSize(floor.width(), floor.height(), QSizePolicy::Fixed, QSizePolicy::Fixed);
    // At once, not on the next layout pass: a window shrunk right after this must not be held
    // at the old minimum.
    layout()->invalidate();
    layout()->activate();
    updateGeometry();
}

QSize MainContainerView::floorSize() const { return floor_->sizeHint(); }

void MainContainerView::applyWorkspace(Workspace w) { setPaneSet(Workspaces::preset(w)); }

void MainContainerView::setPaneSet(const PaneSet& panes) {
    panes_ = panes;
    rebuildPanes();
    commandBar_->setPaneSet(panes_);
}

// The panes share the row's width (until the operator drags a divider, which QSplitter then
// keeps as it resizes).
void MainContainerView::sharePaneWidths() {
    if (dividersMoved_) return;
    std::vector<PaneLimits> limits;
    for (ViewSlot slot : shownSlots()) limits.push_back(paneLimits(slot));
    if (limits.empty()) return;
    const int handles = splitter_->handleWidth() * static_cast<int>(limits.size() - 1);
    const std::vector<int> widths = paneWidths(limits, splitter_->width() - handles);
    const QList<int> sizes(widths.begin(), widths.end());
    if (splitter_->sizes() != sizes) splitter_->setSizes(sizes);
}

void MainContainerView::rebuildPanes() {
    const auto now = flags(panes_);
    for (std::size_t i = 0; i < kPaneSlots.size(); ++i) {
        if (!now[i] && panesShown_[i]) {
            // Hiding a pane discards it with its state (later, in case the pane itself asked).
            discard(panesShown_[i]);
            panesShown_[i] = nullptr;
        }
    }
    for (std::size_t i = 0; i < kPaneSlots.size(); ++i) {
        if (!now[i] || panesShown_[i]) continue;
        const ViewSlot slot = kPaneSlots[i];
        auto* holder = new PaneHolder(slot, createView(slot, core_, nullptr), nullptr);
        int index = 0;
        for (std::size_t j = 0; j < i; ++j)
            if (panesShown_[j]) ++index;
        splitter_->insertWidget(index, holder);
        splitter_->setStretchFactor(index, paneLimits(slot).priority);
        panesShown_[i] = holder;
    }
    // Stretch factors follow the widgets' indices, which move as panes come and go.
    int index = 0;
    for (std::size_t i = 0; i < kPaneSlots.size(); ++i)
        if (panesShown_[i]) splitter_->setStretchFactor(index++, paneLimits(kPaneSlots[i]).priority);
    if (!panes_.anyOn()) {
        if (!placeholder_) {
            placeholder_ = makeAllHiddenPlaceholder(nullptr);
            splitter_->addWidget(placeholder_);
        }
    } else if (placeholder_) {
        discard(placeholder_);
        placeholder_ = nullptr;
    }
    dividersMoved_ = false;
    sharePaneWidths();
}

std::vector<ViewSlot> MainContainerView::shownSlots() const {
    std::vector<ViewSlot> out;
    for (int i = 0; i < splitter_->count(); ++i) {
        QWidget* w = splitter_->widget(i);
        for (std::size_t j = 0; j < kPaneSlots.size(); ++j)
            if (panesShown_[j] == w) out.push_back(kPaneSlots[j]);
    }
    return out;
}

QWidget* MainContainerView::paneWidget(ViewSlot slot) const {
    for (std::size_t j = 0; j < kPaneSlots.size(); ++j)
        if (kPaneSlots[j] == slot) return panesShown_[j];
    return nullptr;
}

}  // namespace velkor::ui
