// The console's conversation rows as an item model: a view that follows only its signals ends up
// with its rows; a new row is one insert, rows dropped from the window's front are removes, a
// newer value of a row is that row's dataChanged, a wire entry for an answer's turn is that row's
// dataChanged, and none of these resets it.
#include "ui/model/conversation_model.hpp"
#include "ui/model/wire_log_model.hpp"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velkor::ui;

namespace {

ConversationTurn turn(int i, const std::string& status = "completed") {
    ConversationTurn t;
    t.turnId = "turn-" + std::to_string(i);
    t.role = i % 2 ? "assistant" : "user";
    t.content = "row " + std::to_string(i);
    t.status = status;
    return t;
}

// The keys a view following the model's signals holds.
struct Follower {
    explicit Follower(ConversationModel* m) : model(m) {
        QObject::connect(m, &QAbstractItemModel::rowsInserted, &context, [this](const QModelIndex&, int first, int last) {
            for (int i = first; i <= last; ++i) keys.insert(keys.begin() + i, model->row(i).key);
        });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, &context, [this](const QModelIndex&, int first, int last) {
            keys.erase(keys.begin() + first, keys.begin() + last + 1);
        });
    }
    std::vector<std::string> modelKeys() const {
        std::vector<std::string> out;
        for (int i = 0; i < model->size(); ++i) out.push_back(model->row(i).key);
        return out;
    }
    ConversationModel* model;
    QObject context;
    std::vector<std::string> keys;
};

TEST(ConversationModel, RowsComeInGoAndChangeOneAtATimeWithoutAReset) {
    WireLogModel wire(100);
    ConversationModel model(&wire);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Follower follower(&model);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    constexpr int window = 6;
    std::vector<ConversationTurn> rows;
    for (int i = 0; i < 20; ++i) {
        // The window keeps the newest rows: one comes in at the end, the oldest goes at the front.
        rows.push_back(turn(i));
        if (rows.size() > window) rows.erase(rows.begin());
        const auto before = inserted.count();
        model.setRows(rows);
        ASSERT_EQ(inserted.count(), before + 1) << i;
        ASSERT_EQ(inserted.back()[1].toInt(), model.size() - 1);
        ASSERT_EQ(follower.keys, follower.modelKeys()) << i;
    }
    EXPECT_EQ(model.size(), window);
    EXPECT_EQ(removed.count(), 20 - window);
    for (const auto& args : removed) EXPECT_EQ(args[1].toInt(), 0);
    EXPECT_EQ(changed.count(), 0);

    // A newer value of one row, and its disclosure: that row's dataChanged each.
    model.setData(model.index(2), true, ConversationModel::MetaExpandedRole);
    rows[2].status = "aborted";
    model.setRows(rows);
    ASSERT_EQ(changed.count(), 2);
    for (const auto& args : changed) {
        EXPECT_EQ(args[0].toModelIndex().row(), 2);
        EXPECT_EQ(args[1].toModelIndex().row(), 2);
    }
    EXPECT_EQ(model.index(2).data(ConversationModel::StatusRole).toString(), "aborted");
    EXPECT_TRUE(model.index(2).data(ConversationModel::MetaExpandedRole).toBool());
    // The same rows again change nothing; a wire entry naming an answer is that row's dataChanged.
    model.setRows(rows);
    EXPECT_EQ(changed.count(), 2);
    wire.prepend({rows[1].turnId, "velkor.llm.send", "fake", {}, "completed", 5, 1, 2, "t"});
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.back()[0].toModelIndex().row(), 1);
    ASSERT_TRUE(model.row(1).matched);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(follower.keys, follower.modelKeys());

    // A proposal and its completion are two rows of one turn.
    rows.push_back(turn(21, "tool_use"));
    rows.push_back(turn(21));
    model.setRows(rows);
    EXPECT_EQ(model.index(model.size() - 2).data(ConversationModel::KeyRole).toString(), "turn-21#tool");
    EXPECT_EQ(model.index(model.size() - 1).data(ConversationModel::KeyRole).toString(), "turn-21");
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(follower.keys, follower.modelKeys());
}

}  // namespace
