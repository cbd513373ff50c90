// Zorvane: the menu-bar application with its window. Started by the restart helper with
// "--supervised", or by the desktop at login with "Start in menu bar" on, it starts hidden in
// the menu bar. A second start hands its request to the running Zorvane and ends.
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ApplicationChooserWindow.hpp"
#include "DevToolsScriptRunner.hpp"
#include "LaunchOptions.hpp"
#include "LinuxServices.hpp"
#include "OrvixAppDelegate.hpp"
#include "OrvixAppearance.hpp"
#include "QuitSignals.hpp"
#include "SingleInstance.hpp"
#include "StartupPresentation.hpp"
#include "ZorvaneApp.hpp"

int main(int argc, char *argv[]) {
    using namespace orvix;
    const LaunchOptions launch = LaunchOptions::parse(
        std::vector<std::string>(argv + 1, argv + argc), std::getenv("DESKTOP_AUTOSTART_ID"));
    // The user's preferences live in ~/.config/Zorvane/Zorvane.conf.
    QCoreApplication::setOrganizationName(QStringLiteral("Zorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Zorvane"));

    // A later start asks for what the first start would have done: to show the window, or not.
    const bool startsHidden = StartupPresentation::shouldHideWindow(
        launch.supervised, launch.loginItem,
        QSettings().value(OrvixAppDelegate::startInMenuBarKey, false).toBool());
    SingleInstance::Start instance;
    try {
        instance = SingleInstance::start(
            SingleInstance::nameFor(::getuid()),
            startsHidden ? SingleInstance::Request::stayHidden : SingleInstance::Request::show, {});
    } catch (const std::exception &error) {
        // Better a second Zorvane than none at all.
        std::fprintf(stderr, "Zorvane cannot tell whether it runs already: %s\n", error.what());
        instance.outcome = SingleInstance::Outcome::claimed;
    }
    switch (instance.outcome) {
        case SingleInstance::Outcome::handedOver:
            return 0;
        case SingleInstance::Outcome::noAnswer:
            std::fputs("Zorvane is already running but does not answer.\n", stderr);
            return 1;
        case SingleInstance::Outcome::foreign:
            std::fputs("Another account holds Zorvane's place; this Zorvane runs on its own.\n",
                       stderr);
            break;
        case SingleInstance::Outcome::claimed:
            break;
    }

    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/AppIcon.svg")));
    std::optional<Appearance> appearance;
    if (launch.appearance) {
        appearance = OrvixAppearance::fromName(*launch.appearance);
        if (!appearance)
            std::fprintf(stderr, "Zorvane knows the appearances light and dark, not \"%s\".\n",
                         launch.appearance->c_str());
    }
    OrvixAppearance::follow(appearance);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.zorvane.app"));
    // Read already; programs Zorvane starts must not take themselves for login items.
    ::unsetenv("DESKTOP_AUTOSTART_ID");

    const ModelLocations locations = ModelLocations::system();
    ZorvaneApp entry(launch,
                     linuxServices(locations,
                                   std::make_unique<ApplicationChooserWindow>(
                                       ApplicationChooserWindow::installedApplications(
                                           ApplicationSources::forCurrentUser())),
                                   std::make_unique<DevToolsScriptRunner>()),
                     locations);
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, [] { QCoreApplication::quit(); });
    if (instance.instance)
        instance.instance->listen(
            [&entry](SingleInstance::Request request) { return entry.laterStart(request); });
    entry.start();
    return QApplication::exec();
}
