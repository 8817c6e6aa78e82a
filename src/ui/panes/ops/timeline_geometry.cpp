/*
 * Turns conversation turns into clips, spans, markers and connectors placed along a time axis. The
 * index keeps, for each track, finished assistant turns sorted by start time, and reuses them
 * between calls so that a new turn costs little. A geometry is made for one moment: it syncs the
 * index, picks the time at the left edge and then answers queries in pixels. Sync must therefore
 * come before any query. Lengths come from the wire model, and a turn with none gets the minimum
 * width.
 */
#include "ui/panes/ops/timeline_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace velkor::ui::ops {

using namespace Timeline;

// ---- index ----------------------------------------------------------------------------------

void TimelineIndex::sync(const VelkorCore& core) {
    // The pointer is taken afresh at each sync and must be set before the turns are rebuilt,
    // because new entries look up their lengths through it.
    wire_ = &core.wireModel()->turnIndex();
    if (turnsStale_) rebuildTurns(core);
    // New lengths alone leave the turns as they are: only the lengths and the ends derived from
    // them are worked out again, and the time order stays valid.
    if (wireStale_) {
        for (auto& t : tracks_) {
            for (auto& e : t.byStart) e.lengthMs = wireMs(e.turnId);
            measure(t);
        }
    }
    // Both marks are cleared only after the work is done, so a second sync with nothing new does
    // nothing but refresh the pointer.
    wireStale_ = false;
    turnsStale_ = false;
}

// Builds the new map from the core's present tracks and moves over what was known of each. A track
// the core no longer has is left behind and dropped with the old map.
void TimelineIndex::rebuildTurns(const VelkorCore& core) {
    QHash<QString, Track> next;
    const auto& byTrack = core.conversationsByTrack();
    for (auto it = byTrack.cbegin(); it != byTrack.cend(); ++it) {
        Track track;
        if (auto old = tracks_.find(it.key()); old != tracks_.end()) track = std::move(old.value());
        catchUp(track, it.key(), core.conversationStore());
        next.emplace(it.key(), std::move(track));
    }
    tracks_ = std::move(next);
}

// Brings one track up to its turns: the turns seen unchanged from the first keep their entries;
// from the first that differs on, entries are made again from the stamps the model read.
void TimelineIndex::catchUp(Track& track, const QString& trackId, const ConversationStore& store) const {
    // The track must be in the store, since the result of the find is used directly;
    // rebuildTurns() passes only keys it got from the core.
    const TurnList& turns = *store.byTrack().constFind(trackId);
    // Compares just the fields an entry is made from, so a turn whose text alone has changed keeps
    // its entry.
    auto unchanged = [](const Seen& s, const ConversationTurn& t) {
        return s.turnId == t.turnId && s.status == t.status && s.createdTs == t.createdTs &&
               s.assistant == (t.role == "assistant") && s.originTrigger == (t.origin && *t.origin == "trigger");
    };
    // With 5 turns seen and a sixth added, same ends at 5 and one entry is made. If the status of
    // turn 2 changed instead, same is 2 and the entries from 2 on are made again.
    std::size_t same = 0;
    const std::size_t common = std::min(track.seen.size(), turns.size());
    while (same < common && unchanged(track.seen[same], turns[same])) ++same;
    // Both sizes must match: when turns were removed from the end, all that remain are unchanged
    // but the surplus entries still have to go.
    if (same == track.seen.size() && same == turns.size()) return;

    // Entries lie in time order while same counts in turn order, so the outdated ones may be
    // anywhere in the list.
    std::erase_if(track.byStart, [&](const Entry& e) { return e.order >= same; });
    std::vector<Seen> tail;
    tail.reserve(turns.size() - same);
    for (std::size_t i = same; i < turns.size(); ++i) {
        const auto& turn = turns[i];
        Seen s;
        s.turnId = turn.turnId;
        s.status = turn.status;
        s.createdTs = turn.createdTs;
        s.assistant = turn.role == "assistant";
        s.originTrigger = turn.origin && *turn.origin == "trigger";
        // Stays empty for other roles and for stamps that are missing or could not be read; such
        // turns are remembered for the comparison but give no clip.
        if (s.assistant && s.createdTs) s.ms = store.createdMs(trackId, i);
        // A streaming turn gets no entry yet. Once its status changes, the comparison above sees
        // it and the entry is made then.
        if (s.ms && s.status != "streaming") {
            Entry e;
            e.turnId = s.turnId;
            e.id = QString::fromStdString(s.turnId);
            e.status = QString::fromStdString(s.status);
            e.startMs = *s.ms;
            e.lengthMs = wireMs(s.turnId);
            e.order = i;
            e.originTrigger = s.originTrigger;
            track.byStart.push_back(std::move(e));
        }
        tail.push_back(std::move(s));
    }
    track.seen.resize(same);
    std::move(tail.begin(), tail.end(), std::back_inserter(track.seen));

    // Taken over all the turns again, because the earliest one may have been among those replaced.
    // A streaming turn counts here too, although it has no entry.
    track.earliestMs.reset();
    for (const auto& s : track.seen)
        if (s.ms && (!track.earliestMs || *s.ms < *track.earliestMs)) track.earliestMs = s.ms;
    // Turns mostly arrive in time order: sort only when they did not.
    auto earlier = [](const Entry& a, const Entry& b) { return a.startMs < b.startMs || (a.startMs == b.startMs && a.order < b.order); };
    if (!std::is_sorted(track.byStart.begin(), track.byStart.end(), earlier))
        std::sort(track.byStart.begin(), track.byStart.end(), earlier);
    measure(track);
}

