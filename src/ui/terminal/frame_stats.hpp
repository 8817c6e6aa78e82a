// Frame times of the terminal view: the last one, the median of the newest 90 and the rate.
#pragma once

#include <QObject>

#include <deque>

namespace velkor::ui::terminal {

class FrameStats : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void record(double frameMs);
    double lastFrameMs() const { return lastFrameMs_; }
    double medianFrameMs() const { return medianFrameMs_; }
    double fps() const { return fps_; }
    static constexpr std::size_t kWindow = 90;

signals:
    void changed();

private:
    double lastFrameMs_ = 0;
    double medianFrameMs_ = 0;
    double fps_ = 0;
    std::deque<double> samples_;
};

}  // namespace velkor::ui::terminal
