/*
 * Exercises BundleResolver against bundles built on disk in a temporary directory with the shared
 * makeBundle and writeFile helpers. bundleIDs and resolve take an executable path and look upward
 * for enclosing application bundles. resolve also gives an application's directory and parsed
 * Info.plist, while the static info reads one bundle directory directly. A resolver keeps results
 * per path, so the cache test relies on its order of calls: first lookup, rewrite of Info.plist,
 * repeat, then filling past cacheLimit. Most cases expect an empty set, which shows the paths and
 * property lists that are refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "BundleResolver.hpp"
#include "TestSupport.hpp"

using namespace orvix;
using namespace orvix::testing;

namespace {

// Puts the property list at Contents/Info.plist under the bundle. Later cases call this on bundles
// whose folders were never created, so writeFile has to make them.
void writeInfo(const std::filesystem::path &bundle, const std::string &plist) {
    writeFile(bundle / "Contents" / "Info.plist", plist);
}

// Wraps the given entries in an XML property list with a dict root and no newlines, so each case
// spells out only its keys.
std::string xmlPlist(const std::string &body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body +
           "</dict></plist>";
}

// Appends text the given number of times, so repeated("<array>", 40) gives 40 opening tags, 280
// characters in all. A count of zero gives an empty string.
std::string repeated(const std::string &text, std::size_t times) {
    std::string result;
    for (std::size_t index = 0; index < times; index++) result += text;
    return result;
}

using IDs = std::set<std::string>;

}  // namespace

// Outer.app holds Helper.app under Contents/Library, so the helper's executable lies in two
// bundles and both identifiers are expected. The outer executable sees only its own.
TEST(BundleResolver, FindsEveryEnclosingApplicationBundle) {
    TemporaryDirectory directory;
    const auto outer = makeBundle(directory.path(), "Outer", "com.example.Outer");
    const auto nestedParent = directory.path() / "Outer.app" / "Contents" / "Library";
    const auto helper = makeBundle(nestedParent, "Helper", "com.example.helper", /*binary=*/true);
    const auto upper = makeBundle(directory.path(), "Shout", "com.example.shout");
    // Renaming to an upper-case extension checks that ".APP" still marks a bundle. The path held
    // in upper is stale after this, which is why the test builds the new path by hand.
    std::filesystem::rename(directory.path() / "Shout.app", directory.path() / "Shout.APP");

    BundleResolver resolver;
    EXPECT_EQ(resolver.bundleIDs(outer.string()), IDs{"com.example.Outer"});
    EXPECT_EQ(resolver.bundleIDs(helper.string()),
              (IDs{"com.example.Outer", "com.example.helper"}));
    EXPECT_EQ(resolver.bundleIDs((directory.path() / "Shout.APP/Contents/MacOS/Shout").string()),
              IDs{"com.example.shout"});
    // A path outside any bundle yields an empty set, not an error.
    EXPECT_EQ(resolver.bundleIDs("/usr/bin/sleep"), IDs{});
    // A relative path is not resolved, even though it has a Thing.app component.
    EXPECT_EQ(resolver.bundleIDs("relative/Thing.app/Contents/MacOS/x"), IDs{});
    (void)upper;
}

TEST(BundleResolver, FindsBundlesWhateverTheirPathsBytesAndLength) {
    TemporaryDirectory directory;
    // A copy renamed with bytes that are no UTF-8, and one nested deeper than the kernel takes
    // a path in one call: renaming or hiding a blocked application must not free it.
    const auto odd =
        makeBundle(directory.path() / "Caf\xe9 \xff\xfe", "Bl\x80ocked", "com.example.blocked");
    std::filesystem::path deep = directory.path();
    // Each level adds 250 characters plus a separator, so twenty levels make the path 5020 bytes
    // longer than the temporary directory.
    for (int level = 0; level < 20; level++) deep /= std::string(250, 'd');
    const auto hidden = makeBundle(deep, "Hidden", "com.example.hidden", /*binary=*/true);
    // Guards the premise: a path of 4096 bytes or less would not exercise long paths at all.
    ASSERT_GT(hidden.native().size(), 4096u);

    BundleResolver resolver;
    // The native byte string is passed, so the names that are not UTF-8 reach the resolver as raw
    // bytes.
    const auto &oddResolution = resolver.resolve(odd.native());
    EXPECT_EQ(oddResolution.bundleIDs, IDs{"com.example.blocked"});
    ASSERT_TRUE(oddResolution.application);
    // The executable sits in Contents/MacOS, so three parent_path steps reach the bundle directory
    // that application->url must hold.
    EXPECT_EQ(oddResolution.application->url, odd.parent_path().parent_path().parent_path());
    EXPECT_EQ(resolver.bundleIDs(hidden.native()), IDs{"com.example.hidden"});
}

