// Small controls the operations panes draw with: the rack button look, a level meter, the
// daily-budget fader, the ARM button and the AUTO pill, and the label-and-value meta line.
#pragma once

#include "ui/kit/theme.hpp"
#include "ui/model/records.hpp"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QTimer;

namespace velkor::ui::ops {

enum class ButtonStyle { standard, primary, cyan, cyanPrimary, danger, stop, ghost };
// Applies the rack look to a push button: upper-case title, tiny or normal size, lit or not.
void styleRackButton(QPushButton* button, ButtonStyle style, bool tiny, bool isOn);
QPushButton* makeRackButton(const QString& title, ButtonStyle style, bool tiny, bool isOn, QWidget* parent = nullptr);
// A label in the theme's mono face.
QLabel* monoLabel(const QString& text, double size, ForgeTheme::Weight weight, const QColor& color,
                  QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

// A vertical segmented level meter (0...1) with a peak hold.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeter(QWidget* parent = nullptr);
    void setLevel(double level);
    double level() const { return level_; }
    QSize sizeHint() const override { return {10, 60}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double level_ = 0;
    double peak_ = 0;
};

// The daily token budget fader: eleven detents from unlimited down to 0.
class BudgetFader : public QWidget {
    Q_OBJECT
public:
    static const std::array<std::optional<std::int64_t>, 11>& detents();
    explicit BudgetFader(QWidget* parent = nullptr);
    void setConfirmed(std::optional<std::int64_t> cap);
    std::optional<std::int64_t> confirmed() const { return confirmed_; }
    // The detent nearest to a cap (caps between detents go to the next lower one).
    static int detentIndex(std::optional<std::int64_t> cap);
    static QString capText(std::optional<std::int64_t> cap);
    QSize sizeHint() const override { return {90, 150}; }

signals:
    void committed(std::optional<std::int64_t> cap);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    int indexAt(double y) const;
    std::optional<std::int64_t> confirmed_;
    std::optional<int> dragIndex_;
};

// The tool-exec ARM control: lit red while armed, with the remaining grant time.
class ArmButton : public QPushButton {
    Q_OBJECT
public:
    explicit ArmButton(QWidget* parent = nullptr);
    void setState(bool armed, std::optional<std::string> expiresTs);
    bool armed() const { return armed_; }

private:
    void refresh();
    bool armed_ = false;
    std::optional<std::string> expiresTs_;
    QTimer* clock_;
};

// The AUTO pill: "AUTO" with the autonomy grant's charges.
class AutoPill : public QPushButton {
    Q_OBJECT
public:
    explicit AutoPill(QWidget* parent = nullptr);
    void setGrant(const std::optional<GrantModel>& grant);

private:
    void refresh();
    std::optional<GrantModel> grant_;
    QTimer* clock_;
};

// Thin dark scroll bars and transparent scroll areas for a pane's style sheet.
QString darkScrollBarStyle();

// One label-and-value line: label in a fixed-width frame, value elided in the middle.
QWidget* metaLineWidget(const QString& label, const QString& value, int labelWidth, QWidget* parent = nullptr);

// Remaining time of an RFC 3339 expiry against now: "12m", "45s", or none when past/unreadable.
std::optional<QString> remainingText(const std::string& expiresTs, const QDateTime& now);

}  // namespace velkor::ui::ops
