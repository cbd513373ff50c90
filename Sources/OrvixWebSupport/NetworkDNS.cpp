/*
 * Reads and changes the DNS resolvers of the enabled network services through NetworkPreferences,
 * holding its lock for each whole operation and releasing it on every exit. apply checks each
 * configurable service against WebDNSPolicy and records the original configuration for services
 * not yet in the journal. It then saves the journal through `save` and only after that sets,
 * commits and applies the policy's servers. restore puts each recorded configuration back where
 * the service still carries a list shouldRestore accepts, commits, rereads what it changed, and
 * saves an emptied journal only once that check passes. Proxy configuration files, read within
 * size and UTF-8 limits, decide whether a local family resolver is known.
 */
#include "NetworkDNS.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "WebDNSPolicy.hpp"
#include "WebRootError.hpp"

namespace orvix {

namespace {

// Every exit of an operation gives the lock back.
struct Unlock {
    // Held by reference; each Unlock lives only within one apply or restore call on the same
    // preferences.
    NetworkPreferences &preferences;
    ~Unlock() { preferences.unlock(); }
};

// Strict decoder: the lead byte sets the sequence length and its payload bits, and each
// continuation byte must be 10xxxxxx. The decoded point must use the shortest form, be at most
// 0x10FFFF and lie outside the surrogates.
bool isValidUTF8(const std::string &text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length;
        std::uint32_t point;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            // Bare continuation bytes (0x80 to 0xBF) and leads of 0xF8 and above match no branch
            // and are rejected.
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (index + length > text.size()) return false;
        for (std::size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0) != 0x80) return false;
            point = (point << 6) | (byte & 0x3F);
        }
        // The smallest point for each length catches overlong forms: C0 80 decodes to 0, below
        // 0x80. ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, past the
        // limit.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        index += length;
    }
    return true;
}

