/*
 * Tests BrowserTabPolicy and the table of supported browsers. script() renders a per-browser
 * script that walks every tab of every window. It redirects a tab to a local blocked page when the
 * tab's http or https host matches a blocked domain and the clock is still before a deadline in
 * whole seconds. The script returns "not-running", "partial" or "ok". The tests pin one rendering
 * byte for byte, then check how domains are normalised, how the deadline is rounded, which inputs
 * are refused, how hosts match, and how browsers map to raw values, names and identifiers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "BrowserTabPolicy.hpp"

namespace orvix {
namespace {

const std::string page =
    "file:///Applications/Zorvane.app/Contents/Resources/Odd\"Dir\\x/Blocked.html";

// Written out from the template line by line: indentation in blanks, no line feed at the end.
const std::string braveGolden = R"SCRIPT(use framework "Foundation"
use scripting additions

on isBlocked(hostValue, blockedHosts)
    repeat with blockedHost in blockedHosts
        set suffixHost to contents of blockedHost
        if hostValue is suffixHost or hostValue ends with ("." & suffixHost) then return true
    end repeat
    return false
end isBlocked

on run
    set blockedHosts to {"example.com", "news.example.org"}
    set partialCheck to false
    if application id "com.brave.Browser" is not running then return "not-running"
    tell application id "com.brave.Browser"
        repeat with browserWindow in windows
            repeat with browserTab in tabs of browserWindow
                try
                    set pageURL to URL of browserTab
                    set parsedURL to current application's NSURL's URLWithString:pageURL
                    if parsedURL is not missing value then
                        set urlScheme to parsedURL's |scheme|()
                        set urlHost to parsedURL's |host|()
                        if urlScheme is not missing value and urlHost is not missing value then
                            set schemeText to (urlScheme's lowercaseString()) as text
                            set hostText to (urlHost's lowercaseString()) as text
                            if hostText ends with "." and (length of hostText) > 1 then set hostText to text 1 thru -2 of hostText
                            if (schemeText is "http" or schemeText is "https") and (my isBlocked(hostText, blockedHosts)) then
                                set nowSeconds to (current application's NSDate's |date|()'s timeIntervalSince1970()) as real
                                if nowSeconds < 1765400000 and (URL of browserTab) is pageURL then
                                    set URL of browserTab to "file:///Applications/Zorvane.app/Contents/Resources/Odd\"Dir\\x/Blocked.html"
                                end if
                            end if
                        end if
                    end if
                on error
                    set partialCheck to true
                end try
            end repeat
        end repeat
    end tell
    if partialCheck then return "partial"
    return "ok"
end run)SCRIPT";

// The input domains " example.com", "EXAMPLE.com" and "News.Example.org." come out as
// "example.com" and "news.example.org". They are trimmed, lower-cased, stripped of the trailing
// dot, merged when duplicated, and listed in sorted order here. The deadline 1765400000.75 becomes
// 1765400000. Before changing a tab, the script reads its URL again, so a tab that moved on in the
// meantime is left alone.
TEST(BrowserTabPolicy, ScriptIsByteForByte) {
    const auto script = BrowserTabPolicy::script(
        {"News.Example.org.", " example.com", "EXAMPLE.com"},
        Instant::fromUnixSeconds(1765400000.75), SupportedBrowser::brave, page);
    EXPECT_EQ(script, braveGolden);
    // 44 line feeds means 45 lines with no line feed at the end.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 44);
}

TEST(BrowserTabPolicy, ScriptNamesTheBrowserAndWholeSeconds) {
    for (auto browser : SupportedBrowsers::allCases) {
        // Each browser's bundle ID appears in both the running check and the tell block. An
        // upper-case FILE scheme is accepted. The deadline -0.5 becomes -1, so it is floored, not
        // truncated toward zero.
        const auto script = BrowserTabPolicy::script({"a.com"}, Instant::fromUnixSeconds(-0.5),
                                                     browser, "FILE:///tmp/Blocked.html");
        const std::string bundle(SupportedBrowsers::bundleID(browser));
        EXPECT_NE(script.find("    if application id \"" + bundle +
                              "\" is not running then return \"not-running\"\n"),
                  std::string::npos);
        EXPECT_NE(script.find("    tell application id \"" + bundle + "\"\n"), std::string::npos);
        EXPECT_NE(script.find("if nowSeconds < -1 and"), std::string::npos);
    }
    // A deadline far in the future is still written as a plain integer, 12345678901234, with no
    // exponent.
    const auto far = BrowserTabPolicy::script({"a.com"}, Instant::fromUnixSeconds(12345678901234.9),
                                              SupportedBrowser::edge, page);
    EXPECT_NE(far.find("if nowSeconds < 12345678901234 and"), std::string::npos);
}

// An empty domain list, a NaN or infinite deadline, and a blocked-page URL that is not a file URL
// all get the same no-rules message. An IP address or the connection-check domain anywhere in the
// list gets its own message instead.
TEST(BrowserTabPolicy, RefusedInputs) {
    const std::string noRules = "No active browser website rules.";
    const Instant deadline = Instant::fromUnixSeconds(2e9);
    auto failure = [](const std::vector<std::string> &domains, Instant at, const std::string &url) {
        try {
            BrowserTabPolicy::script(domains, at, SupportedBrowser::safari, url);
            return std::string();
        } catch (const WebProtectionError &error) {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(failure({}, deadline, page), noRules);
    EXPECT_EQ(failure({"a.com"}, Instant{NAN}, page), noRules);
    EXPECT_EQ(failure({"a.com"}, Instant{INFINITY}, page), noRules);
    EXPECT_EQ(failure({"a.com"}, deadline, "https://example.com/Blocked.html"), noRules);
    EXPECT_EQ(failure({"a.com"}, deadline, "/tmp/Blocked.html"), noRules);
    EXPECT_EQ(failure({"a.com"}, deadline, "fil"), noRules);
    EXPECT_EQ(failure({"a.com", "10.0.0.1"}, deadline, page),
              "Enter a valid domain, not an IP address or a block-list pattern.");
    EXPECT_EQ(failure({"a.com", "cleanbrowsing.org"}, deadline, page),
              "The connection-check domain cannot be added.");
    // An empty result means the call did not throw.
    EXPECT_EQ(failure({"a.com"}, deadline, page), "");
}

// A host matches a domain when it equals the domain or ends with a dot followed by it. Case, and
// leading or trailing dots, are ignored, so "..example.com.." matches. Suffixes that do not fall
// on a dot, such as "badexample.com", do not match. Neither does a bare top-level label, an empty
// host, or an empty domain list.
TEST(BrowserTabPolicy, Matches) {
    const std::vector<std::string> domains = {"example.com", "news.example.org"};
    const std::vector<std::pair<std::string, bool>> cases = {
        {"example.com", true},
        {"EXAMPLE.com.", true},
        {"www.example.com", true},
        {".example.com", true},
        {"..example.com..", true},
        {"a.b.news.example.org", true},
        {"badexample.com", false},
        {"example.org", false},
        {"example.com.evil", false},
        {"com", false},
        {"", false},
        {"...", false},
        {"example.org.news", false},
    };
    for (const auto &[host, expected] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(BrowserTabPolicy::matches(host, domains), expected);
    }
    EXPECT_FALSE(BrowserTabPolicy::matches("example.com", {}));
}

TEST(SupportedBrowser, CasesAndRawValues) {
    const std::vector<std::tuple<SupportedBrowser, const char *, const char *, const char *>>
        table = {
            {SupportedBrowser::brave, "brave", "Brave", "com.brave.Browser"},
            {SupportedBrowser::safari, "safari", "Safari", "com.apple.Safari"},
            {SupportedBrowser::chrome, "chrome", "Chrome", "com.google.Chrome"},
            {SupportedBrowser::edge, "edge", "Edge", "com.microsoft.edgemac"},
        };
    // The table is in the order of allCases, so its index also checks that order.
    ASSERT_EQ(SupportedBrowsers::allCases.size(), table.size());
    // Keying a map by the enum needs a hash for it. Ending with four keys shows the four cases are
    // distinct.
    std::unordered_map<SupportedBrowser, int> keyed;
    for (std::size_t index = 0; index < table.size(); ++index) {
        const auto &[browser, raw, name, bundle] = table[index];
        EXPECT_EQ(SupportedBrowsers::allCases[index], browser);
        EXPECT_EQ(SupportedBrowsers::rawValue(browser), raw);
        EXPECT_EQ(SupportedBrowsers::name(browser), name);
        EXPECT_EQ(SupportedBrowsers::bundleID(browser), bundle);
        EXPECT_EQ(SupportedBrowsers::fromRawValue(raw), browser);
        keyed[browser] = int(index);
    }
    EXPECT_EQ(keyed.size(), 4u);
    // Raw values are lower-case and matched exactly, so a capitalised display name or an unknown
    // browser gives nothing.
    EXPECT_FALSE(SupportedBrowsers::fromRawValue("Safari").has_value());
    EXPECT_FALSE(SupportedBrowsers::fromRawValue("firefox").has_value());
    EXPECT_FALSE(SupportedBrowsers::fromRawValue("").has_value());
}

// fromIdentifier accepts both bundle IDs and Linux executable names, matched with exact case, so a
// capitalised "Chromium" is rejected. Every identifier it accepts must also appear in that
// browser's identifiers() list.
TEST(SupportedBrowser, KnowsTheLinuxIdentifiersOfEachBrowser) {
    const std::vector<std::pair<const char *, std::optional<SupportedBrowser>>> table = {
        {"com.brave.Browser", SupportedBrowser::brave},
        {"brave-browser", SupportedBrowser::brave},
        {"com.apple.Safari", SupportedBrowser::safari},
        {"com.google.Chrome", SupportedBrowser::chrome},
        {"google-chrome", SupportedBrowser::chrome},
        {"chromium", SupportedBrowser::chrome},
        {"org.chromium.Chromium", SupportedBrowser::chrome},
        {"com.microsoft.edgemac", SupportedBrowser::edge},
        {"com.microsoft.Edge", SupportedBrowser::edge},
        {"microsoft-edge", SupportedBrowser::edge},
        {"firefox-esr", std::nullopt},
        {"Chromium", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[identifier, browser] : table) {
        EXPECT_EQ(SupportedBrowsers::fromIdentifier(identifier), browser) << identifier;
        if (browser) {
            const auto &known = SupportedBrowsers::identifiers(*browser);
            EXPECT_NE(std::find(known.begin(), known.end(), identifier), known.end()) << identifier;
        }
    }
    // Each browser's identifier list starts with its bundle ID.
    for (auto browser : SupportedBrowsers::allCases)
        EXPECT_EQ(SupportedBrowsers::identifiers(browser).front(),
                  SupportedBrowsers::bundleID(browser));
}

}  // namespace
}  // namespace orvix