// Works out each clip's end and, in reachMs, the latest end so far. Ends of 500, 300 and 900 give
// 500, 500 and 900. That list never falls, so clipsIn() can search it by halves even though the
// ends themselves are not in order.
void TimelineIndex::measure(Track& track) const {
    track.reachMs.resize(track.byStart.size());
    qint64 reach = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < track.byStart.size(); ++i) {
        auto& e = track.byStart[i];
        // A short clip is drawn at the minimum width, so its end is moved out to the time which
        // that width covers; otherwise a search could miss a clip whose drawn part is in view.
        e.endMs = e.startMs + std::max<qint64>(e.lengthMs, qint64(kMinClipWidth / kScale * 1000));
        reach = std::max(reach, e.endMs);
        track.reachMs[i] = reach;
    }
}

// Null for a track without turns. The pointer leads into the map and holds only until the next
// rebuild.
const TimelineIndex::Track* TimelineIndex::track(const QString& trackId) const {
    const auto it = tracks_.constFind(trackId);
    return it == tracks_.constEnd() ? nullptr : &it.value();
}

// 0 stands for no measured length, either because no sync has set the wire index or because it has
// no entry for the turn; the clip then gets the minimum width.
std::int64_t TimelineIndex::wireMs(const std::string& turnId) const {
    const auto* entry = wire_ ? wire_->latest(turnId) : nullptr;
    return entry ? entry->ms : 0;
}

// ---- geometry -------------------------------------------------------------------------------

TimelineGeometry::TimelineGeometry(const VelkorCore& core, TimelineIndex& index, const QDateTime& now)
    : core_(core), index_(&index), now_(now) {
    // The shared index must be current before place() asks it for the earliest turn.
    index.sync(core);
    place();
}

// For a caller without an index to share: makes one of its own and fills it from the core. Copies
// of the geometry share its ownership, so the plain pointer beside it stays valid in them.
TimelineGeometry::TimelineGeometry(const VelkorCore& core, const QDateTime& now)
    : core_(core), own_(std::make_shared<TimelineIndex>()), index_(own_.get()), now_(now) {
    own_->sync(core);
    place();
}

