// The NetworkManager store against a recorded stand-in for nmcli on the PATH: no
// NetworkManager runs here, so what is checked is the exact commands sent and how their terse
// output is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "NetworkDNS.hpp"
#include "NetworkManagerPreferences.hpp"
#include "TestSupport.hpp"
#include "WebRootError.hpp"

using namespace orvix;
using namespace orvix::testing;

namespace {

// SetUp copies the program at ORVIX_FAKE_NMCLI into bin together with the files it answers from.
// These are the running state, the terse connection listing, and one file per setting named
// "<uuid>.<setting>". bin is then put first on PATH so "nmcli" resolves to it, and TearDown puts
// PATH back.
class NetworkManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = directory.path() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(ORVIX_FAKE_NMCLI, bin / "nmcli");
        // It must be executable to run from PATH.
        std::filesystem::permissions(bin / "nmcli", std::filesystem::perms(0755));
        writeFile(bin / "running", "running\n");
        // Terse lines UUID|TYPE|DEVICE. Only the ethernet and wireless connections are expected
        // among the services; the VPN connection has no device and is used as an inactive one.
        writeFile(bin / "connections",
                  "11111111-aaaa|802-3-ethernet|eth0\n"
                  "22222222-bbbb|802-11-wireless|wlan0\n"
                  "33333333-cccc|loopback|lo\n"
                  "44444444-dddd|vpn|\n");
        writeFile(bin / "11111111-aaaa.connection.id", "Wired connection 1");
        writeFile(bin / "22222222-bbbb.connection.id", "Caf\xc3\xa9: guest");
        writeFile(bin / "44444444-dddd.connection.id", "Old VPN");
        writeFile(bin / "22222222-bbbb.ipv4.dns", "185.228.168.168,185.228.169.168");
        writeFile(bin / "22222222-bbbb.ipv6.dns", "2a0d:2a00:1::");
        // Manual IPv4 resolvers only; IPv6 adds the network's to its own.
        writeFile(bin / "22222222-bbbb.ipv4.ignore-auto-dns", "yes");
        writeFile(bin / "22222222-bbbb.ipv6.ignore-auto-dns", "no");
        // getenv gives null when PATH is unset, and it is then restored as empty.
        const char *path = std::getenv("PATH");
        savedPath = path != nullptr ? path : "";
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

    std::unique_ptr<NetworkManagerPreferences> store() {
        return std::make_unique<NetworkManagerPreferences>("nmcli", directory.path() / "lock");
    }
    // Reading also deletes the log, so each call returns only the commands since the previous
    // call. Each line is one invocation with its arguments joined by '|'.
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::string text = std::filesystem::exists(bin / "log") ? readFile(bin / "log") : "";
        std::filesystem::remove(bin / "log");
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    std::string setting(const std::string &file) {
        // "(unset)" tells a missing setting file from an empty value.
        return std::filesystem::exists(bin / file) ? readFile(bin / file) : "(unset)";
    }

    TemporaryDirectory directory{"zorvane-nmcli"};
    std::filesystem::path bin;
    std::string savedPath;
    WebDNSJournal journal;
    NetworkDNS::Save save = [](const WebDNSJournal &) {};
};

// Expected argument lists: active connections, all connections, a connection's name, and its DNS
// fields.
const char *listActive = "-t|-f|UUID,TYPE,DEVICE|connection|show|--active";
const char *listAll = "-t|-f|UUID,TYPE,DEVICE|connection|show";
std::string readName(const std::string &uuid) {
    return "-g|connection.id|connection|show|uuid|" + uuid;
}
std::string readDNS(const std::string &uuid) {
    return "-t|-f|ipv4.dns,ipv4.ignore-auto-dns,ipv6.dns,ipv6.ignore-auto-dns|connection|show|"
           "uuid|" +
           uuid;
}

// isRunning queries the RUNNING field once per call, and system() picks this store only while it
// reads running. A missing program gives false rather than an error.
TEST_F(NetworkManagerTest, ChosenOnlyWhileNetworkManagerRuns) {
    EXPECT_TRUE(NetworkManagerPreferences::isRunning("nmcli"));
    EXPECT_NE(dynamic_cast<NetworkManagerPreferences *>(NetworkPreferences::system().get()),
              nullptr);
    EXPECT_EQ(log(), (std::vector<std::string>{"-t|-f|RUNNING|general", "-t|-f|RUNNING|general"}));
    writeFile(bin / "running", "stopped\n");
    EXPECT_FALSE(NetworkManagerPreferences::isRunning("nmcli"));
    EXPECT_EQ(dynamic_cast<NetworkManagerPreferences *>(NetworkPreferences::system().get()),
              nullptr);
    EXPECT_FALSE(NetworkManagerPreferences::isRunning((directory.path() / "missing").string()));
}

