// The two live grant controls of a track row: the round tool-exec ARM button with its countdown,
// and the AUTO pill of the autonomy grant with its charges and countdown. Each keeps a clock of its
// own that a 1-second timer advances while a countdown is on screen; each breathes only while it
// is on screen and live, and repaints only when what it shows changes. Also the kit's RFC 3339 reading and writing, and the
// countdown's clock form.
#pragma once

#include <QAbstractButton>
#include <QDateTime>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/model/records.hpp"

class QLabel;
class QPropertyAnimation;

namespace velkor::ui {

// An RFC 3339 time ("2026-12-17T10:00:00Z", with or without a fraction, "Z" or "+hh:mm"); a
// fraction that cannot be read is dropped (read to the whole second). None when unreadable.
std::optional<QDateTime> parseTimestamp(const QString& text);
// UTC, whole seconds, "Z": "2026-12-17T10:00:00Z".
QString formatInternetDate(const QDateTime& time);
// "m:ss" below an hour, "h:mm:ss" from an hour; negative counts as 0.
QString formatCountdown(qint64 seconds);

using KitClock = std::function<QDateTime()>;

class RackArmButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double lampOpacity READ lampOpacity WRITE setLampOpacity)
public:
    RackArmButton(bool armed, std::optional<QString> expiresTs, bool disabled, std::function<void()> action,
                  QWidget* parent = nullptr, KitClock clock = {});

    void setState(bool armed, std::optional<QString> expiresTs, bool disabled);
    std::optional<qint64> remainingSeconds() const;
    bool isLive() const;
    QString countdownText() const;  // empty when no countdown shows
    void tick();                    // what the 1-second timer does
    QAbstractButton* button() const { return button_; }

    double lampOpacity() const { return lampOpacity_; }
    void setLampOpacity(double v);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    // What the control draws: a refresh that leaves it unchanged repaints nothing.
    struct Shown {
        bool live = false;
        QString countdown;
        bool disabled = false;
        bool armed = false;
        bool operator==(const Shown&) const = default;
    };
    void refresh();
    Shown shown_;
    bool armed_;
    std::optional<QString> expiresTs_;
    bool disabled_;
    std::function<void()> action_;
    KitClock clock_;
    QDateTime now_;
    QTimer timer_;
    double lampOpacity_ = 1.0;
    QPropertyAnimation* breath_ = nullptr;
    QAbstractButton* button_;
    QLabel* countdown_;
};

class RackAutoPill : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double pillOpacity READ pillOpacity WRITE setPillOpacity)
public:
    RackAutoPill(std::optional<GrantModel> autonomy, std::function<void()> action, QWidget* parent = nullptr,
                 KitClock clock = {});

    void setAutonomy(std::optional<GrantModel> autonomy);
    std::optional<qint64> remainingSeconds() const;
    bool isLive() const;
    QString pillText() const;       // "AUTO" or "AUTO 2/5"
    QString countdownText() const;  // empty when no countdown shows
    void tick();
    QAbstractButton* button() const { return button_; }

    double pillOpacity() const { return pillOpacity_; }
    void setPillOpacity(double v);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    struct Shown {
        bool live = false;
        QString text;
        QString countdown;
        bool operator==(const Shown&) const = default;
    };
    void refresh();
    Shown shown_;
    std::optional<GrantModel> autonomy_;
    std::function<void()> action_;
    KitClock clock_;
    QDateTime now_;
    QTimer timer_;
    double pillOpacity_ = 1.0;
    QPropertyAnimation* breath_ = nullptr;
    QAbstractButton* button_;
    QLabel* countdown_;
};

}  // namespace velkor::ui