TEST(BundleResolver, IgnoresBundlesWithoutAUsableIdentifier) {
    TemporaryDirectory directory;
    struct Case {
        const char *name;
        std::optional<std::string> info;
    } cases[] = {
        {"NoPlist", std::nullopt},
        {"Garbage", std::string("\x00\x01not a plist", 13)},
        {"TruncatedBinary", std::string("bplist00\xd1\x01\x02", 11)},
        {"NumberID", xmlPlist("<key>CFBundleIdentifier</key><integer>7</integer>")},
        {"NoID", xmlPlist("<key>CFBundleName</key><string>x</string>")},
        {"ArrayRoot",
         R"(<?xml version="1.0"?><plist version="1.0"><array><string>com.x</string></array></plist>)"},
        {"Huge",
         xmlPlist("<key>CFBundleIdentifier</key><string>com.huge</string><key>Pad</key><string>" +
                  std::string(1024 * 1024, 'x') + "</string>")},
        // Nesting beyond what an Info.plist needs refuses the whole file, identifier and all.
        // libplist stops the process when asked for a string holding a zero character.
        {"ZeroInTheIdentifier", xmlPlist("<key>CFBundleIdentifier</key><string><![CDATA[com." +
                                         std::string(1, '\0') + "x]]></string>")},
        {"DeepBinary", nestedBinaryPlist(100000)},
        {"DeepXML", nestedXMLPlist(100000)},
        {"DeepAfterTheIdentifier",
         xmlPlist("<key>CFBundleIdentifier</key><string>com.deep</string><key>D</key>" +
                  repeated("<array>", 40) + repeated("</array>", 40))},
    };
    // One resolver serves every case, and each case uses a distinct path, so no cached result can
    // hide a refusal. Huge has a valid identifier and still must yield nothing because of its
    // megabyte of padding.
    BundleResolver resolver;
    for (const auto &c : cases) {
        const auto bundle = directory.path() / (std::string(c.name) + ".app");
        // The MacOS folder is made even when there is no Info.plist, so NoPlist differs from the
        // rest only by the missing file.
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        if (c.info) writeInfo(bundle, *c.info);
        // The executable named run is never created. The lookup goes by the path and Info.plist
        // alone, as the Exact case below also shows.
        EXPECT_EQ(resolver.bundleIDs((bundle / "Contents/MacOS/run").string()), IDs{}) << c.name;
    }
    // ".app" alone is a hidden name, not an application bundle.
    const auto hidden = directory.path() / ".app";
    writeInfo(hidden, xmlPlist("<key>CFBundleIdentifier</key><string>com.hidden</string>"));
    EXPECT_EQ(resolver.bundleIDs((hidden / "Contents/MacOS/run").string()), IDs{});
    // The identifier is taken exactly as written.
    const auto exact = directory.path() / "Exact.app";
    writeInfo(exact, xmlPlist("<key>CFBundleIdentifier</key><string> Com.Example </string>"));
    EXPECT_EQ(resolver.bundleIDs((exact / "Contents/MacOS/run").string()), IDs{" Com.Example "});
}

