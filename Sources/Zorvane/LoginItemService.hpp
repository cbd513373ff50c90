#pragma once

namespace orvix {

// The restart helper's registration with the desktop session: on Linux an XDG autostart
// entry that starts the bundle's guardian at login (XDGLoginItemService).
class LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound, unavailable };

    virtual ~LoginItemService() = default;
    virtual Status status() = 0;
    // Both throw an exception whose what() is the description shown to the user.
    virtual void registerService() = 0;
    virtual void unregisterService() = 0;
    // Opens the desktop's own settings of the programs started at login.
    virtual void openSettings() = 0;
};

}  // namespace orvix
