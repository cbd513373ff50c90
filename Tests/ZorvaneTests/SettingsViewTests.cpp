/*
 * Checks the settings view against a model whose helpers, installer and login items are fakes.
 * Each test prepares the model first (services, a session, the bundle's place), then builds the
 * view with showSettings and drives it by clicking its buttons. It calls settle() after each
 * click, then checks visible text, button visibility and the fakes' records. currentServices
 * writes boot and web status files of the current versions so both helpers count as current. The
 * removal dialog's buttons are found by their text.
 */
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "BootEnforcement.hpp"
#include "SettingsView.hpp"
#include "ViewFixture.hpp"

namespace orvix::testing {
namespace {

class SettingsViewTest : public ViewTest {
protected:
    // The view is built from the model as it stands, so any model state a test needs must be set
    // before this call.
    SettingsView &showSettings() {
        view = std::make_unique<SettingsView>(*model);
        view->resize(560, 700);
        view->show();
        settle();
        return *view;
    }

    // Both helpers installed, answering and of the expected versions.
    void currentServices() {
        writeFile(bootUnit(), "[Unit]\n");
        writeBootStatus(ServiceVersions::current);
        installWebService();
        writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
        model->refreshBootStatus();
        model->refreshWebStatus();
        ASSERT_TRUE(model->bootServiceCurrent());
        ASSERT_TRUE(model->webServiceCurrent());
    }

    // Searches the open removal dialog for a button with exactly this text; returns nullptr when
    // there is none.
    QAbstractButton *removalButton(const QString &text) const {
        for (QAbstractButton *candidate : view->removalConfirmation()->buttons())
            if (candidate->text() == text) return candidate;
        return nullptr;
    }

    // The view is released at teardown, ahead of the fixture's own destruction.
    void TearDown() override { view.reset(); }