TEST(BundleResolver, CachesPerPathAndEmptiesTheCacheWhenItOutgrowsItsLimit) {
    TemporaryDirectory directory;
    const auto executable = makeBundle(directory.path(), "App", "com.example.first");
    BundleResolver resolver;
    EXPECT_EQ(resolver.bundleIDs(executable.string()), IDs{"com.example.first"});
    // A changed Info.plist is not seen while the path is cached.
    writeInfo(directory.path() / "App.app",
              xmlPlist("<key>CFBundleIdentifier</key><string>com.example.second</string>"));
    EXPECT_EQ(resolver.bundleIDs(executable.string()), IDs{"com.example.first"});

    // Adds cacheLimit more distinct paths, none inside a bundle. The count below shows that empty
    // results are cached too.
    for (std::size_t index = 1; index <= BundleResolver::cacheLimit; index++)
        resolver.bundleIDs("/nowhere/" + std::to_string(index));
    // Together with the first executable, the cache now holds cacheLimit + 1 entries, one past the
    // limit, and has not yet been emptied.
    EXPECT_EQ(resolver.cacheSize(), BundleResolver::cacheLimit + 1);
    // This new path finds the cache over its limit, so the cache is emptied and stores only this
    // path, for a size of 1.
    resolver.bundleIDs("/nowhere/one-more");
    EXPECT_EQ(resolver.cacheSize(), 1u);
    // With its entry gone, the executable is read afresh, and the identifier rewritten before the
    // loop is seen.
    EXPECT_EQ(resolver.bundleIDs(executable.string()), IDs{"com.example.second"});
}
namespace orvix {
namespace {

namespace fs = std::filesystem;

// Like xmlPlist, but with a newline after the declaration and at the end.
std::string plist(const std::string &entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

// Each case writes only an Info.plist to Sample.app and reads it with the static info. The name
// comes from CFBundleDisplayName, then CFBundleName, then the folder name without ".app". The
// executable name comes from CFBundleExecutable or else the folder name. An empty display name and
// values that are not strings count as absent.
TEST(BundleResolver, NameAndExecutableFallBackInTheDesktopsOrder) {
    struct Case {
        const char *label;
        std::string info;
        std::optional<std::string> identifier;
        std::string name;
        std::string executable;
        std::optional<std::string> icon;
    };
    const Case cases[] = {
        {"display name first",
         plist("<key>CFBundleIdentifier</key><string>com.example.a</string>"
               "<key>CFBundleDisplayName</key><string>Shown</string>"
               "<key>CFBundleName</key><string>Short</string>"
               "<key>CFBundleExecutable</key><string>run</string>"
               "<key>CFBundleIconFile</key><string>AppIcon</string>"),
         "com.example.a", "Shown", "run", "AppIcon"},
        {"bundle name next",
         plist("<key>CFBundleIdentifier</key><string>com.example.a</string>"
               "<key>CFBundleName</key><string>Short</string>"),
         "com.example.a", "Short", "Sample", std::nullopt},
        {"file name last", plist("<key>CFBundleDisplayName</key><string></string>"), std::nullopt,
         "Sample", "Sample", std::nullopt},
        {"values of the wrong type",
         plist("<key>CFBundleIdentifier</key><integer>7</integer>"
               "<key>CFBundleName</key><true/><key>CFBundleExecutable</key><array/>"
               "<key>CFBundleIconFile</key><integer>1</integer>"),
         std::nullopt, "Sample", "Sample", std::nullopt},
    };
    for (const auto &c : cases) {
        // A fresh directory per case keeps one case's Info.plist from carrying over into the next.
        testing::TemporaryDirectory root;
        const fs::path bundle = root.path() / "Sample.app";
        testing::writeFile(bundle / "Contents" / "Info.plist", c.info);
        // info reads the bundle directory directly, with no resolver and no cache.
        const auto info = BundleResolver::info(bundle);
        ASSERT_TRUE(info) << c.label;
        EXPECT_EQ(info->identifier, c.identifier) << c.label;
        EXPECT_EQ(info->name, c.name) << c.label;
        EXPECT_EQ(info->executableName, c.executable) << c.label;
        EXPECT_EQ(info->iconFile, c.icon) << c.label;
    }
}

TEST(BundleResolver, UnreadableInfoMakesNoInfoButStillAnApplication) {
    testing::TemporaryDirectory root;
    const fs::path bundle = root.path() / "Broken.APP";
    testing::writeFile(bundle / "Contents" / "Info.plist", "not a property list");
    testing::writeFile(bundle / "Contents" / "MacOS" / "Broken", "");
    // A file that is not a property list gives no info, and so does a bundle that does not exist.
    EXPECT_FALSE(BundleResolver::info(bundle));
    EXPECT_FALSE(BundleResolver::info(root.path() / "Missing.app"));

    BundleResolver resolver;
    // resolve still reports an application for the unreadable bundle. It falls back to the folder
    // name "Broken" without its ".APP" extension, and to no identifier.
    const auto &resolution = resolver.resolve((bundle / "Contents" / "MacOS" / "Broken").string());
    EXPECT_TRUE(resolution.bundleIDs.empty());
    ASSERT_TRUE(resolution.application);
    EXPECT_EQ(resolution.application->url, bundle);
    EXPECT_EQ(resolution.application->info.name, "Broken");
    EXPECT_FALSE(resolution.application->info.identifier);

    // A path under no bundle gives no application, and the tool itself need not exist.
    EXPECT_FALSE(resolver.resolve((root.path() / "bin" / "tool").string()).application);
}

}  // namespace
}  // namespace orvix
