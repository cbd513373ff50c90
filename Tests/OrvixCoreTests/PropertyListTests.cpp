#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "PropertyList.hpp"
#include "TestSupport.hpp"

using namespace orvix;
using namespace orvix::testing;
using namespace std::string_literals;

namespace {

// A binary property list of hand-made objects (each its marker and contents, references one
// byte wide), with `top` as the top object.
std::string binaryList(const std::vector<std::string> &objects, std::uint8_t top = 0) {
    std::string bytes = "bplist00";
    std::vector<std::uint8_t> offsets;
    for (const auto &object : objects) {
        offsets.push_back(static_cast<std::uint8_t>(bytes.size()));
        bytes += object;
    }
    const auto table = static_cast<std::uint8_t>(bytes.size());
    for (auto offset : offsets) bytes.push_back(static_cast<char>(offset));
    bytes.append(6, '\0');
    bytes += '\x01';  // offset width
    bytes += '\x01';  // reference width
    bytes.append(7, '\0');
    bytes.push_back(static_cast<char>(objects.size()));
    bytes.append(7, '\0');
    bytes.push_back(static_cast<char>(top));
    bytes.append(7, '\0');
    bytes.push_back(static_cast<char>(table));
    return bytes;
}

// What libplist itself writes for a dictionary holding arrays `levels` deep.
std::string writtenByLibplist(std::size_t levels, bool binary) {
    plist_t root = plist_new_dict();
    plist_t inner = plist_new_string("x");
    for (std::size_t level = 2; level < levels; level++) {
        plist_t array = plist_new_array();
        plist_array_append_item(array, inner);
        inner = array;
    }
    plist_dict_set_item(root, "CFBundleIdentifier", inner);
    char *bytes = nullptr;
    std::uint32_t length = 0;
    if (binary)
        plist_to_bin(root, &bytes, &length);
    else
        plist_to_xml(root, &bytes, &length);
    std::string result(bytes, length);
    std::free(bytes);
    plist_free(root);
    return result;
}

}  // namespace

TEST(PropertyList, TakesListsUpToTheLimitsInBothForms) {
    for (bool binary : {false, true}) {
        const auto deepest = writtenByLibplist(PropertyList::maximumDepth, binary);
        EXPECT_TRUE(PropertyList::isReadable(deepest)) << binary;
        const auto node = PropertyList::parse(deepest);
        ASSERT_TRUE(node) << binary;
        EXPECT_EQ(plist_get_node_type(node.get()), PLIST_DICT);
        EXPECT_FALSE(
            PropertyList::isReadable(writtenByLibplist(PropertyList::maximumDepth + 1, binary)))
            << binary;
    }
    // The test lists are lists libplist reads, up to the limit.
    EXPECT_TRUE(PropertyList::parse(nestedBinaryPlist(PropertyList::maximumDepth)));
    EXPECT_TRUE(PropertyList::parse(nestedXMLPlist(PropertyList::maximumDepth)));
    EXPECT_FALSE(PropertyList::isReadable(nestedBinaryPlist(PropertyList::maximumDepth + 1)));
    EXPECT_FALSE(PropertyList::isReadable(nestedXMLPlist(PropertyList::maximumDepth + 1)));
}

TEST(PropertyList, RefusesAHundredThousandLevelsWithoutFollowingThem) {
    // The lists that overflowed the enforcer's stack inside libplist.
    EXPECT_FALSE(PropertyList::parse(nestedBinaryPlist(100000)));
    EXPECT_FALSE(PropertyList::parse(nestedXMLPlist(100000)));
}

TEST(PropertyList, CountsSharedValuesForEveryPlaceThatUsesThem) {
    // `levels` arrays whose sixteen elements are all the next array: 16^levels values.
    const auto shared = [](int levels) {
        std::vector<std::string> objects;
        for (int level = 0; level < levels; level++)
            objects.push_back("\xAF\x10\x10" + std::string(16, static_cast<char>(level + 1)));
        objects.push_back("\xA0");
        return binaryList(objects);
    };
    EXPECT_FALSE(PropertyList::isReadable(shared(5)));
    EXPECT_TRUE(PropertyList::isReadable(shared(3)));
    EXPECT_TRUE(PropertyList::parse(shared(3)));
}

