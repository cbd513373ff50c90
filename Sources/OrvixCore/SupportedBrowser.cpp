/*
 * Maps each SupportedBrowser to its raw value, display name, bundle ID and the identifiers a
 * running copy may carry. It reads these from static tables indexed by the enum's integer value.
 * Reverse lookups scan allCases in order.
 */
#include "SupportedBrowser.hpp"

namespace orvix::SupportedBrowsers {

namespace {

struct Description {
    std::string_view rawValue;
    std::string_view name;
    std::string_view bundleID;
};

const Description &describe(SupportedBrowser browser) {
    // The rows must stay in the enum's declaration order, because the enum's integer value is the
    // index. A new enum case needs a row here at the same position.
    static constexpr Description descriptions[] = {
        {"brave", "Brave", "com.brave.Browser"},
        {"safari", "Safari", "com.apple.Safari"},
        {"chrome", "Chrome", "com.google.Chrome"},
        {"edge", "Edge", "com.microsoft.edgemac"},
    };
    return descriptions[static_cast<int>(browser)];
}

}  // namespace

std::string_view rawValue(SupportedBrowser browser) {
    return describe(browser).rawValue;
}

std::optional<SupportedBrowser> fromRawValue(std::string_view rawValue) {
    // The comparison is exact and case-sensitive. The first match in allCases order wins, and an
    // unknown string gives none.
    for (auto browser : allCases)
        if (describe(browser).rawValue == rawValue) return browser;
    return std::nullopt;
}

std::string_view name(SupportedBrowser browser) {
    return describe(browser).name;
}

std::string_view bundleID(SupportedBrowser browser) {
    return describe(browser).bundleID;
}

const std::vector<std::string_view> &identifiers(SupportedBrowser browser) {
    // These lists are indexed like the descriptions above, so they follow the enum's order too.
    static const std::vector<std::string_view> lists[] = {
        {"com.brave.Browser", "brave-browser"},
        {"com.apple.Safari"},
        {"com.google.Chrome", "google-chrome", "chromium", "org.chromium.Chromium"},
        {"com.microsoft.edgemac", "com.microsoft.Edge", "microsoft-edge"},
    };
    return lists[static_cast<int>(browser)];
}

std::optional<SupportedBrowser> fromIdentifier(std::string_view identifier) {
    // If two browsers ever listed the same identifier, the one earlier in allCases would be
    // returned.
    for (auto browser : allCases)
        for (auto known : identifiers(browser))
            if (known == identifier) return browser;
    return std::nullopt;
}

}  // namespace orvix::SupportedBrowsers