// Chooses the left edge: the history floor or the lead before the earliest turn, whichever is
// earlier. Recent turns thus leave a full history in view, and older ones push the edge further
// back. With no stamped turn the floor itself is the base.
void TimelineGeometry::place() {
    std::optional<qint64> earliest;
    // Goes by the core's list of tracks, so turns kept for a track that is not listed do not
    // stretch the axis.
    for (const auto& track : core_.tracks()) {
        const auto* t = index_->track(QString::fromStdString(track.trackId));
        if (t && t->earliestMs && (!earliest || *t->earliestMs < *earliest)) earliest = t->earliestMs;
    }
    const QDateTime floor = now_.addSecs(-kHistoryFloorSecs);
    const QDateTime base = earliest ? QDateTime::fromMSecsSinceEpoch(*earliest, Qt::UTC) : floor;
    const QDateTime lead = base.addSecs(-kLeadSecs);
    origin_ = std::min(floor, lead);
    originMs_ = origin_.toMSecsSinceEpoch();
    elapsedSecs_ = origin_.msecsTo(now_) / 1000.0;
}

// Each lane takes one pitch, less 4 after the last: three lanes need 2 * kMargin + 3 * kPitch - 4.
// No lanes leave just the margins, where the formula would fall 4 short.
double TimelineGeometry::contentHeight(std::size_t lanes) const {
    if (lanes == 0) return 2 * kMargin;
    return 2 * kMargin + double(lanes) * kPitch - 4;
}

// Places a single turn without an entry for it, under the same conditions as the index: an
// assistant turn with a readable stamp that is no longer streaming.
std::optional<Clip> TimelineGeometry::clipFor(const ConversationTurn& turn) const {
    if (turn.role != "assistant" || !turn.createdTs) return std::nullopt;
    const auto start = readTimestamp(*turn.createdTs);
    if (!start || turn.status == "streaming") return std::nullopt;
    const std::int64_t ms = index_->wireMs(turn.turnId);
    Clip c;
    c.id = QString::fromStdString(turn.turnId);
    c.status = QString::fromStdString(turn.status);
    c.startX = xOf(*start);
    // 0 ms, or any length too short to see, is drawn at kMinClipWidth.
    c.width = std::max(double(ms) / 1000.0 * kScale, kMinClipWidth);
    c.isTriggerOrigin = (turn.origin && *turn.origin == "trigger") || core_.triggerFiredTurnIds().contains(c.id);
    return c;
}

// The same placing from a stored entry, which saves reading the stamp again.
Clip TimelineGeometry::clipOf(const TimelineIndex::Entry& e) const {
    Clip c;
    c.id = e.id;
    c.status = e.status;
    c.startX = (e.startMs - originMs_) / 1000.0 * kScale;
    c.width = std::max(double(e.lengthMs) / 1000.0 * kScale, kMinClipWidth);
    // The fired turns are looked up at each call and not stored, so a turn marked later shows as
    // triggered without its entry being remade.
    c.isTriggerOrigin = e.originTrigger || core_.triggerFiredTurnIds().contains(e.id);
    return c;
}

// Gives the clips in turn order, so the time-sorted entries are put back in that order through
// pointers, leaving the index untouched.
std::vector<Clip> TimelineGeometry::clips(const QString& trackId) const {
    std::vector<Clip> out;
    const auto* t = index_->track(trackId);
    if (!t) return out;
    std::vector<const TimelineIndex::Entry*> inOrder;
    inOrder.reserve(t->byStart.size());
    for (const auto& e : t->byStart) inOrder.push_back(&e);
    std::sort(inOrder.begin(), inOrder.end(), [](auto* a, auto* b) { return a->order < b->order; });
    out.reserve(inOrder.size());
    for (const auto* e : inOrder) out.push_back(clipOf(*e));
    return out;
}

