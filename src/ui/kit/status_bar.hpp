// The thin strip along the bottom of the Operations IDE window: name mark, event watermark,
// Atlas autosave indicator and the newest wire-log exchange. A 1-second timer advances its clock.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/model/records.hpp"

class QLabel;

namespace velkor::ui {

namespace StatusText {
QString sequence(std::int64_t lastEventSeq);                       // "seq 4182"
QString autosave(const std::optional<QDateTime>& lastAutosaveAt);  // "AUTOSAVED" or "—"
// Less than 2.0 s since the autosave (an autosave later than `now` counts as recent).
bool autosaveRecent(const std::optional<QDateTime>& lastAutosaveAt, const QDateTime& now);
// "M → completed · 1840ms · 112→356 tok · deepseek", or "no exchanges yet" without an entry.
QString exchange(const std::optional<WireEntryPayload>& newest);
QColor exchangeColor(const std::optional<WireEntryPayload>& newest);
}  // namespace StatusText

class StatusBar : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    explicit StatusBar(QWidget* parent = nullptr, Clock clock = {});

    void setLastEventSeq(std::int64_t seq);
    void setLastAutosaveAt(std::optional<QDateTime> at);
    void setNewestExchange(std::optional<WireEntryPayload> entry);

    // What a timer firing does: take the time from the clock and redraw.
    void tick();
    QDateTime now() const { return now_; }

    QLabel* sequenceLabel() const { return seq_; }
    QLabel* autosaveLabel() const { return autosave_; }
    QLabel* exchangeLabel() const { return exchange_; }
    QColor autosaveColor() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    Clock clock_;
    QDateTime now_;
    QTimer timer_;
    std::optional<QDateTime> autosaveAt_;
    std::optional<WireEntryPayload> newest_;
    QLabel* seq_;
    QLabel* autosave_;
    QLabel* exchange_;
    QVariantAnimation autosaveFade_;
    std::optional<bool> recentShown_;
};

}  // namespace velkor::ui
