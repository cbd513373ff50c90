// Group and website editing, the application chooser and the end of the editing window.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

// Builds the model in one of four situations and checks which edits it accepts and what each edit
// stores.
class EditingTest : public ModelTest {
protected:
    // The four situations startIn can build; their order matches the columns of the changes arrays
    // below.
    enum class State { idle, sessionWindowOpen, sessionWindowClosed, starting };

    // Group "G" with the game, website protection on with example.com, a ready website service,
    // and a chess bundle the chooser offers.
    OrvixModel &startIn(State state) {
        // Group "G" holds one app; the other settings are set below, before anything is written.
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configuration.websites.enabled = true;
        configuration.addBlockedWebsite("example.com");
        // Both session states start with blocking on and a session end an hour after the test's
        // wall clock.
        if (state == State::sessionWindowOpen || state == State::sessionWindowClosed) {
            configuration.blockingEnabled = true;
            configuration.sessionEndsAt = clocks->wallClock.advanced(3600);
        }
        // The settings are written before start(), so the model loads them from disk.
        writeSettings(configuration);
        installWebService();
        writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
        // Three steps up from the path makeBundle returns is the bundle folder itself, the form in
        // which the chooser hands back applications.
        chess = makeBundle(root / "Downloads", "Chess", "com.example.chess")
                    .parent_path()
                    .parent_path()
                    .parent_path();
        staged = makeBundle(root / "Downloads", "Staged", "com.example.staged")
                     .parent_path()
                     .parent_path()
                     .parent_path();
        auto &model = start();
        if (state == State::sessionWindowOpen || state == State::sessionWindowClosed) {
            // With the editing window open during a session, a chosen app lands in
            // pendingAdditions and not in the group; the assertion below checks that it was
            // staged.
            model.setEditingWindowOpen(true);
            chooser->answer = std::vector<ChosenApplication>{{staged, std::nullopt}};
            model.chooseApps("G");
            EXPECT_EQ(model.configuration().pendingAdditions.size(), 1u);
        }
        // The closed-window state keeps the staged app and then closes the window again with
        // setEditingWindowOpen.
        if (state == State::sessionWindowClosed) model.setEditingWindowOpen(false);
        if (state == State::starting) {
            // Starting a session with website protection on leaves the model in its starting
            // phase; the assertion checks it did not finish at once.
            model.startSession(600);
            EXPECT_TRUE(model.isStartingSession());
        }
        // Set last so that every operation under test chooses chess, not the staged app that was
        // used during setup.
        chooser->answer = std::vector<ChosenApplication>{{chess, std::nullopt}};
        return model;
    }

    fs::path chess;
    fs::path staged;
};

TEST_F(EditingTest, ASessionLocksEveryChangeButStricterOnes) {
    struct Operation {
        const char *name;
        std::function<void(OrvixModel &)> run;
        // Whether it changes the settings when idle, in a session with the window open, with the
        // window closed, and while website protection is starting.
        std::array<bool, 4> changes;
    };
    // The pattern is the rule under test: idle allows every edit except withdrawing a staged app,
    // since none exists then. A session allows only staging apps and withdrawing them while the
    // window is open, and adding a website even with the window closed. Nothing changes while
    // protection is starting.
    const Operation operations[] = {
        {"addGroup", [](OrvixModel &m) { m.addGroup(); }, {true, false, false, false}},
        {"renameGroup",
         [](OrvixModel &m) { m.renameGroup("G", "Play"); },
         {true, false, false, false}},
        {"setMinutes", [](OrvixModel &m) { m.setMinutes(30, "G"); }, {true, false, false, false}},
        {"setAccessDelay",
         [](OrvixModel &m) { m.setAccessDelay(5, "G"); },
         {true, false, false, false}},
        {"removeApp",
         [](OrvixModel &m) {
             m.removeApp({"com.example.game", "Game"}, "G");
         },
         {true, false, false, false}},
        {"removeGroup", [](OrvixModel &m) { m.removeGroup("G"); }, {true, false, false, false}},
        {"removeStagedApp",
         [](OrvixModel &m) { m.removeStagedApp("com.example.staged"); },
         {false, true, false, false}},
        {"chooseApps", [](OrvixModel &m) { m.chooseApps("G"); }, {true, true, false, false}},
        {"setWebsiteProtection",
         [](OrvixModel &m) { m.setWebsiteProtection(false); },
         {true, false, false, false}},
        {"setFamilyBetweenSessions",
         [](OrvixModel &m) { m.setFamilyBetweenSessions(true); },
         {true, false, false, false}},
        {"setContentFilter",
         [](OrvixModel &m) { m.setContentFilter(WebsiteContentFilter::adult); },
         {true, false, false, false}},
        {"addWebsite",
         [](OrvixModel &m) { m.addWebsite("news.example"); },
         {true, true, true, false}},
        {"removeWebsite",
         [](OrvixModel &m) { m.removeWebsite("example.com"); },
         {true, false, false, false}},
        {"startSession", [](OrvixModel &m) { m.startSession(600); }, {true, false, false, false}},
    };
    const State states[] = {State::idle, State::sessionWindowOpen, State::sessionWindowClosed,
                            State::starting};
    // Each pair gets a fresh model from startIn, so one operation's effect never carries into the
    // next.
    for (const auto &[name, run, changes] : operations) {
        for (std::size_t index = 0; index < 4; index++) {
            SCOPED_TRACE(std::string(name) + " in state " + std::to_string(index));
            auto &model = startIn(states[index]);
            const OrvixConfiguration before = model.configuration();
            const std::string file = readFile(settingsFile());
            run(model);
            // Both the in-memory settings and the file on disk must change, or both stay the same,
            // as expected.
            EXPECT_EQ(model.configuration() != before, changes[index]);
            EXPECT_EQ(readFile(settingsFile()) != file, changes[index]);
        }
    }
}

