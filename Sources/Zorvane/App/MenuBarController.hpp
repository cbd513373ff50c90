#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>

#include "Clock.hpp"

namespace orvix {

class MenuBarPanel;
class OrvixModel;

// Zorvane's item in the desktop's tray: a shield that is half filled while a session runs.
// A plain click shows the main window; a right-click or a Control-click opens or closes the
// panel below the item.
class MenuBarController : public QObject {
    Q_OBJECT

public:
    MenuBarController(OrvixModel &model, std::function<void()> showWindow, const Clock &clock,
                      QObject *parent = nullptr);
    ~MenuBarController() override;

    // The item's click: `reason` as the tray reports it, `modifiers` the keys held at the time.
    void handleClick(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers);

    QSystemTrayIcon &item() { return *item_; }
    MenuBarPanel &popover() { return *popover_; }
    // "shield.lefthalf.filled" during a session, "shield" otherwise.
    const char *symbol() const { return symbol_; }

private:
    void showProtection(bool sessionRuns);
    void showPopover();

    QSystemTrayIcon *item_ = nullptr;
    std::unique_ptr<MenuBarPanel> popover_;
    QPointer<OrvixModel> model_;
    std::function<void()> showWindow_;
    QMetaObject::Connection protectionSubscription_;
    std::optional<bool> shownProtection_;
    const char *symbol_ = "";
};

}  // namespace orvix
