#pragma once

#include <memory>

#include "OrvixModel.hpp"

namespace orvix {

// The controller's services on a Linux desktop: the system clocks and timers, the X11 front
// window and the user's processes, the XDG autostart entry, systemd-logind, pkexec. The chooser
// window and the browser's DevTools runner belong to the application and are handed in.
ModelServices linuxServices(const ModelLocations &locations,
                            std::unique_ptr<ApplicationChooser> chooser,
                            std::unique_ptr<BrowserScriptRunner> browserScripts);

}  // namespace orvix