TEST_F(EditingTest, GroupEditsKeepTheirValuesInRange) {
    auto &model = startIn(State::idle);
    model.addGroup();
    // The fixture starts with one group, so two additions give three, and the new one is named
    // after its position.
    model.addGroup();
    ASSERT_EQ(model.configuration().groups.size(), 3u);
    const AppGroup &added = model.configuration().groups[2];
    EXPECT_EQ(added.name, "Group 3");
    EXPECT_EQ(added.allowance.dailyMinutes, 15);
    EXPECT_EQ(added.accessDelayMinutes, 2);
    EXPECT_EQ(added.allowance.usedSeconds, 0);
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_NE(added.id, model.configuration().groups[1].id);

    // Names are cut after 80 characters as a person counts them, and kept as entered.
    std::string long_name = " ";
    // Each repetition is three bytes but one character as a person counts it. With the leading
    // space, 99 repetitions make 100 characters, and the expected name keeps the space plus 79 of
    // them, which is 80.
    for (int index = 0; index < 99; index++) long_name += "e\xCC\x81";
    model.renameGroup("G", long_name);
    std::string expected = " ";
    for (int index = 0; index < 79; index++) expected += "e\xCC\x81";
    EXPECT_EQ(model.configuration().groups[0].name, expected);
    // A name that is only whitespace is refused, and the earlier name stays.
    model.renameGroup("G", " \n\t ");
    EXPECT_EQ(model.configuration().groups[0].name, expected);

    // 2000 minutes is cut to 1440, a full day, and a negative delay is raised to 0.
    model.setMinutes(2000, "G");
    model.setAccessDelay(-3, "G");
    EXPECT_EQ(model.configuration().groups[0].allowance.dailyMinutes, 1440);
    EXPECT_EQ(model.configuration().groups[0].accessDelayMinutes, 0);
    EXPECT_EQ(savedSettings(), model.configuration());
}

