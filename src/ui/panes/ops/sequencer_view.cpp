/*
 * Shows one day's tasks as rows and sends the operator's new tasks and plan requests to the core.
 * Loading runs from loadDay, which asks the core for the day, through the reply, which checks the
 * JSON, to showTasks, which rebuilds the rows. A load starts on the first show, after a plan
 * request and whenever the store's task mutation tick changes. The loading count and the row list
 * together decide whether the progress bar or the empty notice is visible.
 */
#include "ui/panes/ops/sequencer_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/kit/rack.hpp"
#include "ui/model/model.hpp"
#include "ui/panes/ops/ops_logic.hpp"
#include "ui/panes/ops/ops_widgets.hpp"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velkor::ui::ops {

namespace FT = ForgeTheme;

// Ignores letter case; an empty or unknown priority gets the ghost tone.
Tone priorityTone(const QString& priority) {
    const QString p = priority.toLower();
    if (p == QLatin1String("high") || p == QLatin1String("urgent")) return Tone::red;
    if (p == QLatin1String("medium")) return Tone::amber;
    if (p == QLatin1String("low")) return Tone::idle;
    return Tone::ghost;
}

namespace {
// Gives an empty string both for a missing member and for one that is not a string, so a malformed
// task cannot throw here.
QString textMember(const nlohmann::json& task, const char* key) {
    auto it = task.find(key);
    if (it == task.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}
}  // namespace

// The row is built once from the task and has no update path; showTasks replaces rows instead.
// Without a priority no chip is made and priorityChip() returns null.
TaskRow::TaskRow(const nlohmann::json& task, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    done_ = textMember(task, "status").toLower() == QLatin1String("done");
    row->addWidget(new RackLED(done_ ? Tone::green : Tone::idle, false, this));
    QString title = textMember(task, "title");
    // Looks the title up again because textMember cannot tell missing from empty: a missing or
    // non-string title becomes "untitled", while an empty string stays empty.
    auto titleIt = task.find("title");
    if (titleIt == task.end() || !titleIt->is_string()) title = QStringLiteral("untitled");
    title_ = monoLabel(title, 11.5, FT::Weight::regular, FT::txBright(), this);
    QFont f = title_->font();
    f.setStrikeOut(done_);
    title_->setFont(f);
    row->addWidget(title_);
    row->addStretch(1);
    const QString priority = textMember(task, "priority");
    if (!priority.isEmpty()) {
        chip_ = new RackChip(priority, priorityTone(priority), nullptr, this);
        row->addWidget(chip_);
    }
}

void TaskRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1 px outline on whole pixels, so it is neither blurred nor
    // cut at the edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    p.fillPath(path, FT::bgPanel());
    p.setPen(QPen(FT::lineSoft(), 1));
    p.drawPath(path);
}