// The text of a proxy configuration worth judging: a regular file below 1 MiB, valid UTF-8.
std::optional<std::string> proxyConfigurationText(const std::filesystem::path &path) {
    // O_NOFOLLOW refuses a symbolic link as the final component, and O_NONBLOCK keeps the open of
    // a FIFO from waiting for a writer; fstat below then rejects anything that is not a regular
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr std::size_t limit = 1024 * 1024;
    struct stat info {};
    std::optional<std::string> text;
    // The type and size are judged on the open descriptor, so the file checked is the file read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size < static_cast<off_t>(limit)) {
        std::string bytes;
        char chunk[16384];
        bool good = true;
        // The loop stops at the limit even if the file has grown since fstat.
        while (bytes.size() < limit) {
            const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
            // An interrupted read is retried; any other error drops the whole text.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                good = got == 0;
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        // Text that is not valid UTF-8 is treated like an unreadable file.
        if (good && isValidUTF8(bytes)) text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

}  // namespace

const std::vector<std::filesystem::path> &NetworkDNS::familyProxyConfigurations() {
    // knownLocalFamily checks these in this order and stops at the first that qualifies.
    static const std::vector<std::filesystem::path> paths = {
        "/usr/local/etc/dnscrypt-proxy.toml",
        "/usr/local/etc/dnscrypt-proxy/dnscrypt-proxy.toml",
        // Where Linux distributions install the proxy's configuration.
        "/etc/dnscrypt-proxy/dnscrypt-proxy.toml",
    };
    return paths;
}

NetworkDNS::NetworkDNS() : proxyConfigurations_(familyProxyConfigurations()) {
    try {
        preferences_ = NetworkPreferences::system();
    } catch (const std::exception &) {
        // Any failure to reach the system preferences becomes a WebRootError with the open-failed
        // message.
        throw WebRootError(openFailedMessage);
    }
    if (!preferences_) throw WebRootError(openFailedMessage);
}

NetworkDNS::NetworkDNS(std::unique_ptr<NetworkPreferences> preferences,
                       std::vector<std::filesystem::path> proxyConfigurations)
    : preferences_(std::move(preferences)), proxyConfigurations_(std::move(proxyConfigurations)) {
    // Injected preferences must exist too; a null one fails here rather than on first use.
    if (!preferences_) throw WebRootError(openFailedMessage);
}

bool NetworkDNS::knownLocalFamily() const {
    for (const auto &path : proxyConfigurations_) {
        const auto text = proxyConfigurationText(path);
        // One qualifying file is enough; unreadable, oversized or non-UTF-8 files count as absent.
        if (text && WebDNSPolicy::isKnownLocalFamily(*text)) return true;
    }
    return false;
}

bool NetworkDNS::apply(WebDNSJournal &journal, const Save &save) {
    // A lock that cannot be taken makes the operation fail at once instead of waiting.
    if (!preferences_->lock()) throw WebRootError(busyMessage);
    Unlock unlock{*preferences_};

    const bool knownLocal = knownLocalFamily();
    const auto services = preferences_->services();
    if (!services) throw WebRootError(servicesUnreadableMessage);
    std::vector<NetworkService> enabled;
    for (const auto &service : *services)
        if (service.enabled) enabled.push_back(service);
    if (enabled.empty()) throw WebRootError(noServicesMessage);

    // Everything is checked and captured before anything is set, so one resolver we must not
    // override blocks the whole change.
    std::vector<std::pair<std::string, DNSDictionary>> pending;
    std::size_t configurable = 0;
    for (const auto &service : enabled) {
        // Services with no identifier or no DNS entry are skipped and not counted, so a machine
        // with only such services ends in noServicesMessage below.
        if (service.identifier.empty() || !preferences_->hasDNS(service.identifier)) continue;
        ++configurable;
        const auto configuration = preferences_->dnsConfiguration(service.identifier);
        std::optional<std::vector<std::string>> current;
        if (configuration) {
            // A ServerAddresses value that is present but not a list of strings cannot be judged,
            // so it stops the whole change.
            if (configuration->hasServerAddresses() && !configuration->serverAddresses())
                throw WebRootError(unsupportedMessage);
            current = configuration->serverAddresses();
        }
        const bool known = std::any_of(
            journal.backups.begin(), journal.backups.end(),
            [&](const WebDNSBackup &backup) { return backup.serviceID == service.identifier; });
        // A service already in the journal keeps its first recorded original, so a later apply
        // never records the servers it set itself as the original.
        if (!known) {
            if (!WebDNSPolicy::mayReplace(current, knownLocal))
                throw WebRootError((service.name.empty() ? unnamedService : service.name) +
                                   unrecognizedSuffix);
            // A service with no DNS configuration is recorded as none, which restoredConfiguration
            // later turns back into no configuration.
            journal.capture(service.identifier,
                            configuration ? std::optional(configuration->binary()) : std::nullopt);
        }
        // A list that shouldRestore accepts needs no change, though its original has been recorded
        // above when it was new.
        if (WebDNSPolicy::shouldRestore(current)) continue;
        DNSDictionary updated = configuration.value_or(DNSDictionary());
        updated.replaceResolvers(WebDNSPolicy::servers());
        pending.emplace_back(service.identifier, std::move(updated));
    }
    if (configurable == 0) throw WebRootError(noServicesMessage);

    // The journal is saved before the first change, so the originals are on disk before any
    // service is altered.
    save(journal);
    // false tells the caller that no service needed changing.
    if (pending.empty()) return false;
    for (const auto &[identifier, configuration] : pending)
        if (!preferences_->setDNSConfiguration(identifier, configuration))
            throw WebRootError(refusedChangeMessage);
    // The change counts only when both commit and apply succeed.
    if (!preferences_->commit() || !preferences_->apply()) throw WebRootError(notAppliedMessage);
    return true;
}

bool NetworkDNS::restore(WebDNSJournal &journal, const Save &save) {
    if (!preferences_->lock()) throw WebRootError(restoreBusyMessage);
    Unlock unlock{*preferences_};

    std::vector<std::string> restored;
    for (const auto &backup : journal.backups) {
        // A backup whose service is gone or has no DNS entry is passed over.
        if (!preferences_->service(backup.serviceID) || !preferences_->hasDNS(backup.serviceID))
            continue;
        const auto configuration = preferences_->dnsConfiguration(backup.serviceID);
        const auto current = configuration ? configuration->serverAddresses() : std::nullopt;
        // The user or another program changed it since: theirs stays.
        if (!WebDNSPolicy::shouldRestore(current)) continue;
        std::optional<DNSDictionary> original;
        if (backup.original) {
            // An unreadable saved dictionary stops the restoration before the journal is saved, so
            // it is kept.
            original = DNSDictionary::fromBinary(*backup.original);
            if (!original) throw WebRootError(invalidRecoveryMessage);
        }
        if (!preferences_->setDNSConfiguration(backup.serviceID,
                                               restoredConfiguration(configuration, original)))
            throw WebRootError(refusedRestorationMessage);
        restored.push_back(backup.serviceID);
    }
    const bool changed = !restored.empty();
    // Commit and apply run only when something was set.
    if (changed && (!preferences_->commit() || !preferences_->apply()))
        throw WebRootError(notAppliedMessage);
    // The journal goes only once every service put back is seen off our resolver.
    for (const auto &identifier : restored) {
        // Each restored service is reread after apply; one still showing a list shouldRestore
        // accepts did not take the change, and the journal is kept for another try.
        const auto configuration = preferences_->dnsConfiguration(identifier);
        if (WebDNSPolicy::shouldRestore(configuration ? configuration->serverAddresses()
                                                      : std::nullopt))
            throw WebRootError(notAppliedMessage);
    }

    // The emptied copy is saved first and only then replaces `journal`, so a failed save leaves
    // the caller's journal as it was.
    WebDNSJournal emptied = journal;
    emptied.restored();
    save(emptied);
    journal = std::move(emptied);
    return changed;
}

std::optional<DNSDictionary> NetworkDNS::restoredConfiguration(
    const std::optional<DNSDictionary> &current, const std::optional<DNSDictionary> &original) {
    // Starting from the current configuration keeps keys outside the resolver set, such as search
    // domains; takeResolvers then copies the six resolver keys from the original and removes those
    // it lacks.
    DNSDictionary result = current.value_or(DNSDictionary());
    result.takeResolvers(original.value_or(DNSDictionary()));
    // With no original, an empty result means the service had no configuration, so none is
    // returned. For example, current {ServerAddresses} becomes {} and yields none, while current
    // {ServerAddresses, SearchDomains} yields just SearchDomains. An original that is itself empty
    // still yields an empty dictionary.
    if (!original && result.empty()) return std::nullopt;
    return result;
}

}  // namespace orvix