TEST_F(EditingTest, ChoosingAddsEachNewApplicationOnceAndSortsTheGroup) {
    auto &model = startIn(State::idle);
    const auto bundle = [&](const char *name, const char *id) {
        return makeBundle(root / "Picked", name, id).parent_path().parent_path().parent_path();
    };
    model.addGroup();
    const std::string other = model.configuration().groups[1].id;
    model.setMinutes(5, other);
    // Mail goes into the other group first, so choosing it again for G below has to produce the
    // "already belongs" message.
    chooser->answer = std::vector<ChosenApplication>{{bundle("Mail", "com.example.mail"), {}}};
    model.chooseApps(other);

    writeFile(root / "Picked/notes.desktop",
              "[Desktop Entry]\nType=Application\nName=notes\nName[de]=Notizen\nExec=notes\n");
    writeFile(root / "Picked/hidden.desktop",
              "[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\nExec=hidden\n");
    writeFile(root / "Picked/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=x\n");
    writeFile(root / "Picked/Broken.app/Contents/Info.plist", "not a property list");
    makeBundle(root / "Picked", "Anonymous", "");
    ASSERT_EQ(::mkfifo((root / "Picked/fifo.desktop").c_str(), 0600), 0);
    writeFile(root / "Picked/huge.desktop",
              "[Desktop Entry]\nType=Application\nName=Huge\nExec=x\n# " +
                  std::string(1100000, 'x') + "\n");
    // Only five entries survive: the two bundles, notes twice (once under its file name as ID and
    // once under the desktop ID it was given), and Game, which is kept once. Every other entry is
    // dropped for being hidden, a link, a system or own bundle, already used elsewhere, missing,
    // unreadable, nameless, not a regular file, too large, a folder or empty.
    chooser->answer = std::vector<ChosenApplication>{
        {bundle("Zebra", "com.example.zebra"), {}},
        {bundle("alpha", "com.example.alpha"), {}},
        {root / "Picked/notes.desktop", {}},
        {root / "Picked/notes.desktop", "org.example.Notes"},  // its own desktop ID
        {root / "Picked/hidden.desktop", {}},
        {root / "Picked/link.desktop", {}},
        {bundle("Finder", "COM.APPLE.FINDER"), {}},
        {locations.bundle, {}},
        {bundle("Game", "com.example.game"), {}},  // already in this group
        {bundle("Mail", "com.example.mail"), {}},  // in the other group
        {root / "Picked/Missing.app", {}},
        {root / "Picked/Broken.app", {}},
        {root / "Picked/Anonymous.app", {}},
        {root / "Picked/fifo.desktop", {}},
        {root / "Picked/huge.desktop", {}},
        {root / "Picked", {}},
        {"", {}},
    };
    model.chooseApps("G");
    std::vector<std::string> names;
    std::vector<std::string> ids;
    for (const auto &app : model.configuration().groups[0].apps) {
        names.push_back(app.name);
        ids.push_back(app.bundleID);
    }
    // The group is sorted by name without regard to letter case: alpha, Game, notes, Zebra.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Game", "notes", "notes", "Zebra"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"com.example.alpha", "com.example.game", "notes",
                                             "org.example.Notes", "com.example.zebra"}));
    const std::string otherName = model.configuration().groups[1].name;
    EXPECT_EQ(model.groupError(),
              "Mail already belongs to " + otherName + ". Remove it there before moving it.");
    // The chooser's title uses the group's display name, not the ID "G".
    EXPECT_EQ(chooser->requests.back().title, "Choose apps for Games");
    EXPECT_EQ(chooser->requests.back().confirmText, "Add apps");
    EXPECT_EQ(chooser->requests.back().startFolder, locations.applicationsDirectory);
    EXPECT_EQ(savedSettings(), model.configuration());

    // The next choice starts without the old message; cancelling adds nothing.
    chooser->answer.reset();
    // A cancelled choice clears the previous group error and adds nothing.
    model.chooseApps("G");
    EXPECT_EQ(model.groupError(), std::nullopt);
}

TEST_F(EditingTest, WhatTheChooserReturnsIsCheckedAgainstTheStateAfterItClosed) {
    auto &model = startIn(State::idle);
    // whileOpen runs while the chooser is showing, so the session starts between opening it and
    // getting its answer.
    chooser->whileOpen = [&] { model.startSession(600); };
    model.chooseApps("G");
    EXPECT_TRUE(model.configuration().blockingEnabled);
    // Because the session started while the chooser was open, chess is neither added nor staged,
    // and the group keeps its one app.
    EXPECT_EQ(model.configuration().groups[0].apps.size(), 1u);
    EXPECT_TRUE(model.configuration().pendingAdditions.empty());

    auto &again = startIn(State::idle);
    // The group disappears while the chooser is open, so the answer has nowhere to go and the
    // group is not brought back.
    chooser->whileOpen = [&] { again.removeGroup("G"); };
    again.chooseApps("G");
    EXPECT_TRUE(again.configuration().groups.empty());
}

TEST_F(EditingTest, ClosingTheWindowCommitsStagedAppsAndEndsTheirGroupsGrant) {
    auto &model = startIn(State::sessionWindowOpen);
    model.setShowWindow([] {});
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    model.beginWait("Ten characters at least");
    // Grants an allowance to G, so the test can show that closing the window takes the grant back.
    model.confirmAccess();
    ASSERT_TRUE(model.access().activeGroupIDs.contains("G"));
    // With the window open in a session, chess is staged next to the app already staged, making
    // two pending apps.
    model.chooseApps("G");  // chess joins the staged app
    ASSERT_EQ(model.pendingApps("G").size(), 2u);
    EXPECT_TRUE(lease()->editingWindowOpen);

    // Closing the main window commits both staged apps to the group, giving 1 + 2 = 3, ends G's
    // grant, and updates both the saved settings and the lease.
    model.mainWindowClosed();
    EXPECT_FALSE(model.editingWindowOpen());
    EXPECT_TRUE(model.configuration().pendingAdditions.empty());
    EXPECT_EQ(model.configuration().groups[0].apps.size(), 3u);
    EXPECT_TRUE(model.access().activeGroupIDs.empty());
    EXPECT_EQ(savedSettings(), model.configuration());
    EXPECT_FALSE(lease()->editingWindowOpen);
    EXPECT_TRUE(lease()->activeGroupIDs.empty());
}

