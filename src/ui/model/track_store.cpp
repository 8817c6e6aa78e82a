/*
 * Holds no rows itself: reads and edits go to the TrackListModel, and a change of one track makes
 * its row signals between aboutToChange and tracksChanged. A call for one track that would change
 * nothing returns before the first of the two.
 */
#include "ui/model/track_store.hpp"

#include <algorithm>

namespace velkor::ui {

TrackStore::TrackStore(QObject* parent) : Store(parent), model_(new TrackListModel(this)) {}

std::optional<std::string> TrackStore::vendorOf(const std::string& trackId) const {
    for (const auto& t : tracks())
        if (t.trackId == trackId) return t.vendorId;
    return std::nullopt;
}

void TrackStore::setTracks(const TrackList& tracks) { assignRows(*model_, tracks, &TrackStore::tracksChanged); }

void TrackStore::apply(const TrackModel& track) {
    checkThread();
    // The model's apply could report an unchanged list only after aboutToChange had gone out, so
    // holds asks beforehand.
    if (model_->holds(track)) return;
    emit aboutToChange();
    model_->apply(track);
    emit tracksChanged();
}

bool TrackStore::setAutonomy(const std::string& trackId, const std::optional<GrantModel>& grant) {
    checkThread();
    const auto& rows = model_->rows();
    const auto track = std::find_if(rows.begin(), rows.end(), [&](const TrackModel& t) { return t.trackId == trackId; });
    if (track == rows.end()) return false;
    // Both fields are compared, so a flag that disagrees with its grant still gets updated; true
    // means found, not changed.
    if (track->autonomy == grant && track->autonomyArmed == grant.has_value()) return true;
    emit aboutToChange();
    model_->editRow(int(track - rows.begin()), [&](TrackModel& t) {
        t.autonomy = grant;
        t.autonomyArmed = grant.has_value();
    });
    emit tracksChanged();
    return true;
}

}  // namespace velkor::ui
