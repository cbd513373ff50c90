#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppGroups.hpp"
#include "WebProtection.hpp"

namespace orvix {
namespace {

const std::string prompt = WebsiteProtection::domainPromptMessage;
const std::string validity = "Enter a valid domain, not an IP address or a block-list pattern.";
const std::string checkDomain = "The connection-check domain cannot be added.";
const std::string tooMany = "Use at most 500 domains.";

// The message a single entry is refused with, or "" when it is accepted.
std::string refusal(const std::string &entry) {
    try {
        WebsiteProtection::normalize({entry});
        return "";
    } catch (const WebProtectionError &error) {
        return error.what();
    }
}

std::string labels(std::vector<std::size_t> sizes) {
    std::string host;
    for (auto size : sizes) host += (host.empty() ? "" : ".") + std::string(size, 'a');
    return host;
}

struct Accepted {
    std::string entry;
    std::string stored;
};

TEST(WebsiteNormalization, AcceptedEntriesAreReducedToTheirHost) {
    const std::vector<Accepted> cases = {
        {"  Example.COM.  ", "example.com"},
        {"\tnews.example.org\r\n", "news.example.org"},
        {"\u00a0example.com\u2003", "example.com"},
        {"https://www.Example.com/path/page?q=1&r=2", "www.example.com"},
        {"HTTP://example.com/a", "example.com"},
        {"http://example.com.", "example.com"},
        {"example.com/", "example.com"},
        {"a1-b2.example.com", "a1-b2.example.com"},
        {"3com.com", "3com.com"},
        {"1.2.3.4a", "1.2.3.4a"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"www.cleanbrowsing.org", "www.cleanbrowsing.org"},
        {labels({63, 63, 63, 61}), labels({63, 63, 63, 61})},
        {labels({63, 63, 63, 61}) + ".", labels({63, 63, 63, 61})},
        {labels({63, 3}), labels({63, 3})},
        {"example.com/" + std::string(1024 - 12, 'p'), "example.com"},
    };
    for (const auto &[entry, stored] : cases) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(WebsiteProtection::normalize({entry}), std::vector<std::string>{stored});
    }
}

struct Refused {
    std::string entry;
    std::string message;
};

TEST(WebsiteNormalization, RefusedEntriesGetTheirMessage) {
    const std::vector<Refused> cases = {
        // Not one name at all.
        {"", prompt},
        {" \n\t ", prompt},
        {"exa mple.com", prompt},
        {"exa\u00a0mple.com", prompt},
        {"example.com\nother.com", prompt},
        {"*.example.com", prompt},
        {"example.com#top", prompt},
        {"user@example.com", prompt},
        {"https://user:secret@example.com", prompt},
        {"example\\com", prompt},
        {"ftp://example.com", prompt},
        {"javascript://example.com", prompt},
        {"://example.com", prompt},
        {"https://example.com:443/", prompt},
        {"example.com:8080", prompt},
        {"example.com:", prompt},
        {"https:///path", prompt},
        {"https://", prompt},
        {"||example.com^", prompt},
        {"exam<ple>.com", prompt},
        {"bücher.example", prompt},
        {"\uff45xample.com", prompt},
        {"example.com\u200b", prompt},
        {"\u202eexample.com", prompt},
        {"exa\u0301mple.com", prompt},
        {"\U0001F600.com", prompt},
        {"exa\x01mple.com", prompt},
        {std::string("exa\0mple.com", 12), prompt},
        {"\xff\xfe.example.com", prompt},
        {"example.com/" + std::string(1024 - 11, 'p'), prompt},
        {std::string(1 << 20, 'a'), prompt},
        // The provider's own domain, however it is written.
        {"cleanbrowsing.org", checkDomain},
        {"CleanBrowsing.ORG.", checkDomain},
        {" https://CLEANBROWSING.org/path?x=1 ", checkDomain},
        // Parses, but is no plain DNS name.
        {"localhost", validity},
        {"localhost.", validity},
        {"example..com", validity},
        {".example.com", validity},
        {"example.com..", validity},
        {labels({64, 3}), validity},
        {labels({63, 63, 63, 62}), validity},
        {"-example.com", validity},
        {"example-.com", validity},
        {"ex_ample.com", validity},
        {"exa%6dple.com", validity},
        {"192.168.1.1", validity},
        {"1.2", validity},
        {"10.0.0.1.", validity},
        {"[::1]", validity},
        {"https://[2001:db8::1]/", validity},
        {"https://[v1.example]/", validity},
        {"example.com.#", prompt},
    };
    for (const auto &[entry, message] : cases) {
        SCOPED_TRACE(entry.size() > 80 ? entry.substr(0, 80) + "..." : entry);
        EXPECT_EQ(refusal(entry), message);
    }
}

TEST(WebsiteNormalization, ListIsUniqueAndSortedByBytes) {
    EXPECT_EQ(
        WebsiteProtection::normalize({"b.com", "A.com", "a.com.", "a-b.com", "http://b.com/x"}),
        (std::vector<std::string>{"a-b.com", "a.com", "b.com"}));
    EXPECT_TRUE(WebsiteProtection::normalize({}).empty());
}

TEST(WebsiteNormalization, CountIsTakenBeforeDuplicatesMerge) {
    std::vector<std::string> list(500, "example.com");
    EXPECT_EQ(WebsiteProtection::normalize(list), std::vector<std::string>{"example.com"});
    list.push_back("example.com");
    try {
        WebsiteProtection::normalize(list);
        FAIL() << "501 entries were accepted";
    } catch (const WebProtectionError &error) {
        EXPECT_EQ(error.what(), tooMany);
    }
}

TEST(WebsiteNormalization, FirstRefusedEntryDecides) {
    try {
        WebsiteProtection::normalize({"good.com", "1.2.3.4", "cleanbrowsing.org"});
        FAIL();
    } catch (const WebProtectionError &error) {
        EXPECT_EQ(error.what(), validity);
    }
}

TEST(WebsiteProtectionRecord, ConstructorNormalisesAndRefuses) {
    WebsiteProtection protection(true, {"B.com", "a.com"});
    EXPECT_TRUE(protection.enabled);
    EXPECT_FALSE(protection.keepFamilyBetweenSessions);
    EXPECT_EQ(protection.contentFilter, WebsiteContentFilter::family);
    EXPECT_EQ(protection.domains(), (std::vector<std::string>{"a.com", "b.com"}));
    EXPECT_THROW(WebsiteProtection(true, {"a.com", "*.b.com"}), WebProtectionError);
}

TEST(WebsiteProtectionRecord, RefusedListLeavesRecordUnchanged) {
    WebsiteProtection protection(false, {"a.com"});
    const auto before = protection;
    EXPECT_THROW(protection.setDomains({"c.com", "bad entry"}), WebProtectionError);
    EXPECT_EQ(protection, before);
    protection.setDomains({"C.com"});
    EXPECT_EQ(protection.domains(), std::vector<std::string>{"c.com"});
}

// A settings file around one "websites" object.
std::string settingsWith(const std::string &websites) {
    return R"({"groups":[],"blockingEnabled":false,"timeZoneIdentifier":"UTC","websites":)" +
           websites + "}";
}

std::string decodingFailure(const std::string &bytes) {
    try {
        OrvixConfiguration::fromJSON(bytes);
        return "";
    } catch (const DecodingError &error) {
        return error.what();
    }
}

TEST(WebsiteProtectionJSON, OptionalKeysDefault) {
    auto configuration =
        OrvixConfiguration::fromJSON(settingsWith(R"({"enabled":true,"domains":["a.com"]})"));
    EXPECT_TRUE(configuration.websites.enabled);
    EXPECT_FALSE(configuration.websites.keepFamilyBetweenSessions);
    EXPECT_EQ(configuration.websites.contentFilter, WebsiteContentFilter::family);
}

TEST(WebsiteProtectionJSON, WritesKeysInOrderAndReadsBack) {
    WebsiteProtection protection(true, {"b.com", "a.com"});
    protection.keepFamilyBetweenSessions = true;
    protection.contentFilter = WebsiteContentFilter::adult;
    EXPECT_EQ(JSONWrite::compact(protection.toJSON()),
              R"({"enabled":true,"domains":["a.com","b.com"],"keepFamilyBetweenSessions":true,)"
              R"("contentFilter":"adult"})");
    EXPECT_EQ(WebsiteProtection::fromJSON(nlohmann::json::parse(protection.toJSON().dump())),
              protection);
}

TEST(WebsiteProtectionJSON, StoredListIsNormalisedOnRead) {
    auto configuration = OrvixConfiguration::fromJSON(settingsWith(
        R"({"enabled":false,"domains":["B.com"," a.com ","b.com.","https://a.com/x"]})"));
    EXPECT_EQ(configuration.websites.domains(), (std::vector<std::string>{"a.com", "b.com"}));
}

TEST(WebsiteProtectionJSON, OneRefusedEntryRefusesTheWholeFile) {
    EXPECT_EQ(decodingFailure(settingsWith(R"({"enabled":true,"domains":["a.com","10.0.0.1"]})")),
              validity);
    EXPECT_EQ(decodingFailure(settingsWith(R"({"enabled":true,"domains":["CleanBrowsing.org."]})")),
              checkDomain);
    EXPECT_EQ(decodingFailure(settingsWith(R"({"enabled":true,"domains":["a.com","*.b.com"]})")),
              prompt);
    EXPECT_NE(decodingFailure(settingsWith(R"({"enabled":true,"domains":["a.com",7]})")), "");
    EXPECT_NE(decodingFailure(settingsWith(R"({"enabled":true,"domains":["a.com"],)"
                                           R"("contentFilter":"strict"})")),
              "");
}

TEST(WebsiteProtectionJSON, MoreThan500EntriesRefuseTheFile) {
    auto list = [](std::size_t count) {
        std::string array = "[";
        for (std::size_t index = 0; index < count; ++index)
            array += (index ? ",\"" : "\"") + std::string("same.com") + "\"";
        return array + "]";
    };
    EXPECT_EQ(decodingFailure(settingsWith(R"({"enabled":true,"domains":)" + list(500) + "}")), "");
    EXPECT_EQ(decodingFailure(settingsWith(R"({"enabled":true,"domains":)" + list(501) + "}")),
              tooMany);
}

OrvixConfiguration configurationWith(std::vector<std::string> domains, bool session) {
    OrvixConfiguration configuration;
    configuration.timeZoneIdentifier = "UTC";
    configuration.websites.setDomains(domains);
    configuration.blockingEnabled = session;
    if (session) configuration.sessionEndsAt = Instant::now().advanced(3600);
    return configuration;
}

TEST(WebsiteEditing, AddStoresNormalisedEntry) {
    for (bool session : {false, true}) {
        auto configuration = configurationWith({"b.com"}, session);
        EXPECT_TRUE(configuration.addBlockedWebsite(" https://A.com/page "));
        EXPECT_EQ(configuration.websites.domains(), (std::vector<std::string>{"a.com", "b.com"}));
        EXPECT_FALSE(configuration.addBlockedWebsite("B.COM."));
        EXPECT_EQ(configuration.websites.domains(), (std::vector<std::string>{"a.com", "b.com"}));
    }
}

TEST(WebsiteEditing, RefusedAddLeavesListUnchanged) {
    auto configuration = configurationWith({"b.com"}, false);
    const auto before = configuration;
    try {
        configuration.addBlockedWebsite("cleanbrowsing.org");
        FAIL();
    } catch (const WebProtectionError &error) {
        EXPECT_EQ(error.what(), checkDomain);
    }
    EXPECT_EQ(configuration, before);
}

TEST(WebsiteEditing, FullListRefusesEvenListedDomain) {
    std::vector<std::string> full;
    for (int index = 0; index < 500; ++index) full.push_back("d" + std::to_string(index) + ".com");
    auto configuration = configurationWith(full, false);
    ASSERT_EQ(configuration.websites.domains().size(), 500u);
    for (const auto &entry : {std::string("new.com"), std::string("d7.com")}) {
        try {
            configuration.addBlockedWebsite(entry);
            FAIL() << entry;
        } catch (const WebProtectionError &error) {
            EXPECT_EQ(error.what(), tooMany);
        }
        EXPECT_EQ(configuration.websites.domains().size(), 500u);
    }
}

TEST(WebsiteEditing, RemoveNeedsExactEntryAndNoSession) {
    auto configuration = configurationWith({"a.com", "b.com"}, true);
    EXPECT_FALSE(configuration.removeBlockedWebsite("a.com"));
    EXPECT_EQ(configuration.websites.domains().size(), 2u);

    configuration.blockingEnabled = false;
    EXPECT_FALSE(configuration.removeBlockedWebsite("A.com"));
    EXPECT_FALSE(configuration.removeBlockedWebsite("a.com."));
    EXPECT_EQ(configuration.websites.domains().size(), 2u);
    EXPECT_TRUE(configuration.removeBlockedWebsite("a.com"));
    EXPECT_EQ(configuration.websites.domains(), std::vector<std::string>{"b.com"});
}

TEST(WebsiteEditing, ContentFilterChangesOnlyOutsideSessions) {
    auto configuration = configurationWith({}, true);
    EXPECT_FALSE(configuration.setWebsiteContentFilter(WebsiteContentFilter::adult));
    EXPECT_EQ(configuration.websites.contentFilter, WebsiteContentFilter::family);

    configuration.blockingEnabled = false;
    EXPECT_FALSE(configuration.setWebsiteContentFilter(WebsiteContentFilter::family));
    EXPECT_TRUE(configuration.setWebsiteContentFilter(WebsiteContentFilter::adult));
    EXPECT_EQ(configuration.websites.contentFilter, WebsiteContentFilter::adult);
}

}  // namespace
}  // namespace orvix
