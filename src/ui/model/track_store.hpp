// The tracks (the conversations, with their tool-exec and autonomy grants), as an item model.
#pragma once

#include "ui/model/records.hpp"
#include "ui/model/store.hpp"
#include "ui/model/track_list_model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velkor::ui {

using TrackList = std::vector<TrackModel>;

class TrackStore : public Store {
    Q_OBJECT
public:
    explicit TrackStore(QObject* parent = nullptr);

    const TrackList& tracks() const { return model_->rows(); }
    // A change of one track is that row's dataChanged, insert or move (see TrackListModel).
    TrackListModel* model() const { return model_; }
    // The vendor of the track, when the list holds it.
    std::optional<std::string> vendorOf(const std::string& trackId) const;

    void setTracks(const TrackList& tracks);
    // A newer record of one track, placed by position (then id).
    void apply(const TrackModel& track);
    // The track's autonomy grant (none: disarmed); its other fields stay. False when the list does
    // not hold the track.
    bool setAutonomy(const std::string& trackId, const std::optional<GrantModel>& grant);

signals:
    void tracksChanged();

private:
    TrackListModel* model_;  // owned (a child)
};

}  // namespace velkor::ui
