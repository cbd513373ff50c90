/*
 * Decides the application's life cycle: whether the main window starts hidden, when setup is
 * offered, and whether a quit or logout goes ahead. As an event filter on the application it sees
 * every Quit event and the main windows' Close events. Until setModel has been called, every quit
 * is let through and setup is never offered. prepareInitialWindow acts only once; its hide is
 * deferred, and a reopen before it runs cancels it.
 */
#include "OrvixAppDelegate.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QSettings>
#include <QTimer>

#include "Clocks.hpp"
#include "MainWindow.hpp"
#include "MenuBarController.hpp"
#include "OrvixModel.hpp"
#include "StartupPresentation.hpp"

namespace orvix {

OrvixAppDelegate::OrvixAppDelegate(LaunchOptions launch, QObject *parent)
    : QObject(parent), launch_(std::move(launch)) {
    // Every quit request reaches the application object as a Quit event, whoever sent it.
    qApp->installEventFilter(this);
    // Direct, so the session manager gets its answer, cancel or not, before this call returns.
    connect(qApp, &QGuiApplication::commitDataRequest, this, &OrvixAppDelegate::commitData,
            Qt::DirectConnection);
}

OrvixAppDelegate::~OrvixAppDelegate() {
    qApp->removeEventFilter(this);
}

void OrvixAppDelegate::setModel(OrvixModel &model, Clocks &clocks) {
    model_ = &model;
    clocks_ = &clocks;
}

void OrvixAppDelegate::setMenuBarController(std::unique_ptr<MenuBarController> controller) {
    menuBarController_ = std::move(controller);
}

void OrvixAppDelegate::applicationWillFinishLaunching() {
    QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    captureLoginLaunch();
}

void OrvixAppDelegate::applicationDidFinishLaunching() {
    captureLoginLaunch();
}

// The desktop tells an autostarted program through its environment, read once at the start.
void OrvixAppDelegate::captureLoginLaunch() {
    // Only ever sets the flag, so calling it again from each launch step is harmless.
    if (launch_.loginItem) launchedAtLogin_ = true;
}

void OrvixAppDelegate::prepareInitialWindow() {
    if (preparedInitialWindow_) return;
    preparedInitialWindow_ = true;

    // Turns on the Close branch of eventFilter.
    windowObserver_ = true;
    hideObserver_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                            [this](Qt::ApplicationState state) {
                                // Hiding the whole application counts, for the model, as closing
                                // its main window.
                                if (state == Qt::ApplicationHidden && model_)
                                    model_->mainWindowClosed();
                            });

    const bool startInMenuBar = QSettings().value(startInMenuBarKey, false).toBool();
    const bool supervised = launch_.supervised;
    captureLoginLaunch();
    const bool hide =
        StartupPresentation::shouldHideWindow(supervised, launchedAtLogin_, startInMenuBar);
    if (!hide) {
        scheduleSetupIfNeeded();
        return;
    }
    // Deferred to the next loop pass, so a reopen arriving first clears startupMayHideWindow_ and
    // the window stays.
    startupHidePending_ = true;
    QTimer::singleShot(0, this, [this] {
        startupHidePending_ = false;
        if (!startupMayHideWindow_) return;
        if (model_) model_->mainWindowClosed();
        // Only off the screen: the window is not closed.
        for (MainWindow *window : MainWindow::all()) window->hide();
    });
}

