// Turning a list model's rows into a new list as the removes, moves, inserts and dataChanged that
// a view can follow, never as a reset. Each row has a key (its identity; a list may hold one key
// once only, so callers make repeated ids distinct); rows with the same key are the same row,
// compared for a change of content.
#pragma once

#include <QAbstractListModel>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace velkor::ui {

// `steps` is the model's side: beginRemove(first, last), beginInsert(first, last),
// beginMove(from, to) (to: the row it goes before, counted before the move, as Qt names it),
// each followed by end() once the list is edited, and changed(first, last) for a run of rows
// whose content changed. `keys` are the keys of `rows`, `target` those of `next`.
template <typename Row, typename Key, typename Steps>
void applyRowDiff(std::vector<Row>& rows, std::vector<Key> keys, const std::vector<Row>& next,
                  const std::vector<Key>& target, Steps& steps) {
    const std::set<Key> wanted(target.begin(), target.end());

    // 1. Rows the new list does not have go, a run of neighbours at a time, from the back.
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        if (wanted.contains(keys[std::size_t(i)])) continue;
        const int last = i;
        while (i > 0 && !wanted.contains(keys[std::size_t(i - 1)])) --i;
        steps.beginRemove(i, last);
        rows.erase(rows.begin() + i, rows.begin() + last + 1);
        keys.erase(keys.begin() + i, keys.begin() + last + 1);
        steps.end();
    }

    // 2. Front to back: a row in place is compared, one further down moves up, a new one comes in.
    std::set<Key> present(keys.begin(), keys.end());
    int changedFrom = -1;  // a run of changed rows is reported as one dataChanged
    auto flush = [&](int end) {
        if (changedFrom < 0) return;
        steps.changed(changedFrom, end - 1);
        changedFrom = -1;
    };
    for (int at = 0; at < int(next.size()); ++at) {
        const auto a = std::size_t(at);
        if (a >= keys.size() || keys[a] != target[a]) {
            flush(at);
            if (present.contains(target[a])) {
                const auto found = std::find(keys.begin() + at, keys.end(), target[a]);
                const int from = int(found - keys.begin());
                Key k = std::move(*found);
                keys.erase(found);
                keys.insert(keys.begin() + at, std::move(k));
                steps.beginMove(from, at);
                Row moving = std::move(rows[std::size_t(from)]);
                rows.erase(rows.begin() + from);
                rows.insert(rows.begin() + at, std::move(moving));
                steps.end();
            } else {
                int last = at;
                while (std::size_t(last + 1) < next.size() && !present.contains(target[std::size_t(last + 1)])) ++last;
                steps.beginInsert(at, last);
                rows.insert(rows.begin() + at, next.begin() + at, next.begin() + last + 1);
                keys.insert(keys.begin() + at, target.begin() + at, target.begin() + last + 1);
                steps.end();
                at = last;
                continue;
            }
        }
        if (rows[a] == next[a]) {
            flush(at);
            continue;
        }
        rows[a] = next[a];
        if (changedFrom < 0) changedFrom = at;
    }
    flush(int(next.size()));
}

// The steps of a QAbstractListModel subclass (which names `template <typename> friend struct
// ListSteps;` for its protected begin and end calls).
template <typename Model>
struct ListSteps {
    Model* m;
    enum { none, remove, insert, move } open = none;
    void beginRemove(int first, int last) {
        m->beginRemoveRows({}, first, last);
        open = remove;
    }
    void beginInsert(int first, int last) {
        m->beginInsertRows({}, first, last);
        open = insert;
    }
    void beginMove(int from, int to) {
        m->beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
        open = move;
    }
    void end() {
        if (open == remove) m->endRemoveRows();
        if (open == insert) m->endInsertRows();
        if (open == move) m->endMoveRows();
        open = none;
    }
    void changed(int first, int last) { emit m->dataChanged(m->index(first), m->index(last)); }
};

}  // namespace velkor::ui
