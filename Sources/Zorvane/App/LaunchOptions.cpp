#include "LaunchOptions.hpp"

#include <algorithm>

namespace orvix {

LaunchOptions LaunchOptions::parse(const std::vector<std::string> &arguments,
                                   const char *autostartID) {
    const auto has = [&](const char *option) {
        return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
    };
    LaunchOptions options;
    options.supervised = has("--supervised");
    options.loginItem = has("--login-item") || (autostartID != nullptr && *autostartID != '\0');
    return options;
}

}  // namespace orvix
