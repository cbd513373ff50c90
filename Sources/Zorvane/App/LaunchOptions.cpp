/*
 * Turns the command-line arguments and the autostart variable into LaunchOptions: the two flags by
 * exact match anywhere in the list, the appearance from either of its two spellings.
 */
#include "LaunchOptions.hpp"

#include <algorithm>
#include <iterator>

namespace orvix {

LaunchOptions LaunchOptions::parse(const std::vector<std::string> &arguments,
                                   const char *autostartID) {
    const auto has = [&](const char *option) {
        return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
    };
    LaunchOptions options;
    options.supervised = has("--supervised");
    // An empty DESKTOP_AUTOSTART_ID counts as not set.
    options.loginItem = has("--login-item") || (autostartID != nullptr && *autostartID != '\0');
    for (auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
        // Prefix test; 13 is the length of "--appearance=". A later appearance replaces an earlier
        // one, and a final bare "--appearance" is ignored.
        if (argument->rfind("--appearance=", 0) == 0)
            options.appearance = argument->substr(13);
        else if (*argument == "--appearance" && std::next(argument) != arguments.end())
            options.appearance = *std::next(argument);
    }
    return options;
}

}  // namespace orvix
