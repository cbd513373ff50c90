#pragma once

#include <QObject>

#include <memory>
#include <optional>

#include "LaunchOptions.hpp"
#include "OrvixAppDelegate.hpp"
#include "OrvixModel.hpp"
#include "SingleInstance.hpp"

namespace orvix {

// The application entry: the one OrvixModel, created when first needed and kept for the life
// of the process, the main window that shows it, the menu-bar item and the delegate that
// decides about start, reopen and quit.
class ZorvaneApp : public QObject {
    Q_OBJECT

public:
    // The model is built from `services` and `locations` when first needed.
    ZorvaneApp(LaunchOptions launch, ModelServices services, ModelLocations locations,
               QObject *parent = nullptr);
    ~ZorvaneApp() override;

    // Finishes launching and opens the main window, which stays hidden when the start-up
    // says so.
    void start();
    // Brings the main window forward, opening a new one when it was closed. The model's
    // showWindow.
    void showMainWindow();
    // A later start of Zorvane handed its request over (the reopen rule).
    SingleInstance::Answer laterStart(SingleInstance::Request request);

    OrvixModel &model();
    OrvixAppDelegate &delegate() { return delegate_; }

private:
    void openWindow();
    void contentAppeared();

    std::optional<ModelServices> services_;
    ModelLocations locations_;
    Clocks *clocks_ = nullptr;
    std::unique_ptr<OrvixModel> model_;
    OrvixAppDelegate delegate_;
    // The model asked to quit after opening the copy in the applications folder: a start of
    // that copy takes over from this process.
    bool handingOver_ = false;
};

}  // namespace orvix
