/*
 * Wraps one libplist dictionary node that each DNSDictionary owns alone: the constructors copy or
 * adopt a node, the destructor frees it, and a moved-from object keeps a fresh empty dictionary.
 * Typed getters return a value only when it has the expected type, and setters replace whatever
 * was under the key. Binary input passes PropertyList's checks before it is parsed, and equality
 * compares each value by its binary form. The resolver helpers treat the server list and its five
 * companion keys as one unit, copied or dropped together.
 */
#include "DNSDictionary.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "PropertyList.hpp"

namespace orvix {

namespace {

// The server list comes first, then the keys that say where it came from; takeResolvers and
// replaceResolvers walk all six, so none is left over from a previous list.
const char *const resolverKeys[] = {
    DNSDictionary::serverAddressesKey,     DNSDictionary::ignoreAutomaticIPv4Key,
    DNSDictionary::ignoreAutomaticIPv6Key, DNSDictionary::resolverFileKindKey,
    DNSDictionary::resolverFileBytesKey,   DNSDictionary::resolverFileLinkKey,
};

}  // namespace

DNSDictionary::DNSDictionary() : node_(plist_new_dict()) {}
DNSDictionary::DNSDictionary(const DNSDictionary &other) : node_(plist_copy(other.node_)) {}
// The moved-from object gets a new empty dictionary instead of null, so its destructor and any
// later call still have a valid node.
DNSDictionary::DNSDictionary(DNSDictionary &&other) noexcept
    : node_(std::exchange(other.node_, plist_new_dict())) {}
// Taking `other` by value does the copy or move first; the swap then hands the old node to
// `other`, whose destructor frees it.
DNSDictionary &DNSDictionary::operator=(DNSDictionary other) noexcept {
    std::swap(node_, other.node_);
    return *this;
}
DNSDictionary::~DNSDictionary() {
    plist_free(node_);
}

std::optional<DNSDictionary> DNSDictionary::fromBinary(const std::vector<std::uint8_t> &bytes) {
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // The isBinary check comes first, so only binary lists reach the parser; XML or other text
    // yields none.
    if (!PropertyList::isBinary(text)) return std::nullopt;
    auto node = PropertyList::parse(text);
    if (!node || plist_get_node_type(node.get()) != PLIST_DICT) return std::nullopt;
    // release hands the parsed node to the private constructor, which adopts it without copying.
    return DNSDictionary(node.release());
}

std::vector<std::uint8_t> DNSDictionary::binary() const {
    char *bytes = nullptr;
    std::uint32_t length = 0;
    // libplist allocates the output; it is copied into the vector and then released with free.
    plist_to_bin(node_, &bytes, &length);
    std::vector<std::uint8_t> result(bytes, bytes + length);
    std::free(bytes);
    return result;
}

bool DNSDictionary::empty() const {
    return plist_dict_get_size(node_) == 0;
}

bool DNSDictionary::contains(const std::string &key) const {
    return plist_dict_get_item(node_, key.c_str()) != nullptr;
}

std::optional<std::vector<std::string>> DNSDictionary::strings(const std::string &key) const {
    plist_t list = plist_dict_get_item(node_, key.c_str());
    // A non-list value or a missing key yields none.
    if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> values;
    for (std::uint32_t index = 0; index < plist_array_get_size(list); ++index) {
        plist_t item = plist_array_get_item(list, index);
        // One non-string item makes the whole result none rather than a shorter list, so a list
        // holding "a" and 1 reads the same as a missing key.
        if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        char *text = nullptr;
        plist_get_string_val(item, &text);
        // A null string from libplist is read as empty.
        values.emplace_back(text != nullptr ? text : "");
        std::free(text);
    }
    return values;
}

void DNSDictionary::setStrings(const std::string &key, const std::vector<std::string> &values) {
    plist_t list = plist_new_array();
    for (const auto &value : values) plist_array_append_item(list, plist_new_string(value.c_str()));
    // The dictionary takes the new array and drops any earlier value under `key`, whatever its
    // type.
    plist_dict_set_item(node_, key.c_str(), list);
}

std::optional<std::string> DNSDictionary::string(const std::string &key) const {
    plist_t value = plist_dict_get_item(node_, key.c_str());
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    char *text = nullptr;
    plist_get_string_val(value, &text);
    std::string result = text != nullptr ? text : "";
    std::free(text);
    return result;
}

void DNSDictionary::setString(const std::string &key, const std::string &value) {
    plist_dict_set_item(node_, key.c_str(), plist_new_string(value.c_str()));
}

std::optional<bool> DNSDictionary::boolean(const std::string &key) const {
    plist_t value = plist_dict_get_item(node_, key.c_str());
    if (value == nullptr || plist_get_node_type(value) != PLIST_BOOLEAN) return std::nullopt;
    std::uint8_t flag = 0;
    plist_get_bool_val(value, &flag);
    return flag != 0;
}

void DNSDictionary::setBoolean(const std::string &key, bool value) {
    plist_dict_set_item(node_, key.c_str(), plist_new_bool(value ? 1 : 0));
}

std::optional<std::vector<std::uint8_t>> DNSDictionary::data(const std::string &key) const {
    plist_t value = plist_dict_get_item(node_, key.c_str());
    if (value == nullptr || plist_get_node_type(value) != PLIST_DATA) return std::nullopt;
    char *bytes = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(value, &bytes, &length);
    std::vector<std::uint8_t> result(bytes, bytes + length);
    std::free(bytes);
    return result;
}

void DNSDictionary::setData(const std::string &key, const std::vector<std::uint8_t> &value) {
    plist_dict_set_item(node_, key.c_str(),
                        plist_new_data(reinterpret_cast<const char *>(value.data()), value.size()));
}

void DNSDictionary::remove(const std::string &key) {
    // Removal happens only when the key is present.
    if (contains(key)) plist_dict_remove_item(node_, key.c_str());
}

namespace {

// The binary form of one value, so equality compares nested arrays and data byte for byte.
std::vector<char> serialised(plist_t node) {
    char *bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::vector<char> result(bytes, bytes + length);
    std::free(bytes);
    return result;
}

}  // namespace

bool operator==(const DNSDictionary &left, const DNSDictionary &right) {
    // Equal sizes, plus every left key found on the right with the same bytes, means the key sets
    // match too, because keys are unique. For example, {A, B} against {A, C} fails on B.
    if (plist_dict_get_size(left.node_) != plist_dict_get_size(right.node_)) return false;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(left.node_, &iterator);
    bool same = true;
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(left.node_, iterator, &key, &value);
        if (key == nullptr) break;
        plist_t other = plist_dict_get_item(right.node_, key);
        std::free(key);
        if (other == nullptr || serialised(value) != serialised(other)) {
            same = false;
            break;
        }
    }
    // The iterator is released on every path, including the early break.
    std::free(iterator);
    return same;
}

std::string DNSDictionary::description() const {
    char *text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node_, &text, &length);
    std::string result(text, length);
    std::free(text);
    return result;
}

void DNSDictionary::copyValue(const std::string &key, const DNSDictionary &source) {
    plist_t value = plist_dict_get_item(source.node_, key.c_str());
    // A key absent from `source` is removed here, so afterwards both sides agree on it.
    if (value == nullptr)
        remove(key);
    else
        plist_dict_set_item(node_, key.c_str(), plist_copy(value));
}

void DNSDictionary::takeResolvers(const DNSDictionary &source) {
    for (const char *key : resolverKeys) copyValue(key, source);
}

void DNSDictionary::replaceResolvers(const std::vector<std::string> &servers) {
    // Removing all six first drops the companion keys of the previous list, so the store then
    // follows ServerAddresses alone.
    for (const char *key : resolverKeys) remove(key);
    setServerAddresses(servers);
}

}  // namespace orvix