// Finds the clips touching a span of pixels, edges included, without going through the whole
// track: two binary searches bound the candidates and an exact test in pixels settles the rest. A
// reversed span gives nothing.
std::vector<Clip> TimelineGeometry::clipsIn(const QString& trackId, double fromX, double toX) const {
    std::vector<Clip> out;
    const auto* t = index_->track(trackId);
    if (!t || fromX > toX) return out;
    // The span in times, a millisecond wider on each side; the exact test is on the clips below.
    const auto msAt = [&](double x) { return originMs_ + qint64(std::floor(x / kScale * 1000.0)); };
    const qint64 fromMs = msAt(fromX) - 1;
    const qint64 toMs = msAt(toX) + 2;
    const auto& reach = t->reachMs;
    const auto& byStart = t->byStart;
    // The first clip whose end (or any earlier clip's end) reaches the span; the first that starts after it.
    const auto first = std::size_t(std::lower_bound(reach.begin(), reach.end(), fromMs) - reach.begin());
    const auto last = std::size_t(std::upper_bound(byStart.begin(), byStart.end(), toMs,
                                                   [](qint64 ms, const TimelineIndex::Entry& e) { return ms < e.startMs; }) -
                                  byStart.begin());
    std::vector<const TimelineIndex::Entry*> hits;
    for (std::size_t i = first; i < last; ++i) {
        const auto& e = byStart[i];
        // Entries after the first candidate may still end too early. With ends 500, 300 and 900
        // and a span from 400, the search starts at the first entry, and the second is skipped
        // here.
        if (e.endMs < fromMs) continue;
        hits.push_back(&e);
    }
    // Back to turn order, so a part of a lane comes in the same order as clips() gives for the
    // whole.
    std::sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (const auto* e : hits) {
        Clip c = clipOf(*e);
        if (c.startX <= toX && c.startX + c.width >= fromX) out.push_back(std::move(c));
    }
    return out;
}

// Needs both the track's streaming turn and the time it started; if either is unknown there is no
// span. It runs from the start to the present and never gets narrower than the minimum clip.
std::optional<StreamingSpan> TimelineGeometry::streamingSpan(const QString& trackId) const {
    const auto turn = core_.streamingTurnByTrack().find(trackId);
    if (turn == core_.streamingTurnByTrack().end()) return std::nullopt;
    const auto started = core_.streamingStartedAt().find(turn.value());
    if (started == core_.streamingStartedAt().end()) return std::nullopt;
    StreamingSpan s;
    s.startX = xOf(started.value());
    s.width = std::max(elapsedSecs_ * kScale - s.startX, kMinClipWidth);
    return s;
}

bool TimelineGeometry::isSkipFlashing(const QString& trackId) const {
    const auto it = core_.triggerSkipFlash().find(trackId);
    if (it == core_.triggerSkipFlash().end()) return false;
    // At exactly kSkipFlashMs the flash is over. A stamp later than now_ gives a negative age and
    // still counts as flashing.
    return it.value().msecsTo(now_) < kSkipFlashMs;
}

// One marker for each schedule trigger of the track whose time can be read. Those that are not
// active are kept too, with their flag false.
std::vector<Marker> TimelineGeometry::markers(const QString& trackId) const {
    std::vector<Marker> out;
    for (const auto& t : core_.triggers()) {
        if (QString::fromStdString(t.trackId) != trackId || t.kind != "schedule") continue;
        if (auto when = readTimestamp(t.whenSpec)) out.push_back({xOf(*when), t.status == "active"});
    }
    return out;
}

// Links the followed track to the one that follows it, for active triggers only. In a follow
// trigger whenSpec holds a track id, not a time.
std::vector<Connector> TimelineGeometry::connectors() const {
    std::vector<Connector> out;
    const auto& tracks = core_.tracks();
    auto indexOf = [&](const std::string& id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].trackId == id) return i;
        return std::nullopt;
    };
    for (const auto& t : core_.triggers()) {
        if (t.kind != "follow" || t.status != "active") continue;
        const auto s = indexOf(t.whenSpec);
        const auto d = indexOf(t.trackId);
        // A trigger naming a track that is not in the list has no lane to point at and is passed
        // over.
        if (!s || !d) continue;
        const double y1 = kMargin + kPitch * double(*s) + 17;
        const double y2 = kMargin + kPitch * double(*d) + 41;
        // The two last points form the arrow head and lie 4 behind the tip. From lane 0 to lane 2
        // the line runs down and they sit at y2 - 4; going up, a is -4 and they sit at y2 + 4.
        const double a = y1 <= y2 ? 4 : -4;
        out.push_back({QPointF(84, y1), QPointF(84, y2), QPointF(81, y2 - a), QPointF(87, y2 - a)});
    }
    return out;
}

}  // namespace velkor::ui::ops
