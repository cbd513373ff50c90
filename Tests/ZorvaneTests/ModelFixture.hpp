/*
 * Shared fixture for controller tests. makeProductBundle writes the product bundle. ModelTest lays
 * out every location under a temporary root and keeps a set of fakes in its owned pointers until
 * start() moves them into a new OrvixModel. Raw pointers to the fakes stay in the fixture, so
 * tests drive clocks, workspace and the rest after the model owns them. stop() destroys the model
 * and makes fresh fakes that carry the clock values over, so a restart behaves like reopening the
 * application on the same files. The helpers write and read the settings, lease, web status and
 * boot status files at the paths the controller uses.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BootEnforcement.hpp"
#include "BootFiles.hpp"
#include "FakeServices.hpp"
#include "OrvixModel.hpp"
#include "TestSupport.hpp"
#include "WebServiceStatus.hpp"

namespace orvix::testing {

namespace fs = std::filesystem;

// Writes the product's bundle, "Zorvane.app" with everything the installer and the file locks
// expect, into `directory`; returns its path.
inline fs::path makeProductBundle(const fs::path &directory) {
    makeBundle(directory, "Zorvane", "org.zorvane.app");
    const fs::path bundle = directory / "Zorvane.app";
    // With default options copy_file throws when the target already exists.
    fs::copy_file(bundle / "Contents/MacOS/Zorvane", bundle / "Contents/MacOS/OrvixGuardian");
    writeFile(bundle / "Contents/Resources/Blocked.html", "<p>Blocked during the session.</p>");
    writeFile(bundle / "Contents/Resources/ZorvaneSetup.pkg", "#!/bin/sh\n");
    writeFile(bundle / "Contents/Resources/ZorvaneRemove.pkg", "#!/bin/sh\n");
    return bundle;
}

// The controller on a temporary root with every seam faked: the settings, lease and status
// files are real files there, and so is the bundle in its "Applications" folder.
class ModelTest : public ::testing::Test {
protected:
    // `directory` is declared before `root`, so it already exists when canonical() resolves its
    // path.
    ModelTest() : root(fs::canonical(directory.path())) {
        locations.applicationsDirectory = root / "Applications";
        locations.bundle = makeProductBundle(locations.applicationsDirectory);
        locations.home = root / "home";
        locations.supportDirectory = locations.home / "Library/Application Support/Zorvane";
        locations.webServiceDirectory = root / "ZorvaneWeb";
        locations.helperToolsDirectory = root / "PrivilegedHelperTools";
        locations.unitDirectory = root / "units";
        fs::create_directories(locations.webServiceDirectory);
        fs::create_directories(locations.helperToolsDirectory);
        fs::create_directories(locations.unitDirectory);
        freshServices();
    }

    // The controller ends in the destructor body, before any member is destroyed, so it never
    // outlives the fakes or the temporary directory.
    ~ModelTest() override { model.reset(); }

    OrvixModel &start() {
        // Any running controller is destroyed and its fakes replaced before the new one takes
        // them.
        stop();
        ModelServices services;
        // The owned pointers are left empty; the raw pointers keep reaching the fakes while the
        // model owns them.
        services.clocks = std::move(ownedClocks);
        services.workspace = std::move(ownedWorkspace);
        services.loginItems = std::move(ownedLoginItems);
        services.sessionEvents = std::move(ownedSessionEvents);
        services.chooser = std::move(ownedChooser);
        services.installer = std::move(ownedInstaller);
        services.browserScripts = std::move(ownedScripts);
        model = std::make_unique<OrvixModel>(std::move(services), locations);
        return *model;
    }

    // Ends the running controller. The next start() gets new fakes whose clocks go on where
    // these stopped.
    void stop() {
        // Without a model the current fakes are unused and are kept as they are.
        if (!model) return;
        // Read before reset, since the model owns the clocks and `clocks` points at freed memory
        // until freshServices().
        const Instant wall = clocks->wallClock;
        const double uptime = clocks->uptimeValue;
        model.reset();
        freshServices();
        clocks->wallClock = wall;
        clocks->uptimeValue = uptime;
    }

    // A new controller on the same files, as after quitting and opening the application.
    OrvixModel &restart() { return start(); }

    // One tick of the controller's timer.
    void tick(int count = 1) { clocks->advance(0.5 * count); }

    fs::path settingsFile() const { return locations.supportDirectory / "settings.json"; }
    fs::path leaseFile() const { return locations.supportDirectory / "boot-access.json"; }

    void writeSettings(const OrvixConfiguration &configuration) {
        writeFile(settingsFile(), configuration.toJSON());
    }
    OrvixConfiguration savedSettings() const {
        return OrvixConfiguration::fromJSON(readFile(settingsFile()));
    }
    // Any exception from reading or parsing yields nullopt, so a missing file and a malformed one
    // look the same.
    std::optional<BootAccessLease> lease() const {
        try {
            return BootFiles::read<BootAccessLease>(leaseFile());
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    // Settings with one group "G" (10 minutes a day, no access wait) that lists `apps`.
    OrvixConfiguration settingsWith(std::vector<BlockedApp> apps, std::int64_t dailyMinutes = 10) {
        // The allowance starts at the fake wall clock, in the configuration's own calendar.
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        configuration.groups.emplace_back(
            "G", "Games", std::move(apps),
            Allowance(dailyMinutes, 0, clocks->wallClock, configuration.calendar()), 0);
        return configuration;
    }

    // A website status of the installed service, stamped now for this user and boot.
    WebServiceStatus webStatus(WebServiceStatus::Phase phase,
                               std::optional<WebSessionPlan> plan = std::nullopt,
                               std::optional<std::string> message = std::nullopt,
                               bool restorationPending = false) const {
        // Stamped with the real uid and boot id but the fake uptime, so the controller sees it as
        // current.
        return WebServiceStatus(::getuid(), BootFiles::bootID(), clocks->uptimeValue, phase,
                                std::move(plan), std::move(message), restorationPending);
    }
    void writeWebStatus(const WebServiceStatus &status) {
        writeFile(locations.webServiceDirectory / "status.json", status.toJSON());
    }
    void installWebService() {
        writeFile(locations.helperToolsDirectory / "org.zorvane.web", "service");
    }
    fs::path bootUnit() const {
        // The unit's file name carries the uid of the user running the test.
        return locations.unitDirectory /
               ("org.zorvane.boot." + std::to_string(::getuid()) + ".service");
    }
    void writeBootStatus(std::optional<std::string> version, double age = 0,
                         std::optional<std::string> message = std::nullopt) {
        // The stamp is the uptime minus `age`: at uptime 100 with age 30 the status reads as
        // written at 70, 30 s ago.
        BootServiceStatus status(BootFiles::bootID(), clocks->uptimeValue - age,
                                 std::move(message));
        status.serviceVersion = std::move(version);
        writeFile(locations.supportDirectory / "boot-status.json", status.toJSON());
    }

    // Runs queued work of other threads until `done` holds or a few seconds have passed.
    template <typename Condition>
    bool processEventsUntil(Condition done) {
        // The deadline is 10 s; each pass runs queued events for at most 20 ms before `done` is
        // checked again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    TemporaryDirectory directory;
    fs::path root;
    ModelLocations locations;
    std::unique_ptr<OrvixModel> model;

    // These pointers stay valid from freshServices() through the model's life; after stop() they
    // point at the new fakes.
    FakeClocks *clocks = nullptr;
    FakeWorkspace *workspace = nullptr;
    FakeLoginItems *loginItems = nullptr;
    SessionEvents *sessionEvents = nullptr;
    FakeChooser *chooser = nullptr;
    FakeInstaller *installer = nullptr;
    FakeBrowserScripts *scripts = nullptr;

private:
    void freshServices() {
        // Assigning replaces any fakes still owned here, destroying them, while those already
        // moved into a model are unaffected.
        ownedClocks = std::make_unique<FakeClocks>();
        ownedWorkspace = std::make_unique<FakeWorkspace>();
        ownedLoginItems = std::make_unique<FakeLoginItems>();
        ownedSessionEvents = std::make_unique<SessionEvents>();
        ownedChooser = std::make_unique<FakeChooser>();
        ownedInstaller = std::make_unique<FakeInstaller>();
        ownedScripts = std::make_unique<FakeBrowserScripts>();
        clocks = ownedClocks.get();
        workspace = ownedWorkspace.get();
        loginItems = ownedLoginItems.get();
        sessionEvents = ownedSessionEvents.get();
        chooser = ownedChooser.get();
        installer = ownedInstaller.get();
        scripts = ownedScripts.get();
    }

    // These own the fakes only between freshServices() and the next start().
    std::unique_ptr<FakeClocks> ownedClocks;
    std::unique_ptr<FakeWorkspace> ownedWorkspace;
    std::unique_ptr<FakeLoginItems> ownedLoginItems;
    std::unique_ptr<SessionEvents> ownedSessionEvents;
    std::unique_ptr<FakeChooser> ownedChooser;
    std::unique_ptr<FakeInstaller> ownedInstaller;
    std::unique_ptr<FakeBrowserScripts> ownedScripts;
};

}  // namespace orvix::testing
