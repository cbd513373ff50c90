#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Clock.hpp"
#include "Instant.hpp"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace orvix {

class OrvixModel;

// The panel that opens from the menu-bar item: the session's state, each group's time left
// with its access button, the running access wait, and the ways to the window and out.
// Transient: a click anywhere else closes it.
class MenuBarPanel : public QWidget {
    Q_OBJECT

public:
    // `clock` says the instant the session countdown is counted against.
    MenuBarPanel(OrvixModel &model, std::function<void()> showMainWindow, const Clock &clock,
                 QWidget *parent = nullptr);
    ~MenuBarPanel() override;

    // Writes every text and enabling from the model's state: the one place that decides them.
    void refresh();
    // When a click elsewhere last closed the panel.
    std::chrono::steady_clock::time_point closedByClickAt() const { return closedByClickAt_; }

signals:
    // A press outside the panel, which closes it; where, and with which button.
    void pressedOutside(QPoint globalPosition, Qt::MouseButton button,
                        Qt::KeyboardModifiers modifiers);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    struct GroupRow {
        std::string groupID;
        QLabel *remaining = nullptr;
        QPushButton *access = nullptr;
    };

    void rebuildGroupRows();
    void startCountdown();

    QPointer<OrvixModel> model_;
    std::function<void()> showMainWindow_;
    const Clock &clock_;

    QLabel *status_ = nullptr;
    QLabel *countdown_ = nullptr;
    QVBoxLayout *groupRows_ = nullptr;
    std::vector<GroupRow> rows_;
    QLabel *accessRequest_ = nullptr;
    QTimer *countdownTimer_ = nullptr;
    std::chrono::steady_clock::time_point closedByClickAt_;

    // Shared by every panel: the instant the once-a-second refresh is counted from.
    static std::optional<Instant> timerAnchor;
};

}  // namespace orvix