TEST_F(EditingTest, AStagedAppCanBeWithdrawnOnlyWhileTheWindowIsOpen) {
    auto &model = startIn(State::sessionWindowOpen);
    EXPECT_EQ(model.pendingApps("G"), (std::vector<BlockedApp>{{"com.example.staged", "Staged"}}));
    // Works here because the window is open; the table test shows the same call changes nothing
    // with the window closed.
    model.removeStagedApp("com.example.staged");
    EXPECT_TRUE(model.pendingApps("G").empty());
}

TEST_F(EditingTest, WebsitesAreAddedOnceAndBadEntriesAreExplained) {
    auto &model = startIn(State::sessionWindowOpen);
    EXPECT_FALSE(model.addWebsite("example.com"));
    EXPECT_EQ(model.webError(), "This website is already on the list.");
    EXPECT_FALSE(model.addWebsite("192.168.1.1"));
    EXPECT_EQ(model.webError(), "Enter a valid domain, not an IP address or a block-list pattern.");
    EXPECT_FALSE(model.addWebsite("cleanbrowsing.org"));
    EXPECT_EQ(model.webError(), "The connection-check domain cannot be added.");
    // The address is reduced to its host in lower case, so it is stored as news.example.
    EXPECT_TRUE(model.addWebsite("https://News.Example/path"));
    EXPECT_EQ(model.webError(), std::nullopt);
    EXPECT_EQ(savedSettings().websites.domains(),
              (std::vector<std::string>{"example.com", "news.example"}));
    // During a session, removing a website is not allowed, so both entries remain.
    model.removeWebsite("example.com");
    EXPECT_EQ(model.configuration().websites.domains().size(), 2u);
}

TEST_F(EditingTest, AWebsiteChangeThatCannotBeSavedIsUndone) {
    auto &model = startIn(State::idle);
    const OrvixConfiguration before = model.configuration();
    // Moving the file aside and putting a folder with content in its place makes every later save
    // fail.
    fs::rename(settingsFile(), root / "aside.json");
    fs::create_directories(settingsFile() / "occupied");
    EXPECT_FALSE(model.addWebsite("news.example"));
    model.setContentFilter(WebsiteContentFilter::adult);
    // Neither website change survives the failed save; the configuration is the same as before.
    EXPECT_EQ(model.configuration(), before);
    ASSERT_TRUE(model.storageError());
    // A group change stays in memory and is retried by the next save.
    model.addGroup();
    EXPECT_EQ(model.configuration().groups.size(), before.groups.size() + 1);
}

TEST_F(EditingTest, TheContentFilterWaitsForAnOutdatedServiceToBeUpdated) {
    auto &model = startIn(State::idle);
    auto older = webStatus(WebServiceStatus::Phase::idle);
    // An older serviceVersion makes the model see the service as installed but not current.
    older.serviceVersion = "0.8.0";
    writeWebStatus(older);
    model.refreshWebStatus();
    ASSERT_TRUE(model.webServiceInstalled());
    ASSERT_FALSE(model.webServiceCurrent());
    model.setContentFilter(WebsiteContentFilter::adult);
    // The filter stays at family until the service reports a current version; after the refresh
    // below, the same call is stored.
    EXPECT_EQ(model.configuration().websites.contentFilter, WebsiteContentFilter::family);

    writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
    model.refreshWebStatus();
    model.setContentFilter(WebsiteContentFilter::adult);
    EXPECT_EQ(savedSettings().websites.contentFilter, WebsiteContentFilter::adult);
}

TEST_F(EditingTest, NothingIsChosenWhileTheSettingsCannotBeStored) {
    // A file holding just "{" cannot be parsed as settings; the model still starts and offers one
    // group.
    writeFile(settingsFile(), "{");
    auto &model = start();
    const std::string id = model.configuration().groups[0].id;
    chooser->answer = std::vector<ChosenApplication>{{locations.bundle, {}}};
    model.chooseApps(id);
    // The chooser is never opened, and website protection stays off, so nothing can overwrite the
    // unreadable file, which is still "{" afterwards.
    EXPECT_TRUE(chooser->requests.empty());
    model.setWebsiteProtection(true);
    EXPECT_FALSE(model.configuration().websites.enabled);
    EXPECT_EQ(readFile(settingsFile()), "{");
}

}  // namespace
}  // namespace orvix::testing
