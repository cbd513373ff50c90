/*
 * Tests WebRootFiles: the service's paths under a given root, the checks on the installation's
 * directories and executables, the strict reading of user-owned files, and the writing of state
 * files by replacement. The fixture builds a complete installation with root-owned 0755
 * directories and executables. Each test then damages one part and expects an exact WebRootError
 * message or a system_error. SettingsReadTest adds a helper that places a file with a chosen owner
 * and mode. Writes are checked for fixed modes, root ownership, names kept inside the directory,
 * the size limit, and keeping the old file when the final rename fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "AppGroups.hpp"
#include "JSONCoding.hpp"
#include "TestSupport.hpp"
#include "WebRootFiles.hpp"

using namespace orvix;
using namespace orvix::testing;

namespace {

// A complete installation under a temporary root, laid out and protected as the setup
// package leaves it.
class WebRootFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service's files belong to root";
        files = WebRootFiles(root.path());
        std::filesystem::create_directories(files.directory());
        std::filesystem::create_directories(files.binary().parent_path());
        for (const auto &path :
             {root.path() / "Library", root.path() / "Library/Application Support",
              files.directory(), files.binary().parent_path()})
            ::chmod(path.c_str(), 0755);
        for (const auto &path : {files.binary(), files.proxy()}) {
            writeFile(path, "#!/bin/sh\n");
            ::chmod(path.c_str(), 0755);
        }
    }

    // Fails if body returns normally. Only WebRootError is caught, so any other exception type
    // escapes and fails the test. The message must match exactly.
    void expectRefusal(const std::function<void()> &body, const std::string &message) {
        try {
            body();
            ADD_FAILURE() << "expected a refusal with: " << message;
        } catch (const WebRootError &error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }

    TemporaryDirectory root{"zorvane-webroot"};
    // The path is reassigned in SetUp once the temporary root exists.
    WebRootFiles files{"/nonexistent"};
};

TEST_F(WebRootFilesTest, ProtectedInstallationIsAccepted) {
    EXPECT_NO_THROW(files.validateInstallation(true));
    EXPECT_EQ(files.directory(), root.path() / "Library/Application Support/ZorvaneWeb");
    EXPECT_EQ(files.binary(), root.path() / "Library/PrivilegedHelperTools/org.zorvane.web");
    EXPECT_EQ(files.proxy(), root.path() / "Library/PrivilegedHelperTools/org.zorvane.dnscrypt");
    EXPECT_EQ(files.statusURL(), files.directory() / "status.json");
    // The default constructor uses the system's own root.
    EXPECT_EQ(WebRootFiles().directory(), "/Library/Application Support/ZorvaneWeb");
}

TEST_F(WebRootFilesTest, DirectoriesOthersCouldChangeAreRefused) {
    struct Case {
        const char *name;
        std::filesystem::path path;
        std::function<void(const std::filesystem::path &)> damage;
    };
    // Builds a damage function that sets the given mode.
    const auto mode = [](mode_t mode) {
        return [mode](const std::filesystem::path &path) { ::chmod(path.c_str(), mode); };
    };
    const auto owner = [](const std::filesystem::path &path) {
        // lchown changes the entry itself, giving it owner 4242 and group 0.
        EXPECT_EQ(::lchown(path.c_str(), 4242, 0), 0);
    };
    const auto symlink = [](const std::filesystem::path &path) {
        // The real directory is moved aside and replaced by a link to it, so the contents stay
        // reachable and only the entry's type differs.
        std::filesystem::rename(path, path.string() + ".real");
        std::filesystem::create_directory_symlink(path.string() + ".real", path);
    };
    const std::vector<Case> cases = {
        {"service directory 0775", files.directory(), mode(0775)},
        {"service directory other-writable", files.directory(), mode(0757)},
        {"Library group-writable", root.path() / "Library", mode(0775)},
        {"Application Support owned by a user", root.path() / "Library/Application Support", owner},
        {"helper tools owned by a user", files.binary().parent_path(), owner},
        {"service directory is a symbolic link", files.directory(), symlink},
    };
    for (const auto &[name, path, damage] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from a freshly built installation, so one case's damage never carries
        // into the next.
        TearDown();
        std::filesystem::remove_all(root.path() / "Library");
        SetUp();
        damage(path);
        expectRefusal([&] { files.validateInstallation(true); }, WebRootFiles::directoriesMessage);
    }
}

TEST_F(WebRootFilesTest, ExecutablesMustBeRootOwnedRegularFiles) {
    ::chmod(files.binary().c_str(), 0775);
    expectRefusal([&] { files.validateInstallation(false); }, WebRootFiles::executablesMessage);
    ::chmod(files.binary().c_str(), 0755);
    // A proxy owned by 4242 is refused only when the proxy is required; with false it is not
    // checked.
    EXPECT_EQ(::chown(files.proxy().c_str(), 4242, 0), 0);
    expectRefusal([&] { files.validateInstallation(true); }, WebRootFiles::executablesMessage);
    EXPECT_NO_THROW(files.validateInstallation(false));
    std::filesystem::remove(files.proxy());
    // A directory in the proxy's place is not a regular file.
    std::filesystem::create_directory(files.proxy());
    expectRefusal([&] { files.validateInstallation(true); }, WebRootFiles::executablesMessage);
}

TEST_F(WebRootFilesTest, MissingProxyMattersOnlyWhenRequired) {
    std::filesystem::remove(files.proxy());
    EXPECT_NO_THROW(files.validateInstallation(false));
    try {
        files.validateInstallation(true);
        ADD_FAILURE() << "a missing proxy was accepted";
    } catch (const std::system_error &error) {
        // A missing proxy is reported as the system's ENOENT, not as WebRootError.
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST_F(WebRootFilesTest, MissingServiceDirectoryIsTheSystemsError) {
    std::filesystem::remove_all(files.directory());
    EXPECT_THROW(files.validateInstallation(false), std::system_error);
}

TEST_F(WebRootFilesTest, SettingsLocationOnlyForOrdinaryAccounts) {
    // uids 0, 1, 500 and 3999999999 are all refused with the account message. Only a real
    // account's uid is accepted, and it resolves under that account's home.
    for (std::uint32_t uid : {0u, 1u, 500u, 3999999999u}) {
        SCOPED_TRACE(uid);
        expectRefusal([&] { WebRootFiles::settingsURL(uid); }, WebRootFiles::accountMessage);
    }
    const auto account = TestAccount::ensure();
    ASSERT_TRUE(account);
    EXPECT_EQ(WebRootFiles::settingsURL(account->uid),
              account->home / "Library/Application Support/Zorvane/settings.json");
}

class SettingsReadTest : public WebRootFilesTest {
protected:
    // The settings file is placed in the service directory; readBytes takes the path and the uid
    // that must own it.
    std::filesystem::path settings() const { return files.directory() / "settings.json"; }

    void place(const std::string &bytes, uid_t owner, mode_t mode) {
        writeFile(settings(), bytes);
        EXPECT_EQ(::chown(settings().c_str(), owner, 0), 0);
        ::chmod(settings().c_str(), mode);
    }

    const uid_t user = 4242;
};

TEST_F(SettingsReadTest, WellFormedFileOfTheOwnerIsRead) {
    OrvixConfiguration configuration;
    configuration.timeZoneIdentifier = "UTC";
    configuration.blockingEnabled = true;
    place(configuration.toJSON(), user, 0600);
    EXPECT_EQ(WebRootFiles::read<OrvixConfiguration>(settings(), user), configuration);
    // Mode 0644 is also accepted: others may read the file, but they may not write it.
    place(configuration.toJSON(), user, 0644);
    EXPECT_EQ(WebRootFiles::read<OrvixConfiguration>(settings(), user), configuration);
}

TEST_F(SettingsReadTest, UnexpectedFilesAreRefused) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        const char *message;
    };
    const std::string json = "{}";
    const std::vector<Case> cases = {
        {"owned by another user", [&] { place(json, user + 1, 0600); },
         WebRootFiles::unexpectedFileMessage},
        {"owned by root when the user is required", [&] { place(json, 0, 0600); },
         WebRootFiles::unexpectedFileMessage},
        {"group-writable 0664", [&] { place(json, user, 0664); },
         WebRootFiles::unexpectedFileMessage},
        {"other-writable 0606", [&] { place(json, user, 0606); },
         WebRootFiles::unexpectedFileMessage},
        {"a directory",
         [&] {
             std::filesystem::create_directory(settings());
             EXPECT_EQ(::chown(settings().c_str(), user, 0), 0);
             ::chmod(settings().c_str(), 0700);
         },
         WebRootFiles::unexpectedFileMessage},
        {"a FIFO, which must not block the reader",
         [&] {
             ::mkfifo(settings().c_str(), 0600);
             EXPECT_EQ(::chown(settings().c_str(), user, 0), 0);
         },
         WebRootFiles::unexpectedFileMessage},
        {"one byte over 1 MiB",
         [&] { place(std::string(WebRootFiles::maximumFileSize + 1, ' '), user, 0600); },
         WebRootFiles::unexpectedFileMessage},
        {"a symbolic link to a file of the user",
         [&] {
             const auto real = files.directory() / "real.json";
             writeFile(real, json);
             EXPECT_EQ(::chown(real.c_str(), user, 0), 0);
             ::chmod(real.c_str(), 0600);
             std::filesystem::create_symlink(real, settings());
             // The link itself is owned by the user, yet it is refused with the unavailable
             // message, the same as a missing file: the link is not followed.
             EXPECT_EQ(::lchown(settings().c_str(), user, 0), 0);
         },
         WebRootFiles::unavailableMessage},
        {"missing", [] {}, WebRootFiles::unavailableMessage},
    };
    for (const auto &[name, prepare, message] : cases) {
        SCOPED_TRACE(name);
        // remove_all also clears the directory left by the earlier case.
        std::filesystem::remove_all(settings());
        prepare();
        expectRefusal([&] { WebRootFiles::readBytes(settings(), user); }, message);
    }
}

TEST_F(SettingsReadTest, ExactlyOneMebibyteIsRead) {
    OrvixConfiguration configuration;
    configuration.timeZoneIdentifier = "UTC";
    std::string bytes = configuration.toJSON();
    // The JSON is padded with spaces to exactly maximumFileSize. The limit is inclusive, and the
    // trailing whitespace still decodes.
    bytes.resize(WebRootFiles::maximumFileSize, ' ');
    place(bytes, user, 0600);
    EXPECT_EQ(WebRootFiles::readBytes(settings(), user), bytes);
    EXPECT_NO_THROW(WebRootFiles::read<OrvixConfiguration>(settings(), user));
}

TEST_F(SettingsReadTest, DecodingErrorsPassThrough) {
    // A uid of -1 does not decode into Owner, and read passes the DecodingError through. An
    // expected owner of 0 accepts the root-owned file.
    place("{\"uid\": -1}", 0, 0600);
    EXPECT_THROW(WebRootFiles::read<WebRootFiles::Owner>(settings(), 0), DecodingError);
    place("not json", user, 0600);
    EXPECT_THROW(WebRootFiles::read<OrvixConfiguration>(settings(), user), DecodingError);
    place("{\"uid\": 501}", 0, 0644);
    // A root-owned 0644 file is read when the expected owner is 0.
    EXPECT_EQ(WebRootFiles::read<WebRootFiles::Owner>(settings(), 0).uid, 501u);
}

TEST_F(WebRootFilesTest, StateFileNamesMustStayInTheDirectory) {
    // Names containing a separator, the dot entries and the empty name are all refused.
    for (const char *name : {"../escape.json", "a/b", ".", "..", ""}) {
        SCOPED_TRACE(name);
        expectRefusal([&] { files.writeData("{}", name, true, false); },
                      WebRootFiles::invalidOperationMessage);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "Library/Application Support/escape.json"));
    expectRefusal(
        [&] {
            // Data over the size limit is refused before anything is written, so status.json does
            // not appear.
            files.writeData(std::string(WebRootFiles::maximumFileSize + 1, 'x'), "status.json",
                            true, false);
        },
        WebRootFiles::invalidOperationMessage);
    EXPECT_FALSE(std::filesystem::exists(files.statusURL()));
    EXPECT_NO_THROW(files.writeData("{}", "status.json", true, false));
}

TEST_F(WebRootFilesTest, WritesReplaceTheFileWithFixedModes) {
    struct Case {
        bool publicRead;
        bool durable;
        mode_t mode;
    };
    // publicRead gives 0644 and otherwise 0600, whether or not the write is durable. The old
    // file's 0666 mode and longer content are both replaced.
    for (const auto &[publicRead, durable, mode] :
         {Case{true, false, 0644}, Case{false, true, 0600}, Case{false, false, 0600}}) {
        SCOPED_TRACE(mode);
        const auto target = files.directory() / "state.json";
        writeFile(target, "old and longer content");
        ::chmod(target.c_str(), 0666);
        files.writeData("{\"new\":1}", "state.json", publicRead, durable);
        EXPECT_EQ(readFile(target), "{\"new\":1}");
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, 0u);
    }
    // Nothing but the target is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator(files.directory()))
        ++entries;
    // Only state.json remains, so no temporary files are left behind.
    EXPECT_EQ(entries, 1u);
}

TEST_F(WebRootFilesTest, JSONWriterWritesTheRecord) {
    // The record is written as compact JSON with no spaces.
    files.write(WebRootFiles::Owner{777}, "owner.json", false);
    EXPECT_EQ(readFile(files.directory() / "owner.json"), "{\"uid\":777}");
    EXPECT_EQ(WebRootFiles::read<WebRootFiles::Owner>(files.directory() / "owner.json", 0).uid,
              777u);
}

TEST_F(WebRootFilesTest, AFailedWriteKeepsThePreviousFile) {
    const auto target = files.directory() / "journal.json";
    writeFile(target, "previous");
    // A directory cannot be replaced by a file, so the rename fails after the data was written.
    std::filesystem::create_directory(files.directory() / "blocked");
    // The name "blocked" is an existing directory, so the write fails at the final step.
    EXPECT_THROW(files.writeData("new", "blocked", false, true), std::system_error);
    EXPECT_EQ(readFile(target), "previous");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator(files.directory()))
        ++entries;
    // Only journal.json and the directory remain: the temporary file is removed after the failure.
    EXPECT_EQ(entries, 2u);
}

}  // namespace