TEST_F(NetworkManagerTest, ActiveConnectionsAreTheServices) {
    // nmcli prints a line feed in a name as it is; no listing is thrown by it.
    writeFile(bin / "11111111-aaaa.connection.id", "Office\n33333333-cccc:vpn:tun0\\");
    // Names are read separately with -g, so the newline in this name does not add a connection to
    // the listing.
    const auto services = store()->services();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0].identifier, "11111111-aaaa");
    EXPECT_EQ((*services)[0].name, "Office\n33333333-cccc:vpn:tun0\\");
    EXPECT_EQ((*services)[1].name, "Caf\xc3\xa9: guest");
    // service() finds connections that are not active, marking them disabled, and gives nullopt
    // for an unknown UUID.
    const auto inactive = store()->service("44444444-dddd");
    ASSERT_TRUE(inactive);
    EXPECT_FALSE(inactive->enabled);
    EXPECT_FALSE(store()->service("55555555-eeee"));

    // IPv4 and IPv6 lists join, in that order, into one server list; each ignore-auto-dns flag
    // maps to its detail boolean.
    const auto dns = store()->dnsConfiguration("22222222-bbbb");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->serverAddresses(),
              (std::vector<std::string>{"185.228.168.168", "185.228.169.168", "2a0d:2a00:1::"}));
    EXPECT_EQ(dns->boolean(DNSDictionary::ignoreAutomaticIPv4Key), true);
    EXPECT_EQ(dns->boolean(DNSDictionary::ignoreAutomaticIPv6Key), false);
    // A connection with no DNS settings has no server list and reads its ignore flag as false.
    const auto automatic = store()->dnsConfiguration("11111111-aaaa");
    ASSERT_TRUE(automatic);
    EXPECT_FALSE(automatic->hasServerAddresses());
    EXPECT_EQ(automatic->boolean(DNSDictionary::ignoreAutomaticIPv4Key), false);
}

TEST_F(NetworkManagerTest, ApplyAndRestoreSendTheseCommands) {
    // Apply reads the active list, the names and the DNS, then runs one modify per connection.
    // Each modify clears IPv4, sets the IPv6 loopback and turns both ignore flags on. Apply then
    // lists again and reapplies each device.
    EXPECT_TRUE(NetworkDNS(store(), {}).apply(journal, save));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         listActive,
                         readName("11111111-aaaa"),
                         readName("22222222-bbbb"),
                         readDNS("11111111-aaaa"),
                         readDNS("22222222-bbbb"),
                         "connection|modify|uuid|11111111-aaaa|ipv4.dns||ipv4.ignore-auto-dns|yes|"
                         "ipv6.dns|::1|ipv6.ignore-auto-dns|yes",
                         "connection|modify|uuid|22222222-bbbb|ipv4.dns||ipv4.ignore-auto-dns|yes|"
                         "ipv6.dns|::1|ipv6.ignore-auto-dns|yes",
                         listActive,
                         "device|reapply|eth0",
                         "device|reapply|wlan0",
                     }));
    EXPECT_EQ(setting("11111111-aaaa.ipv6.dns"), "::1");
    EXPECT_EQ(setting("22222222-bbbb.ipv4.dns"), "");

    // The second apply changes nothing; log() only discards its commands.
    EXPECT_FALSE(NetworkDNS(store(), {}).apply(journal, save));
    log();

    // Restore checks each backup with a full listing and a DNS read, writes the original lists and
    // flags back, reapplies the devices, and reads the DNS back before emptying the journal.
    EXPECT_TRUE(NetworkDNS(store(), {}).restore(journal, save));
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  listAll,
                  readDNS("11111111-aaaa"),
                  listAll,
                  readDNS("22222222-bbbb"),
                  "connection|modify|uuid|11111111-aaaa|ipv4.dns||ipv4.ignore-auto-dns|no|"
                  "ipv6.dns||ipv6.ignore-auto-dns|no",
                  "connection|modify|uuid|22222222-bbbb|ipv4.dns|185.228.168.168,185.228.169."
                  "168|ipv4.ignore-auto-dns|yes|ipv6.dns|2a0d:2a00:1::|ipv6.ignore-auto-dns|no",
                  listActive,
                  "device|reapply|eth0",
                  "device|reapply|wlan0",
                  // Read back before the journal is emptied.
                  readDNS("11111111-aaaa"),
                  readDNS("22222222-bbbb"),
              }));
    // Each connection has exactly its own resolvers and flags back.
    EXPECT_EQ(setting("11111111-aaaa.ipv4.ignore-auto-dns"), "no");
    EXPECT_EQ(setting("11111111-aaaa.ipv6.ignore-auto-dns"), "no");
    EXPECT_EQ(setting("11111111-aaaa.ipv6.dns"), "");
    EXPECT_EQ(setting("22222222-bbbb.ipv4.dns"), "185.228.168.168,185.228.169.168");
    EXPECT_EQ(setting("22222222-bbbb.ipv4.ignore-auto-dns"), "yes");
    EXPECT_EQ(setting("22222222-bbbb.ipv6.ignore-auto-dns"), "no");
    EXPECT_TRUE(journal.backups.empty());
}

