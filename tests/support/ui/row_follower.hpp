// Keeps a copy of a list model's rows from its signals alone, as a view does, and counts what it
// saw: the model tests check the signals a list change gives by following them.
#pragma once

#include <QAbstractItemModel>
#include <QObject>

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace velkor::ui::testing {

template <typename Model>
struct Follower {
    using Rows = std::remove_cvref_t<decltype(std::declval<Model>().rows())>;
    explicit Follower(Model* m) : model(m), rows(m->rows()) {
        QObject::connect(m, &QAbstractItemModel::rowsInserted, &context, [this](const QModelIndex&, int first, int last) {
            ++inserts;
            for (int i = first; i <= last; ++i) rows.insert(rows.begin() + i, model->row(i));
        });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, &context, [this](const QModelIndex&, int first, int last) {
            ++removes;
            rows.erase(rows.begin() + first, rows.begin() + last + 1);
        });
        QObject::connect(m, &QAbstractItemModel::rowsMoved, &context,
                         [this](const QModelIndex&, int first, int last, const QModelIndex&, int dest) {
                             ++moves;
                             ASSERT_EQ(first, last);
                             auto moving = rows[std::size_t(first)];
                             rows.erase(rows.begin() + first);
                             rows.insert(rows.begin() + (dest > first ? dest - 1 : dest), moving);
                         });
        QObject::connect(m, &QAbstractItemModel::dataChanged, &context, [this](const QModelIndex& a, const QModelIndex& b) {
            changedRows += b.row() - a.row() + 1;
            lastChanged = {a.row(), b.row()};
            for (int i = a.row(); i <= b.row(); ++i) rows[std::size_t(i)] = model->row(i);
        });
        QObject::connect(m, &QAbstractItemModel::modelReset, &context, [this] {
            ++resets;
            rows = model->rows();
        });
    }
    QObject context;  // the connections end with the follower
    Model* model;
    Rows rows;
    int inserts = 0, removes = 0, moves = 0, changedRows = 0, resets = 0;
    std::pair<int, int> lastChanged{-1, -1};
};

}  // namespace velkor::ui::testing
