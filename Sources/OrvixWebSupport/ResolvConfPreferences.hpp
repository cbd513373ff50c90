#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "NetworkPreferences.hpp"
#include "PreferencesLock.hpp"

namespace orvix {

// A machine whose resolvers are the "nameserver" lines of /etc/resolv.conf: one network
// service, "resolv.conf". Its dictionary holds "ServerAddresses" (the nameserver lines),
// "SearchDomains" (the last search or domain line) and the file exactly as it is: its bytes,
// the symbolic link it is (often into a resolver manager's directory) with the bytes it leads
// to, or that there is none (see DNSDictionary). Our own list is written by replacing only the
// nameserver lines, through a link to where it leads; a saved file goes back exactly as it
// was, bytes, link or absence.
class ResolvConfPreferences final : public NetworkPreferences {
public:
    static constexpr const char *serviceName = "resolv.conf";
    static constexpr const char *searchDomainsKey = "SearchDomains";

    ResolvConfPreferences(std::filesystem::path file, std::filesystem::path lockFile);

    bool lock() override { return lock_.acquire(); }
    void unlock() override { lock_.release(); }
    std::optional<std::vector<NetworkService>> services() override;
    std::optional<NetworkService> service(const std::string &identifier) override;
    bool hasDNS(const std::string &identifier) override;
    std::optional<DNSDictionary> dnsConfiguration(const std::string &identifier) override;
    bool setDNSConfiguration(const std::string &identifier,
                             const std::optional<DNSDictionary> &configuration) override;
    bool commit() override;
    // The resolver reads the file itself; nothing more to do.
    bool apply() override { return true; }

    // The text of `current` with the nameserver and search lines of `configuration`.
    static std::string render(const std::string &current,
                              const std::optional<DNSDictionary> &configuration);
    static std::optional<DNSDictionary> parse(const std::string &text);

private:
    // What is at the path now.
    struct File {
        enum class Kind { none, file, link };
        Kind kind = Kind::none;
        std::string linkTarget;
        // The bytes of the file it is or leads to; none for no file or a link to nowhere.
        std::optional<std::string> bytes;
    };
    // None when it cannot be read (an unreadable file, a directory, more than 1 MiB).
    std::optional<File> read() const;
    bool putBack(const DNSDictionary &saved, const File &current) const;

    std::filesystem::path file_;
    PreferencesLock lock_;
    std::optional<std::optional<DNSDictionary>> staged_;
};

}  // namespace orvix
