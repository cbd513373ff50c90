#pragma once

#include <filesystem>
#include <string>

#include "LoginItemService.hpp"

namespace orvix {

// The restart helper as an XDG autostart entry, "~/.config/autostart/org.zorvane.guardian.desktop",
// whose Exec is the bundle's Contents/MacOS/OrvixGuardian. The desktop session starts it at
// login. It is enabled when the entry exists, is not switched off and starts this bundle's
// guardian; not found when the guardian executable is missing.
class XDGLoginItemService final : public LoginItemService {
public:
    XDGLoginItemService(const std::filesystem::path &home, const std::filesystem::path &bundle);

    Status status() override;
    void registerService() override;
    void unregisterService() override;
    void openSettings() override;

    const std::filesystem::path &entry() const { return entry_; }
    const std::filesystem::path &guardian() const { return guardian_; }

    // The entry's Exec value that starts `program` with no arguments.
    static std::string execValue(const std::filesystem::path &program);

private:
    std::filesystem::path entry_;
    std::filesystem::path guardian_;
};

}  // namespace orvix