// Offers the setup by itself at most once a run, only for an installed copy whose window the
// user is looking at, and never during a session.
void OrvixAppDelegate::scheduleSetupIfNeeded() {
    // setupScheduled_ keeps a second timer from starting while one waits; setupOffered_ caps it at
    // one offer a run. Without clocks it is never scheduled.
    if (setupScheduled_ || setupOffered_ || clocks_ == nullptr) return;
    setupScheduled_ = true;
    clocks_->after(setupOfferDelay, this, [this] {
        setupScheduled_ = false;
        // Every condition is checked again when the delay ends, since the session, setup or the
        // window may have changed meanwhile.
        if (!model_ || !model_->isInApplications() || model_->configuration().blockingEnabled ||
            model_->setupInProgress() ||
            QGuiApplication::applicationState() != Qt::ApplicationActive)
            return;
        bool windowVisible = false;
        for (MainWindow *window : MainWindow::all())
            windowVisible = windowVisible || window->isVisible();
        if (!windowVisible) return;
        // Statuses are refreshed first; setup is offered only if either service is not current.
        model_->refreshBootStatus();
        model_->refreshWebStatus();
        if (model_->bootServiceCurrent() && model_->webServiceCurrent()) return;
        // Set only when setup is actually offered, so a check that bailed out lets a later call
        // schedule again.
        setupOffered_ = true;
        model_->openCombinedSetup();
    });
}

bool OrvixAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    logger_.notice(std::string("Received application reopen event; a window is visible: ") +
                   (hasVisibleWindows ? "true" : "false"));
    // Returns false in both cases; with no window visible it shows one and cancels any pending
    // startup hide.
    if (hasVisibleWindows) return false;
    startupMayHideWindow_ = false;
    if (showWindow_) showWindow_();
    return false;
}

bool OrvixAppDelegate::applicationShouldTerminate() {
    // Without a session a quit always goes ahead.
    if (!model_ || !model_->configuration().blockingEnabled) return true;
    // exec below runs a nested loop, so another quit request can arrive while the alert is open.
    if (alert_ != nullptr) {
        // One alert answers every request that arrives while it is open.
        alert_->raise();
        alert_->activateWindow();
        return false;
    }

    // Without clocks the system time decides whether the session is locked.
    const Instant now = clocks_ != nullptr ? clocks_->now() : Instant::now();
    QMessageBox alert;
    alert.setIcon(QMessageBox::Information);
    alert.setWindowTitle(QStringLiteral("Zorvane"));
    alert.setText(QStringLiteral("Protection is still on"));
    alert.setInformativeText(
        model_->configuration().isSessionLocked(now)
            ? QStringLiteral("Zorvane stays running until the session ends. Open the window to "
                             "see the deadline.")
            : QStringLiteral("End the imported protection through settings access before "
                             "quitting."));
    QPushButton *keepRunning =
        alert.addButton(QStringLiteral("Keep running"), QMessageBox::AcceptRole);
    QPushButton *showZorvane =
        alert.addButton(QStringLiteral("Show Zorvane"), QMessageBox::ActionRole);
    alert.setDefaultButton(keepRunning);
    alert.setEscapeButton(keepRunning);

    alert_ = &alert;
    // Blocks here until answered; alert_ is cleared right after, so it never points at the
    // destroyed stack object.
    alert.exec();
    alert_ = nullptr;
    if (alert.clickedButton() == showZorvane && showWindow_) showWindow_();
    // During a session quitting is always refused; the alert only explains and offers the window.
    return false;
}

// Logging out asks every application to agree first; during a session Zorvane does not.
void OrvixAppDelegate::commitData(QSessionManager &manager) {
    // No session: returning without cancel lets the logout go on.
    if (!model_ || !model_->configuration().blockingEnabled) return;
    // With interaction allowed the alert is shown first; the logout is cancelled either way.
    if (manager.allowsInteraction()) {
        applicationShouldTerminate();
        manager.release();
    }
    manager.cancel();
}

bool OrvixAppDelegate::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Quit && watched == qApp) {
        // Returning false lets the Quit event reach the application; ignoring and returning true
        // swallows it.
        if (applicationShouldTerminate()) return false;
        event->ignore();
        return true;
    }
    // Returns false after telling the model, so the window still closes.
    if (windowObserver_ && event->type() == QEvent::Close) {
        auto *window = qobject_cast<MainWindow *>(watched);
        if (window != nullptr && window->windowTitle() == QLatin1String(MainWindow::title) &&
            model_)
            model_->mainWindowClosed();
    }
    return false;
}

}  // namespace orvix
