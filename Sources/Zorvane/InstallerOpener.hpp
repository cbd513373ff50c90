#pragma once

#include <filesystem>

namespace orvix {

// Opens the setup or removal program with administrator approval (through pkexec on Linux).
class InstallerOpener {
public:
    virtual ~InstallerOpener() = default;
    // True once the request was accepted, that is the approval prompt has started; the
    // program's own outcome is learnt later from the services' status files.
    virtual bool open(const std::filesystem::path &package) = 0;
};

}  // namespace orvix