TEST_F(NetworkManagerTest, AFailedAnswerIsNeverTakenForAGoneOrChangedConnection) {
    ASSERT_TRUE(NetworkDNS(store(), {}).apply(journal, save));
    const auto applied = journal;
    // Once the listing that says whether the connection still exists, once the read of its
    // DNS that says whether the user changed it.
    for (const auto &command : {std::string(listAll), readDNS("22222222-bbbb")}) {
        SCOPED_TRACE(command);
        std::string line = command;
        std::replace(line.begin(), line.end(), '|', ' ');
        writeFile(bin / "fail-once", line + "\n");
        try {
            NetworkDNS(store(), {}).restore(journal, save);
            ADD_FAILURE() << "a failed nmcli answer let the journal go";
        } catch (const WebRootError &error) {
            // The failed answer must surface as unreadableMessage with the journal and the applied
            // resolver kept.
            EXPECT_EQ(std::string(error.what()), NetworkPreferences::unreadableMessage);
        }
        EXPECT_EQ(journal, applied);
        EXPECT_EQ(setting("22222222-bbbb.ipv6.dns"), "::1");
    }
    EXPECT_TRUE(NetworkDNS(store(), {}).restore(journal, save));
    EXPECT_TRUE(journal.backups.empty());
    EXPECT_EQ(setting("22222222-bbbb.ipv4.dns"), "185.228.168.168,185.228.169.168");
}

TEST_F(NetworkManagerTest, RefusedCommandsBecomeTheFixedMessages) {
    // The first connection's modify fails every time; the empty IPv4 list shows up as the double
    // space.
    writeFile(
        bin / "fail",
        "connection modify uuid 11111111-aaaa ipv4.dns  ipv4.ignore-auto-dns yes ipv6.dns ::1 "
        "ipv6.ignore-auto-dns yes\n");
    try {
        NetworkDNS(store(), {}).apply(journal, save);
        ADD_FAILURE() << "a refused modification was reported as done";
    } catch (const WebRootError &error) {
        EXPECT_EQ(std::string(error.what()), NetworkDNS::notAppliedMessage);
    }
    // Both backups are already in the journal although the change failed, because capture comes
    // before the modify.
    EXPECT_EQ(journal.backups.size(), 2u);
    // A failing active listing is reported as unreadable services.
    writeFile(bin / "fail", "-t -f UUID,TYPE,DEVICE connection show --active\n");
    try {
        NetworkDNS(store(), {}).apply(journal, save);
        ADD_FAILURE() << "unreadable connections were accepted";
    } catch (const WebRootError &error) {
        EXPECT_EQ(std::string(error.what()), NetworkDNS::servicesUnreadableMessage);
    }
}

// Fields split on unescaped ':' with backslash escapes undone; the two trailing colons give two
// empty fields.
TEST(NetworkManagerTerse, EscapesAreUndone) {
    EXPECT_EQ(NetworkManagerPreferences::terseFields("a\\:b:c\\\\d::"),
              (std::vector<std::string>{"a:b", "c\\d", "", ""}));
}

}  // namespace
