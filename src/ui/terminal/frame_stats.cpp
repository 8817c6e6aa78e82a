/*
 * Keeps a sliding window of frame times and sorts a copy of it for the median, leaving the window
 * itself in arrival order.
 */
#include "ui/terminal/frame_stats.hpp"

#include <algorithm>
#include <vector>

namespace velkor::ui::terminal {

void FrameStats::record(double frameMs) {
    lastFrameMs_ = frameMs;
    samples_.push_back(frameMs);
    while (samples_.size() > kWindow) samples_.pop_front();
    std::vector<double> sorted(samples_.begin(), samples_.end());
    std::sort(sorted.begin(), sorted.end());
    // An even count takes the upper middle, index 45 of 90.
    medianFrameMs_ = sorted[sorted.size() / 2];
    fps_ = medianFrameMs_ > 0 ? 1000.0 / medianFrameMs_ : 0.0;
    emit changed();
}

}  // namespace velkor::ui::terminal
