#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace orvix {

// The browsers whose open tabs are pointed at the notice page during a session.
enum class SupportedBrowser { brave, safari, chrome, edge };

namespace SupportedBrowsers {

// In the order the tab guard goes through them and the website view lists their errors.
inline constexpr std::array<SupportedBrowser, 4> allCases = {
    SupportedBrowser::brave, SupportedBrowser::safari, SupportedBrowser::chrome,
    SupportedBrowser::edge};

std::string_view rawValue(SupportedBrowser browser);
std::optional<SupportedBrowser> fromRawValue(std::string_view rawValue);
// The name shown to the user.
std::string_view name(SupportedBrowser browser);
std::string_view bundleID(SupportedBrowser browser);
// Every identifier a running copy of the browser may carry: its bundle ID and the desktop-entry
// and package names it has on Linux. Safari only ever has its bundle ID.
const std::vector<std::string_view> &identifiers(SupportedBrowser browser);
// The browser a running application's identifier belongs to.
std::optional<SupportedBrowser> fromIdentifier(std::string_view identifier);

}  // namespace SupportedBrowsers

}  // namespace orvix
