/*
 * A NetworkPreferences store for tests whose state lives in a shared FakeNetwork, so every store
 * the code under test builds and drops sees the same services, lock and commit count. lock() marks
 * the network locked and runs onLock. setDNSConfiguration only stages a change inside the store,
 * dnsConfiguration reads staged values first, and commit() copies staged values into the network
 * unless commitsLost is set. The flags on FakeNetwork make single calls fail so tests can reach
 * refusal paths, and the destructor gives back a lock the store still holds.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NetworkPreferences.hpp"
#include "WebRootError.hpp"

namespace orvix::testing {

// The machine's network configuration as a test sees it; outlives the store objects the code
// under test creates and drops.
struct FakeNetwork {
    // One service as the network holds it: hasDNS is what hasDNS() answers, and a dns of nullopt
    // means the service has no DNS dictionary at all.
    struct Service {
        NetworkService service;
        bool hasDNS = true;
        std::optional<DNSDictionary> dns;
    };
    std::vector<Service> services;
    // While set, lock() refuses at once, as if another process held the lock.
    bool busy = false;
    // Makes services() return nullopt instead of a list.
    bool unreadable = false;
    // Single services and their DNS cannot be read either.
    bool servicesUnreadable = false;
    // refuseSet makes setDNSConfiguration fail without staging; refuseCommit makes commit() fail
    // and keeps whatever was staged.
    bool refuseSet = false;
    bool refuseCommit = false;
    // Commits report success and change nothing.
    bool commitsLost = false;
    // Shared by all stores over this network, so a second store cannot lock while the first still
    // holds it.
    bool locked = false;
    // Counts commits that reported success, lost ones included.
    int commits = 0;
    // Called whenever the lock is taken, to look at the world from inside an operation.
    std::function<void()> onLock;

    // Linear search where the first match wins, giving nullptr when absent; the pointer is into
    // services and goes stale if the vector grows or shrinks.
    Service *find(const std::string &identifier) {
        for (auto &service : services)
            if (service.service.identifier == identifier) return &service;
        return nullptr;
    }
    // nullopt when the service or its dictionary is missing.
    std::optional<std::vector<std::string>> servers(const std::string &identifier) {
        auto *service = find(identifier);
        return service && service->dns ? service->dns->serverAddresses() : std::nullopt;
    }
};

// A network configuration store over a FakeNetwork: staged changes reach it only on commit.
class FakeNetworkPreferences final : public NetworkPreferences {
public:
    explicit FakeNetworkPreferences(FakeNetwork &network) : network_(network) {}
    // Only a store that took the lock releases it, so dropping a store that never locked cannot
    // free another store's hold.
    ~FakeNetworkPreferences() override {
        if (holding_) network_.locked = false;
    }

    // Never waits: it fails when busy or when any store holds the lock. onLock runs only after the
    // lock is taken, so a test can inspect state from inside the held section.
    bool lock() override {
        if (network_.busy || network_.locked) return false;
        network_.locked = holding_ = true;
        if (network_.onLock) network_.onLock();
        return true;
    }
    void unlock() override {
        if (holding_) network_.locked = holding_ = false;
    }
    std::optional<std::vector<NetworkService>> services() override {
        if (network_.unreadable) return std::nullopt;
        std::vector<NetworkService> result;
        for (const auto &service : network_.services) result.push_back(service.service);
        return result;
    }
    // A read failure throws rather than returning nullopt, so it is never taken for a missing
    // service.
    std::optional<NetworkService> service(const std::string &identifier) override {
        if (network_.servicesUnreadable) throw WebRootError(unreadableMessage);
        auto *service = network_.find(identifier);
        return service ? std::optional(service->service) : std::nullopt;
    }
    bool hasDNS(const std::string &identifier) override {
        auto *service = network_.find(identifier);
        return service && service->hasDNS;
    }
    std::optional<DNSDictionary> dnsConfiguration(const std::string &identifier) override {
        // A staged value wins, even a staged nullopt, so the code reads back its own uncommitted
        // changes; the unreadable check applies only to values not staged.
        if (auto staged = staged_.find(identifier); staged != staged_.end()) return staged->second;
        if (network_.servicesUnreadable) throw WebRootError(unreadableMessage);
        auto *service = network_.find(identifier);
        return service ? service->dns : std::nullopt;
    }
    bool setDNSConfiguration(const std::string &identifier,
                             const std::optional<DNSDictionary> &configuration) override {
        // Unknown identifiers are refused. A nullopt configuration stages removal, and a later
        // call for the same identifier overwrites the earlier one.
        if (network_.refuseSet || !network_.find(identifier)) return false;
        staged_[identifier] = configuration;
        return true;
    }
    bool commit() override {
        // On refusal staged_ is kept, so a later successful commit still writes it.
        if (network_.refuseCommit) return false;
        // With commitsLost the staged entries are dropped yet success is reported. Services
        // removed since staging are skipped.
        if (!network_.commitsLost)
            for (const auto &[identifier, configuration] : staged_)
                if (auto *service = network_.find(identifier)) service->dns = configuration;
        staged_.clear();
        ++network_.commits;
        return true;
    }
    bool apply() override { return true; }

private:
    FakeNetwork &network_;
    bool holding_ = false;
    // Ordered by identifier, so commit writes services in identifier order.
    std::map<std::string, std::optional<DNSDictionary>> staged_;
};

}  // namespace orvix::testing

namespace orvix {
// Lets gtest print DNSDictionary values in failure messages.
inline void PrintTo(const DNSDictionary &dictionary, std::ostream *out) {
    *out << dictionary.description();
}
}  // namespace orvix
