#pragma once

#include <optional>
#include <string_view>

namespace orvix {

enum class Appearance { light, dark };

// Light or dark, as the desktop prefers. The desktop says so through the freedesktop
// appearance portal ("color-scheme"); without a portal the platform's own palette decides.
namespace OrvixAppearance {

// The portal's preference, none when no portal answers or it prefers neither.
std::optional<Appearance> portalPreference();
// The portal's preference, else whether the platform's window colour is dark.
Appearance desktopPreference();
// "light" or "dark"; none for anything else.
std::optional<Appearance> fromName(std::string_view name);

// Gives the application the palette, style and text size of `appearance`. The views take
// their colours from it, so this may be called again at any time.
void apply(Appearance appearance);
// Applies the desktop's preference and follows the portal when it changes. `forced` (for
// screenshots and tests, or a user who wants one look) wins over the desktop.
void follow(std::optional<Appearance> forced = std::nullopt);
// The appearance applied last; light before anything was applied.
Appearance current();

}  // namespace OrvixAppearance

}  // namespace orvix
