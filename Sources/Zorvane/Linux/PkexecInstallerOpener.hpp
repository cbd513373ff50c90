#pragma once

#include <string>

#include "InstallerOpener.hpp"

namespace orvix {

// Starts the setup or removal program through pkexec, which asks for an administrator.
class PkexecInstallerOpener final : public InstallerOpener {
public:
    // `program` is pkexec itself, looked up in PATH when it is a bare name.
    explicit PkexecInstallerOpener(std::string program = "pkexec") : program_(std::move(program)) {}

    bool open(const std::filesystem::path &package) override;

private:
    std::string program_;
};

}  // namespace orvix
