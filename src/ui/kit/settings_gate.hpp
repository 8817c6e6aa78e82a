// The application's settings window: a fixed title card, 300 x 200 on the iron background, with
// "VELKOR Settings Gate" in the system's monospaced font, 14 points, bold, in bronze. It offers
// no controls.
#pragma once

#include <QWidget>

class QLabel;

namespace velkor::ui {

class SettingsGateView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kWindowTitle = "VELKOR Settings";
    explicit SettingsGateView(QWidget* parent = nullptr);
    QLabel* title() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* title_;
};

}  // namespace velkor::ui