SequencerView::SequencerView(VelkorCore* core, QWidget* parent, Today today)
    : QWidget(parent), core_(core), today_(std::move(today)) {
    // Without a supplied clock the day is the machine's local date.
    if (!today_) today_ = [] { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")); };
    auto* outer = setUpPane(this, FT::bgPage(), FT::txSec());
    auto [trailing, tr] = makeTrailingRow(this, 6);
    day_ = new RackChip(today_(), Tone::idle, nullptr, trailing);
    generate_ = makeRackButton(QStringLiteral("GENERATE PLAN"), ButtonStyle::cyan, true, false, trailing);
    tr->addWidget(day_);
    tr->addWidget(generate_);
    outer->addWidget(new PanelHeader(QStringLiteral("04"), QStringLiteral("Sequencer"), std::nullopt, false, trailing, this));

    auto* body = new QVBoxLayout();
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(10);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* host = new QWidget(scroll);
    list_ = new QVBoxLayout(host);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(6);
    busy_ = new QProgressBar(host);
    // A range of 0 to 0 makes Qt show a moving busy bar, as the progress is not known.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedHeight(4);
    // The bar, the empty notice and the stretch stay at the end of this layout; showTasks inserts
    // the rows from index 0, ahead of them.
    list_->addWidget(busy_);
    empty_ = monoLabel(QStringLiteral("NO TASKS FOR TODAY"), 11, FT::Weight::regular, FT::txGhost(), host);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setContentsMargins(0, 20, 0, 20);
    list_->addWidget(empty_);
    list_->addStretch(1);
    scroll->setWidget(host);
    body->addWidget(scroll, 1);
    auto* rule = new QWidget(this);
    rule->setFixedHeight(1);
    rule->setAutoFillBackground(true);
    QPalette rp = rule->palette();
    rp.setColor(QPalette::Window, FT::lineSoft());
    rule->setPalette(rp);
    body->addWidget(rule);
    auto* input = new QHBoxLayout();
    input->setSpacing(8);
    title_ = new QLineEdit(this);
    kit::setPlaceholderColor(title_);
    title_->setPlaceholderText(QStringLiteral("New task title..."));
    title_->setFont(FT::mono(11));
    title_->setStyleSheet(QStringLiteral("QLineEdit{color:%1;background:%2;border:1px solid %3;border-radius:2px;padding:6px;}")
                              .arg(FT::txPri().name(), FT::bgInset().name(), FT::line().name()));
    add_ = makeRackButton(QStringLiteral("ADD TASK"), ButtonStyle::primary, false, false, this);
    input->addWidget(title_, 1);
    input->addWidget(add_);
    body->addLayout(input);
    outer->addLayout(body, 1);

    // The field starts empty and has sent no textChanged yet, so the button is disabled by hand.
    add_->setEnabled(false);
    connect(title_, &QLineEdit::textChanged, this, [this] { add_->setEnabled(!isBlank(title_->text())); });
    connect(add_, &QPushButton::clicked, this, [this] {
        if (!core_ || isBlank(title_->text())) return;
        // The title is copied before the field is cleared, and is sent as typed, with any outer
        // blanks.
        const QString title = title_->text();
        title_->clear();
        core_->createTask(title, QStringLiteral("medium"), std::nullopt, QStringLiteral("default"));
    });
    connect(generate_, &QPushButton::clicked, this, [this] {
        if (!core_) return;
        core_->generateDayPlan(QStringLiteral("default"), today_());
        // The plan's own TaskMutated event reloads as well; this load follows the request.
        loadDay();
    });
    connect(&core_->sessionStore(), &SessionStore::taskMutationTickChanged, this, &SequencerView::loadDay);
    // With no load under way this hides the busy bar and shows the empty notice until the first
    // load starts.
    showTasks(nlohmann::json::array());
}

// Only the first show loads; later changes arrive through the store's tick.
void SequencerView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (shownOnce_) return;
    shownOnce_ = true;
    loadDay();
}

// The day is read once, so the chip and the request agree even if midnight passes in between.
void SequencerView::loadDay() {
    if (!core_) return;
    ++loading_;
    busy_->setVisible(true);
    empty_->setVisible(false);
    const QString day = today_();
    day_->setText(day);
    // The reply may arrive after the pane is gone; the guarded pointer is null then.
    QPointer<SequencerView> self(this);
    core_->getScheduleDay(QStringLiteral("default"), day, [self](const std::optional<nlohmann::json>& result) {
        if (!self) return;
        // Reset before showTasks runs, since that reads the count to decide on the bar and the
        // notice.
        self->loading_ = 0;  // the first answer ends the indicator
        nlohmann::json tasks = nlohmann::json::array();
        // A failed reply, a missing list or a single entry that is not an object leaves the list
        // empty, so TaskRow is handed only objects.
        if (result && result->is_object()) {
            auto it = result->find("tasks");
            if (it != result->end() && it->is_array() &&
                std::all_of(it->begin(), it->end(), [](const nlohmann::json& t) { return t.is_object(); }))
                tasks = *it;
        }
        self->showTasks(tasks);
    });
}

void SequencerView::showTasks(const nlohmann::json& tasks) {
    // Deleting a row also takes it out of the layout, which puts the insert positions back at 0.
    for (auto* r : rows_) delete r;
    rows_.clear();
    int at = 0;
    for (const auto& t : tasks) {
        auto* row = new TaskRow(t);
        list_->insertWidget(at++, row);
        rows_ << row;
    }
    busy_->setVisible(loading_ > 0);
    empty_->setVisible(loading_ == 0 && rows_.isEmpty());
}

}  // namespace velkor::ui::ops
