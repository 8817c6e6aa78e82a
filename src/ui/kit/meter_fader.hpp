// Two instrument widgets: a twelve-segment level meter with a 1.2-second peak hold, and the
// daily-budget fader that snaps to eleven detents and commits the one under the pointer on release.
#pragma once

#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velkor::ui {

class RackMeter : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RackMeter(double level = 0.0, QWidget* parent = nullptr, Clock clock = {});

    // Clamped to 0...1 (not a number counts as 1); a change updates the peak hold.
    void setLevel(double level);
    double level() const { return level_; }
    double peak() const { return peak_; }
    // Segments lit: level x 12 rounded half away from zero.
    int litSegments() const;
    // The held peak's segment, when younger than 1.2 s and above 0.01.
    std::optional<int> peakIndex() const;
    QColor segmentColor(int index) const;
    static double clampLevel(double level);

    QSize sizeHint() const override { return {120, 8}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Clock clock_;
    double level_;
    double peak_ = 0.0;
    std::chrono::steady_clock::time_point peakAt_{};  // the distant past
    bool peakSet_ = false;
};

class RackFader : public QWidget {
    Q_OBJECT
public:
    using Value = std::optional<std::int64_t>;  // none: unlimited
    static const std::array<Value, 11>& detents();
    static int nearestDetentIndex(Value value);
    static QString detentLabel(Value value);

    RackFader(Value confirmed, std::function<void(Value)> onCommit = {}, QWidget* parent = nullptr);

    void setConfirmed(Value confirmed);
    Value confirmed() const { return confirmed_; }
    std::optional<int> dragIndex() const { return dragIndex_; }
    // The index shown: the drag's while dragging, else the nearest detent of `confirmed`.
    int shownIndex() const;
    QString shownLabel() const { return detentLabel(detents()[static_cast<std::size_t>(shownIndex())]); }
    // The track's rectangle within the widget (the pointer's y is measured from its top).
    QRect trackRect() const;

    QSize sizeHint() const override { return {34, 140}; }
    QSize minimumSizeHint() const override { return {34, 40}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void dragTo(double y);
    void commit(int index);
    int labelHeight() const;
    Value confirmed_;
    std::function<void(Value)> onCommit_;
    std::optional<int> dragIndex_;
    double capY_ = -1;  // the cap's drawn top edge, following the shown index with a spring
    int capTargetIndex_ = -1;
    QVariantAnimation* capAnim_ = nullptr;
};

}  // namespace velkor::ui