    std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsViewTest, CurrentServicesNeedNoButton) {
    startWithApp();
    currentServices();
    showSettings();
    EXPECT_TRUE(shows(view.get(), "App protection: Installed"));
    EXPECT_FALSE(view->setupButton()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->doneButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->removeButton()->isVisibleTo(view.get()));
}

// While setup is in progress the setup button gives way to a Done button. Selecting Done without a
// confirmed install ends setup, brings the setup button back and shows a warning.
TEST_F(SettingsViewTest, SetupReplacesItsButtonUntilDone) {
    startWithApp();
    showSettings();
    EXPECT_TRUE(shows(view.get(), "App protection: Not installed"));
    ASSERT_TRUE(view->setupButton()->isVisibleTo(view.get()));
    view->setupButton()->click();
    settle();
    ASSERT_TRUE(model->setupInProgress());
    EXPECT_FALSE(view->setupButton()->isVisibleTo(view.get()));
    EXPECT_EQ(view->doneButton()->text(), "Done with setup");
    EXPECT_TRUE(
        shows(view.get(), "Finish or cancel macOS Installer, then select Done with setup."));

    view->doneButton()->click();
    settle();
    EXPECT_FALSE(model->setupInProgress());
    EXPECT_TRUE(view->setupButton()->isVisibleTo(view.get()));
    EXPECT_TRUE(shows(view.get(),
                      "Setup has not been confirmed. If Installer is still open, finish or cancel "
                      "it before starting a session; you can retry setup."));
}

// The remove button stays hidden until something is installed. Cancelling or closing the dialog
// opens no package. Only the confirming button opens the removal package, after which the remove
// button is disabled until Done.
TEST_F(SettingsViewTest, RemovalIsOfferedOnlyForSomethingInstalledAndAsksFirst) {
    startWithApp();
    showSettings();
    EXPECT_FALSE(view->removeButton()->isVisibleTo(view.get()));

    installWebService();
    model->refreshWebStatus();
    settle();
    ASSERT_TRUE(view->removeButton()->isVisibleTo(view.get()));

    view->removeButton()->click();
    ASSERT_NE(view->removalConfirmation(), nullptr);
    EXPECT_EQ(view->removalConfirmation()->text(), "Remove Zorvane protection?");
    removalButton("Cancel")->click();
    settle();
    EXPECT_TRUE(installer->opened.empty());
    EXPECT_FALSE(model->setupInProgress());

    view->removeButton()->click();
    ASSERT_NE(view->removalConfirmation(), nullptr);
    view->removalConfirmation()->close();
    settle();
    EXPECT_TRUE(installer->opened.empty());

    view->removeButton()->click();
    removalButton("Remove protection…")->click();
    settle();
    ASSERT_EQ(installer->opened.size(), 1U);
    EXPECT_EQ(installer->opened[0].filename(), "ZorvaneRemove.pkg");
    EXPECT_EQ(view->doneButton()->text(), "Done removing protection");
    EXPECT_TRUE(shows(view.get(),
                      "Finish or cancel macOS Installer, then select Done removing protection."));
    EXPECT_FALSE(view->removeButton()->isEnabled());
}

// Login items need approval and a boot unit exists, so the approval row and button appear, yet the
// session keeps them disabled along with setup, removal and the toggle.
TEST_F(SettingsViewTest, ASessionLocksEveryControl) {
    loginItems->current = LoginItemService::Status::requiresApproval;
    writeFile(bootUnit(), "[Unit]\n");
    startWithApp();
    model->startSession(3600);
    ASSERT_TRUE(model->configuration().blockingEnabled);
    showSettings();
    EXPECT_FALSE(view->setupButton()->isEnabled());
    EXPECT_FALSE(view->removeButton()->isEnabled());
    EXPECT_FALSE(view->startInMenuBarToggle()->isEnabled());
    EXPECT_EQ(view->startInMenuBarToggle()->toolTip(), "Locked until the session ends.");
    EXPECT_TRUE(shows(view.get(), "Needs macOS approval"));
    ASSERT_TRUE(view->approveButton()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->approveButton()->isEnabled());
}

// The preference is set only after the login item is registered, which is one registration here.
TEST_F(SettingsViewTest, TheToggleSetsThePreferenceOnlyWhenTheHelperFollows) {
    startWithApp();
    ContentView::setStartInMenuBar(false);
    showSettings();
    EXPECT_EQ(view->startInMenuBarToggle()->toolTip(),
              "Enable the background restart helper and hide the window when you log in.");
    view->startInMenuBarToggle()->click();
    settle();
    EXPECT_TRUE(view->startInMenuBarToggle()->isChecked());
    EXPECT_EQ(loginItems->registrations, 1);
    EXPECT_TRUE(ContentView::startInMenuBar());
    EXPECT_TRUE(shows(view.get(), "Approved by macOS"));
}

// A product bundle placed in Downloads is refused. The toggle is unchecked again, nothing is
// registered and the preference stays off.
TEST_F(SettingsViewTest, ARefusedToggleSpringsBackAndKeepsThePreference) {
    locations.bundle = makeProductBundle(root / "Downloads");
    startWithApp();
    ContentView::setStartInMenuBar(false);
    showSettings();
    view->startInMenuBarToggle()->click();
    settle();
    EXPECT_FALSE(view->startInMenuBarToggle()->isChecked());
    EXPECT_EQ(loginItems->registrations, 0);
    EXPECT_FALSE(ContentView::startInMenuBar());
    EXPECT_TRUE(
        shows(view.get(), "Install the complete app directly in /Applications, then reopen it."));
}

// The help text on file locks follows the model: it reads "not currently verified" before a
// session and "applied" once the session has deletion protection.
TEST_F(SettingsViewTest, HelpOpensOnRequestAndFollowsTheFileLocks) {
    startWithApp();
    showSettings();
    EXPECT_FALSE(shows(view.get(), "Groups"));
    ASSERT_NE(button(view.get(), "Help & limitations"), nullptr);
    button(view.get(), "Help & limitations")->click();
    settle();
    ASSERT_TRUE(view->helpOpen());
    EXPECT_TRUE(shows(view.get(), "Groups"));
    const QString dailyTime =
        "Only foreground use counts. Budgets reset at midnight in UTC. Usage survives restart; "
        "access grants and pending waits do not. Access reasons are never saved.";
    EXPECT_TRUE(shows(view.get(), dailyTime));
    const QString locks =
        " App-added locks are removed when the session ends. If removal fails, use Retry ending "
        "session. Keep deletion-guard.json in ~/Library/Application Support/Zorvane until locks "
        "are removed.";
    EXPECT_TRUE(shows(view.get(), "File locks are not currently verified." + locks));
    model->startSession(3600);
    ASSERT_TRUE(model->deletionProtected());
    settle();
    EXPECT_TRUE(shows(view.get(), "File locks applied." + locks));
    bool listener = false;
    for (const QString &text : visibleTexts(view.get()))
        listener |= text.contains("It uses its own ::1 listener and saves manual DNS");
    EXPECT_TRUE(listener);

    button(view.get(), "Help & limitations")->click();
    settle();
    EXPECT_FALSE(view->helpOpen());
    EXPECT_FALSE(shows(view.get(), "Groups"));
}

}  // namespace
}  // namespace orvix::testing
