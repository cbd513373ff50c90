/*
 * Assembles the Linux set of model services. It builds the clocks, workspace, autostart entry,
 * logind events and pkexec installer opener itself, and moves in the chooser and browser-script
 * runner that the caller owns.
 */
#include "LinuxServices.hpp"

#include "LinuxWorkspace.hpp"
#include "LogindSessionEvents.hpp"
#include "PkexecInstallerOpener.hpp"
#include "SystemClocks.hpp"
#include "XDGLoginItemService.hpp"

namespace orvix {

ModelServices linuxServices(const ModelLocations &locations,
                            std::unique_ptr<ApplicationChooser> chooser,
                            std::unique_ptr<BrowserScriptRunner> browserScripts) {
    ModelServices services;
    services.clocks = std::make_unique<SystemClocks>();
    services.workspace = std::make_unique<LinuxWorkspace>();
    services.loginItems = std::make_unique<XDGLoginItemService>(locations.home, locations.bundle);
    services.sessionEvents = std::make_unique<LogindSessionEvents>();
    // Both handed-in pointers are moved, so the caller's copies are empty afterwards, and a null
    // one stays null in the services.
    services.chooser = std::move(chooser);
    services.installer = std::make_unique<PkexecInstallerOpener>();
    services.browserScripts = std::move(browserScripts);
    return services;
}

}  // namespace orvix
