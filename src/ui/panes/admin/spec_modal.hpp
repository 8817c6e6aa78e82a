// The protocol document sheet: fetches the daemon's PROTOCOL.md once when shown and shows it as
// plain, selectable text; CLOSE dismisses it.
#pragma once

#include "ui/model/model.hpp"

#include <QWidget>

class QPlainTextEdit;
class QStackedWidget;

namespace velkor::ui {
class RackButton;
}

namespace velkor::ui::admin {

class SpecModal : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kUnavailable = "SPEC unavailable — the daemon did not return PROTOCOL.md's content.";

    explicit SpecModal(VelkorCore* core, QWidget* parent = nullptr);

    bool isLoading() const { return isLoading_; }
    QString content() const { return content_; }
    QPlainTextEdit* body() const { return body_; }
    RackButton* closeButton() const { return close_; }

signals:
    void closeRequested();

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    VelkorCore* core_;
    bool isLoading_ = true;
    bool fetched_ = false;
    QString content_;
    QStackedWidget* stack_;
    QPlainTextEdit* body_;
    RackButton* close_;
};

}  // namespace velkor::ui::admin
