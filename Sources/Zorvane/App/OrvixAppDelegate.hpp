#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "LaunchOptions.hpp"
#include "SystemLog.hpp"

class QMessageBox;
class QSessionManager;

namespace orvix {

class Clocks;
class MenuBarController;
class OrvixModel;

// What the application does at start, when it is opened again, when its window closes and
// when it is asked to quit: the window hides at start for the restart helper and for a login
// launch into the menu bar, the setup is offered once when the user looks at an installed
// copy, and while a session runs no quit request ends Zorvane.
class OrvixAppDelegate : public QObject {
    Q_OBJECT

public:
    // The user preference of "Start in menu bar".
    static constexpr const char *startInMenuBarKey = "startInMenuBar";
    // The setup is offered this long after the window was shown.
    static constexpr double setupOfferDelay = 3.0;

    explicit OrvixAppDelegate(LaunchOptions launch, QObject *parent = nullptr);
    ~OrvixAppDelegate() override;

    // Set when the main window's content is first shown; held weakly. `clocks` belong to the
    // model and time the setup offer.
    void setModel(OrvixModel &model, Clocks &clocks);
    // What brings the main window forward (the model's showWindow).
    void setShowWindow(std::function<void()> showWindow) { showWindow_ = std::move(showWindow); }

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // The user opened Zorvane again while it runs. Returns false: nothing further to do.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // Every quit request comes here; during a session it is refused with an alert.
    bool applicationShouldTerminate();

    void captureLoginLaunch();
    void prepareInitialWindow();
    void scheduleSetupIfNeeded();

    // False once the user asked for the window: a pending start-up hide then never happens.
    bool startupMayHideWindow() const { return startupMayHideWindow_; }
    void setStartupMayHideWindow(bool may) { startupMayHideWindow_ = may; }
    // The start-up hide is queued and may still happen: the window is not to be shown yet.
    bool startupHidePending() const { return startupHidePending_ && startupMayHideWindow_; }
    bool launchedAtLogin() const { return launchedAtLogin_; }
    bool setupOffered() const { return setupOffered_; }

    MenuBarController *menuBarController() const { return menuBarController_.get(); }
    void setMenuBarController(std::unique_ptr<MenuBarController> controller);

    // The open "Protection is still on" alert, if any.
    QMessageBox *alert() const { return alert_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void commitData(QSessionManager &manager);

    SystemLog logger_{"window"};
    LaunchOptions launch_;
    QPointer<OrvixModel> model_;
    Clocks *clocks_ = nullptr;
    std::function<void()> showWindow_;
    bool preparedInitialWindow_ = false;
    bool startupMayHideWindow_ = true;
    bool startupHidePending_ = false;
    // The observers of a closing main window and of the application being hidden.
    bool windowObserver_ = false;
    QMetaObject::Connection hideObserver_;
    bool setupScheduled_ = false;
    bool setupOffered_ = false;
    bool launchedAtLogin_ = false;
    std::unique_ptr<MenuBarController> menuBarController_;
    QMessageBox *alert_ = nullptr;
};

}  // namespace orvix
