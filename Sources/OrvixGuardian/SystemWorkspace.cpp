/*
 * Answers workspace requests: the running list comes from applications_, and bundles are launched
 * hidden.
 */
#include "SystemWorkspace.hpp"

#include "ApplicationLauncher.hpp"

namespace orvix {

std::vector<RunningApplication> SystemWorkspace::runningApplications() {
    return applications_.list();
}

void SystemWorkspace::openApplication(const std::filesystem::path &bundle,
                                      const std::vector<std::string> &arguments,
                                      Completion completion) {
    // The completion runs before this returns, with nullopt on success or the failure's message
    // text.
    completion(ApplicationLauncher::tryOpenHidden(bundle, arguments));
}

}  // namespace orvix
