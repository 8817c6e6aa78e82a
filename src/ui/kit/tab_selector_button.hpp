// A tab of a row of tabs: its title over a 2-point underline, bronze when selected.
#pragma once

#include <QAbstractButton>

namespace velkor::ui {

class TabSelectorButton : public QAbstractButton {
    Q_OBJECT
public:
    TabSelectorButton(const QString& title, int index, QWidget* parent = nullptr);
    // The tab whose index is `active` is the selected one.
    void setActiveIndex(int active);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int index_;
    bool selected_ = false;
};

}  // namespace velkor::ui
