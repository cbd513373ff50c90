#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

namespace orvix {

// The DNS configuration of one network service: a property-list dictionary with string keys.
// Its resolver list is under "ServerAddresses"; a service without it takes its resolvers from
// the network. Other keys (search domains, say) are carried along untouched.
class DNSDictionary {
public:
    static constexpr const char *serverAddressesKey = "ServerAddresses";
    // Beside the list, a store may say exactly where it came from: NetworkManager's
    // ignore-auto-dns flags, and the resolv.conf file as it was ("file" with its bytes, "link"
    // with its target text, and the bytes it led to when it led anywhere, or "none"). These
    // keys are saved and put back together with the list, and dropped when our own list
    // replaces it, so that the store then goes by the list alone.
    static constexpr const char *ignoreAutomaticIPv4Key = "IgnoreAutomaticIPv4DNS";
    static constexpr const char *ignoreAutomaticIPv6Key = "IgnoreAutomaticIPv6DNS";
    static constexpr const char *resolverFileKindKey = "ResolverFileKind";
    static constexpr const char *resolverFileBytesKey = "ResolverFileBytes";
    static constexpr const char *resolverFileLinkKey = "ResolverFileLink";

    DNSDictionary();
    DNSDictionary(const DNSDictionary &other);
    DNSDictionary(DNSDictionary &&other) noexcept;
    DNSDictionary &operator=(DNSDictionary other) noexcept;
    ~DNSDictionary();

    // The dictionary a binary property list holds; none when the bytes are not a property list
    // within PropertyList's limits or hold something other than a dictionary.
    static std::optional<DNSDictionary> fromBinary(const std::vector<std::uint8_t> &bytes);
    std::vector<std::uint8_t> binary() const;

    bool empty() const;
    bool contains(const std::string &key) const;
    // The value under `key` when it is a list of strings; none when absent or anything else.
    std::optional<std::vector<std::string>> strings(const std::string &key) const;
    void setStrings(const std::string &key, const std::vector<std::string> &values);
    // The value under `key` when it has that type; none when absent or anything else.
    std::optional<std::string> string(const std::string &key) const;
    void setString(const std::string &key, const std::string &value);
    std::optional<bool> boolean(const std::string &key) const;
    void setBoolean(const std::string &key, bool value);
    std::optional<std::vector<std::uint8_t>> data(const std::string &key) const;
    void setData(const std::string &key, const std::vector<std::uint8_t> &value);
    void remove(const std::string &key);
    // Takes `source`'s value under `key`, whatever its type.
    void copyValue(const std::string &key, const DNSDictionary &source);

    bool hasServerAddresses() const { return contains(serverAddressesKey); }
    std::optional<std::vector<std::string>> serverAddresses() const {
        return strings(serverAddressesKey);
    }
    void setServerAddresses(const std::vector<std::string> &servers) {
        setStrings(serverAddressesKey, servers);
    }
    // The resolver list and the keys that belong to it, exactly as `source` has them (the ones
    // it lacks are removed here too).
    void takeResolvers(const DNSDictionary &source);
    // `servers` as the resolver list, without the keys that belonged to the previous one.
    void replaceResolvers(const std::vector<std::string> &servers);

    // Same keys with the same values, in any order.
    friend bool operator==(const DNSDictionary &left, const DNSDictionary &right);
    // The dictionary as XML, for messages and test output.
    std::string description() const;

private:
    explicit DNSDictionary(plist_t adopted) : node_(adopted) {}
    plist_t node_;
};

}  // namespace orvix
