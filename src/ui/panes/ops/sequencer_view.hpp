// The day planner pane: today's tasks, "GENERATE PLAN" and a new-task field with "ADD TASK".
#pragma once

#include "ui/kit/theme.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>

#include <nlohmann/json.hpp>

// Declares the day planner pane and the row widget it builds for each task. The pane reloads whole
// days and replaces its rows, so a TaskRow pointer is valid only until the next answer.
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velkor::ui {
class RackChip;
class VelkorCore;
}  // namespace velkor::ui

namespace velkor::ui::ops {

// The chip tone of a task's priority.
Tone priorityTone(const QString& priority);

class TaskRow : public QWidget {
    Q_OBJECT
public:
    // Reads the task during construction and keeps no reference to it.
    explicit TaskRow(const nlohmann::json& task, QWidget* parent = nullptr);
    bool done() const { return done_; }
    QLabel* titleLabel() const { return title_; }
    RackChip* priorityChip() const { return chip_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool done_ = false;
    QLabel* title_;
    // Stays null when the task has no priority text.
    RackChip* chip_ = nullptr;
};

class SequencerView : public QWidget {
    Q_OBJECT
public:
    using Today = std::function<QString()>;
    // The clock can be supplied so that a test can fix the day; an empty one falls back to the
    // local date.
    explicit SequencerView(VelkorCore* core, QWidget* parent = nullptr, Today today = {});

    void loadDay();
    bool isLoading() const { return loading_ > 0; }
    QList<TaskRow*> rows() const { return rows_; }
    QLabel* emptyState() const { return empty_; }
    QLineEdit* titleField() const { return title_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* generateButton() const { return generate_; }
    RackChip* dayChip() const { return day_; }

protected:
    void showEvent(QShowEvent*) override;

private:
    void showTasks(const nlohmann::json& tasks);
    QPointer<VelkorCore> core_;
    Today today_;
    // Rises with each request and drops straight to 0 at the first answer, so it does not count
    // the answers still due.
    int loading_ = 0;
    // Limits the load on show to the first time.
    bool shownOnce_ = false;
    RackChip* day_;
    QPushButton* generate_;
    QVBoxLayout* list_;
    QProgressBar* busy_;
    QLabel* empty_;
    QList<TaskRow*> rows_;
    QLineEdit* title_;
    QPushButton* add_;
};

}  // namespace velkor::ui::ops