TEST(PropertyList, RefusesBinaryStructureThatDoesNotHoldTogether) {
    const std::string good = binaryList({"\xD1\x01\x02", "\x51k", "\x51v"});
    ASSERT_TRUE(PropertyList::isReadable(good));
    struct Case {
        const char *label;
        std::string bytes;
    } cases[] = {
        {"an array that holds itself", binaryList({"\xA1\x00"s})},
        {"a dictionary that holds itself", binaryList({"\xD1\x01\x00"s, "\x51k"})},
        {"a reference past the objects", binaryList({"\xA1\x07"})},
        {"a top object past the objects", binaryList({"\xA0"}, 3)},
        {"more references than bytes", binaryList({"\xAF\x12\x7F\xFF\xFF\xFF\x01"})},
        {"a count of nine bytes", binaryList({"\xAF\x14\x00\x00\x00\x00\x00\x00\x00\x00\x01"s})},
        {"a count that is no integer", binaryList({"\xAF\x51\x01"})},
        {"only the trailer", good.substr(0, 8) + good.substr(good.size() - 32)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"the header alone", "bplist00"},
        // libplist's string getters stop the process on a zero character.
        {"an ASCII string with a zero", binaryList({"\x53"
                                                    "a\x00"
                                                    "b"s})},
        {"a UTF-16 key with a zero", binaryList({"\xD1\x01\x02"s, "\x62\x00k\x00\x00"s, "\x51v"})},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(PropertyList::isReadable(c.bytes)) << c.label;
        EXPECT_FALSE(PropertyList::parse(c.bytes)) << c.label;
    }
    // A table offset, an offset width or a reference width out of range.
    for (std::size_t at : {good.size() - 26, good.size() - 25, good.size() - 1}) {
        for (char value : {'\0', '\x09', '\x7F'}) {
            std::string broken = good;
            broken[at] = value;
            EXPECT_FALSE(PropertyList::isReadable(broken)) << at << " " << int(value);
        }
    }
}

TEST(PropertyList, FollowsXMLNestingWhateverHidesIt) {
    const auto deep = [](const std::string &open, const std::string &close) {
        std::string text = "<plist>";
        for (std::size_t level = 0; level <= PropertyList::maximumDepth; level++) text += open;
        for (std::size_t level = 0; level <= PropertyList::maximumDepth; level++) text += close;
        return text + "</plist>";
    };
    struct Case {
        const char *label;
        std::string text;
        bool within;
    } cases[] = {
        {"arrays", deep("<array>", "</array>"), false},
        {"arrays that look empty behind a quote", deep("<array a=\"/>\">", "</array>"), false},
        {"arrays with spaces", deep("<array >", "</array >"), false},
        {"empty arrays side by side", deep("<array/>", ""), true},
        {"arrays in a comment", "<plist><!--" + deep("<array>", "</array>") + "--></plist>", true},
        {"arrays in character data",
         "<plist><string><![CDATA[" + deep("<array>", "") + "]]></string></plist>", true},
        {"an Info.plist",
         R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
         R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.example.a</string><key>B</key><true/></dict></plist>",
         true},
        {"an unterminated comment", "<plist><!-- <array>", false},
        {"an unterminated tag", "<plist><array", false},
        {"a tag inside a tag", "<plist><array <array>></plist>", false},
        {"a document type with a subset", "<!DOCTYPE plist [<!ENTITY a \"b\">]><plist/>", false},
        {"more closing than opening", "<plist></array></array></plist>", false},
        {"a zero in character data", "<plist><string><![CDATA[a\0b]]></string></plist>"s, false},
        {"a reference to zero", "<plist><string>a&#0;b</string></plist>", false},
        {"a hexadecimal reference to zero", "<plist><string>a&#x000;b</string></plist>", false},
        {"a reference to ten", "<plist><string>a&#10;&#x0A;b</string></plist>", true},
    };
    for (const auto &c : cases) EXPECT_EQ(PropertyList::isReadable(c.text), c.within) << c.label;

    std::string many = "<plist><array>";
    for (std::size_t index = 0; index < PropertyList::maximumElements; index++) many += "<true/>";
    EXPECT_FALSE(PropertyList::isReadable(many + "</array></plist>"));
    many.resize(many.size() - 7);
    EXPECT_TRUE(PropertyList::isReadable(many + "</array></plist>"));
}
