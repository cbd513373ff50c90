#include "MenuBarController.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <chrono>

#include "MenuBarPanel.hpp"
#include "OrvixModel.hpp"
#include "OrvixUI.hpp"

namespace orvix {

MenuBarController::MenuBarController(OrvixModel &model, std::function<void()> showWindow,
                                     const Clock &clock, QObject *parent)
    : QObject(parent), model_(&model), showWindow_(std::move(showWindow)) {
    item_ = new QSystemTrayIcon(this);
    popover_ = std::make_unique<MenuBarPanel>(model, showWindow_, clock);

    connect(item_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                handleClick(reason, QGuiApplication::queryKeyboardModifiers());
            });
    item_->setToolTip(QStringLiteral("Zorvane"));
    // A click on the item while the panel is open reaches the panel, not the item.
    connect(popover_.get(), &MenuBarPanel::pressedOutside, this,
            [this](QPoint position, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
                if (!item_->geometry().contains(position)) return;
                handleClick(button == Qt::LeftButton    ? QSystemTrayIcon::Trigger
                            : button == Qt::RightButton ? QSystemTrayIcon::Context
                                                        : QSystemTrayIcon::MiddleClick,
                            modifiers);
            });

    // Only changes of the session's state redraw the icon, and the current one at once.
    protectionSubscription_ = connect(&model, &OrvixModel::changed, this, [this] {
        if (model_) showProtection(model_->configuration().blockingEnabled);
    });
    showProtection(model.configuration().blockingEnabled);
    // Where the desktop has no tray yet, Qt shows the item once one appears.
    item_->show();
}

MenuBarController::~MenuBarController() = default;

void MenuBarController::showProtection(bool sessionRuns) {
    if (shownProtection_ == sessionRuns) return;
    shownProtection_ = sessionRuns;
    symbol_ = sessionRuns ? "shield.lefthalf.filled" : "shield";
    // The tray's background belongs to the desktop, light or dark: the accent reads on both.
    item_->setIcon(OrvixUI::symbolIcon(QLatin1String(symbol_), OrvixUI::accent()));
}

void MenuBarController::handleClick(QSystemTrayIcon::ActivationReason reason,
                                    Qt::KeyboardModifiers modifiers) {
    const bool panelClick =
        reason == QSystemTrayIcon::Context ||
        (reason == QSystemTrayIcon::Trigger && modifiers.testFlag(Qt::ControlModifier));
    if (panelClick) {
        // The press of a click on the item while the panel is open closes the panel before the
        // item hears of the click: that click has toggled it already.
        const bool closedByThisClick =
            std::chrono::steady_clock::now() - popover_->closedByClickAt() <
            std::chrono::milliseconds(300);
        if (popover_->isVisible())
            popover_->hide();
        else if (!closedByThisClick)
            showPopover();
        return;
    }
    popover_->hide();
    if (showWindow_) showWindow_();
}

// Below the item, as far as the screen allows; where the tray does not say where the item is,
// at the pointer, which has just clicked it.
void MenuBarController::showPopover() {
    QRect anchor = item_->geometry();
    if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen *screen = QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();

    popover_->adjustSize();
    const QSize size = popover_->size();
    QPoint origin(anchor.center().x() - size.width() / 2, anchor.bottom() + 1);
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        if (origin.y() + size.height() > area.bottom()) origin.setY(anchor.top() - size.height());
        origin.setX(std::clamp(origin.x(), area.left(),
                               std::max(area.left(), area.right() - size.width())));
        origin.setY(std::clamp(origin.y(), area.top(),
                               std::max(area.top(), area.bottom() - size.height())));
    }
    popover_->move(origin);
    popover_->show();
}

}  // namespace orvix
