/*
 * Builds the one model from the services handed in, on first use, and wires it to the main window,
 * the menu-bar controller and the delegate. start runs the delegate's launch steps and then opens
 * a window. Opening a window goes through contentAppeared, which gives the delegate, the model and
 * the menu-bar controller the same show action. showMainWindow and laterStart answer later
 * requests by reusing the first existing window or opening a new one. Once the model asks to quit,
 * later starts are told to hand over.
 */
#include "ZorvaneApp.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <stdexcept>

#include "MainWindow.hpp"
#include "MenuBarController.hpp"

namespace orvix {

ZorvaneApp::ZorvaneApp(LaunchOptions launch, ModelServices services, ModelLocations locations,
                       QObject *parent)
    : QObject(parent),
      services_(std::move(services)),
      locations_(std::move(locations)),
      clocks_(services_->clocks.get()),
      delegate_(std::move(launch)) {
    // Checked here because contentAppeared and the menu-bar controller dereference the clocks
    // later.
    if (clocks_ == nullptr) throw std::invalid_argument("the application needs clocks");
}

ZorvaneApp::~ZorvaneApp() {
    // The windows show the model; they go first.
    for (MainWindow *window : MainWindow::all()) delete window;
    delegate_.setMenuBarController(nullptr);
}

OrvixModel &ZorvaneApp::model() {
    if (!model_) {
        // The services move out once, so the model can only be built once; after reset only model_
        // can tell whether it exists.
        model_ = std::make_unique<OrvixModel>(std::move(*services_), locations_);
        services_.reset();
        model_->setQuitApplication([this] {
            handingOver_ = true;
            // Quit is posted with zero delay, so it runs from the event loop after the model's
            // callback has returned, not inside it.
            QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
        });
    }
    return *model_;
}

void ZorvaneApp::start() {
    delegate_.applicationWillFinishLaunching();
    delegate_.applicationDidFinishLaunching();
    openWindow();
}

void ZorvaneApp::openWindow() {
    auto *window = new MainWindow(model());
    // Runs before the hidden check, so a window kept hidden at start-up still has the model, the
    // menu bar and the boot lease set up.
    contentAppeared();
    // Shown unless the start-up hides it: it then never flashes on screen.
    if (delegate_.startupHidePending()) return;
    window->show();
    window->raise();
    window->activateWindow();
}

void ZorvaneApp::contentAppeared() {
    delegate_.setModel(model(), *clocks_);
    const auto show = [this] { showMainWindow(); };
    model().setShowWindow(show);
    delegate_.setShowWindow(show);
    // Created only once; a window that showMainWindow opens later keeps the existing controller.
    if (delegate_.menuBarController() == nullptr)
        delegate_.setMenuBarController(
            std::make_unique<MenuBarController>(model(), show, *clocks_));
    model().setEditingWindowOpen(true);
    model().writeBootLease();
    delegate_.prepareInitialWindow();
}

void ZorvaneApp::showMainWindow() {
    delegate_.setStartupMayHideWindow(false);
    model().setEditingWindowOpen(true);
    model().writeBootLease();
    const auto windows = MainWindow::all();
    if (windows.isEmpty()) {
        openWindow();
    } else {
        MainWindow *window = windows.first();
        // Clears only the minimised flag, so a maximised or full-screen state survives.
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
    }
    delegate_.scheduleSetupIfNeeded();
}

SingleInstance::Answer ZorvaneApp::laterStart(SingleInstance::Request request) {
    // During a hand-over, or while the model copies itself to the applications folder, the later
    // start is told to hand over instead of being served here.
    if (handingOver_ || (model_ && model_->copyingToApplications()))
        return SingleInstance::Answer::handOver;
    if (request == SingleInstance::Request::show) {
        MainWindow *visible = nullptr;
        for (MainWindow *window : MainWindow::all())
            if (window->isVisible() && !window->isMinimized()) visible = window;
        // Opening an application that runs brings its windows to the front before anything
        // else; here nobody does that for us.
        if (visible != nullptr) {
            visible->raise();
            visible->activateWindow();
        }
        delegate_.applicationShouldHandleReopen(visible != nullptr);
    }
    return SingleInstance::Answer::done;
}

}  // namespace orvix
