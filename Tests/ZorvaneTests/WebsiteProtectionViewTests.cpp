/*
 * Drives the website protection view through the shared view fixture. Each test writes or starts a
 * configuration, builds the view over the fixture's model, and acts through the view's switch,
 * filter choice, domain field and buttons. It then checks both the widgets and the model's
 * configuration. settle() follows every show, click or key press so the view has caught up before
 * assertions read it. The cases cover the view with protection off, outside a session, during a
 * session, while a session is starting, with refused entries, and with a service error, where the
 * view must show the same text the model reports.
 */
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "OrvixSegmentedControl.hpp"
#include "OrvixSwitch.hpp"
#include "ViewFixture.hpp"
#include "WebsiteProtectionView.hpp"

namespace orvix::testing {
namespace {

class WebsiteViewTest : public ViewTest {
protected:
    // Each call replaces any earlier view with a new one over the same model. The fixed size gives
    // the layout a definite area, and settling before returning lets visibility checks see the
    // laid-out widgets.
    WebsiteProtectionView &showWebsites() {
        view = std::make_unique<WebsiteProtectionView>(*model);
        view->resize(560, 600);
        view->show();
        settle();
        return *view;
    }

    // Settings with website protection on and the given sites.
    OrvixConfiguration websiteSettings(const std::vector<std::string> &domains) {
        OrvixConfiguration configuration = settingsWith({{"org.example.game", "Game"}});
        configuration.websites = WebsiteProtection(true, domains);
        return configuration;
    }

    // The service installed and idle in the expected version: ready for a session.
    void readyService() {
        // A failed readiness assertion marks the test failed and leaves this helper early, so
        // later session steps never run on an unready service unnoticed.
        installWebService();
        writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
        model->refreshWebStatus();
        ASSERT_TRUE(model->webServiceReady());
    }

    // Only labels visible relative to the view count, so error labels that sit hidden in the
    // widget tree are ignored when tests demand exactly one shown message.
    std::vector<OrvixErrorLabel *> shownErrors() const {
        std::vector<OrvixErrorLabel *> labels;
        for (OrvixErrorLabel *label : view->findChildren<OrvixErrorLabel *>())
            if (label->isVisibleTo(view.get())) labels.push_back(label);
        return labels;
    }

    void TearDown() override { view.reset(); }

    std::unique_ptr<WebsiteProtectionView> view;
};

TEST_F(WebsiteViewTest, OffAndNotInstalledShowsOnlyTheSwitch) {
    startWithApp();
    showWebsites();
    EXPECT_TRUE(shows(view.get(), "Website protection"));
    EXPECT_FALSE(view->findChild<OrvixStatusBadge *>()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->protectionSwitch()->isChecked());
    EXPECT_TRUE(view->protectionSwitch()->isEnabled());
    EXPECT_FALSE(view->filterChoice()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->domainField()->isVisibleTo(view.get()));
    EXPECT_TRUE(shownErrors().empty());

    view->protectionSwitch()->click();
    settle();
    EXPECT_TRUE(model->configuration().websites.enabled);
    EXPECT_TRUE(view->filterChoice()->isVisibleTo(view.get()));
    EXPECT_TRUE(shows(view.get(), "No websites added yet."));
    EXPECT_TRUE(shows(view.get(), "Complete protection setup before starting a session."));
}

TEST_F(WebsiteViewTest, OutsideASessionSitesAreAddedAndRemoved) {
    writeSettings(websiteSettings({"news.example"}));
    start();
    showWebsites();
    EXPECT_TRUE(view->betweenSessionsSwitch()->isVisibleTo(view.get()));
    EXPECT_EQ(view->filterChoice()->currentIndex(), 1);  // family
    EXPECT_TRUE(shows(view.get(),
                      "Also filters mixed-content and some proxy or VPN sites, and enables "
                      "YouTube Restricted Mode."));
    // Index 0 is the adult filter, as the model check below confirms; index 1 was family.
    view->filterChoice()->choose(0);
    settle();
    EXPECT_EQ(model->configuration().websites.contentFilter, WebsiteContentFilter::adult);

    // The surrounding spaces and capitals are expected to be trimmed and lowercased. The site is
    // appended after the existing one, and the field is cleared on success.
    type(view->domainField(), "  Video.Example.COM ");
    view->addButton()->click();
    settle();
    EXPECT_EQ(model->configuration().websites.domains(),
              (std::vector<std::string>{"news.example", "video.example.com"}));
    EXPECT_TRUE(view->domainField()->text().isEmpty());
    EXPECT_TRUE(shows(view.get(), "video.example.com"));

    button(view.get(), "Remove news.example")->click();
    settle();
    EXPECT_EQ(model->configuration().websites.domains(),
              (std::vector<std::string>{"video.example.com"}));
    EXPECT_FALSE(shows(view.get(), "news.example"));
}

TEST_F(WebsiteViewTest, DuringASessionOnlyAddingIsOpen) {
    OrvixConfiguration configuration = websiteSettings({"news.example"});
    configuration.blockingEnabled = true;
    configuration.sessionEndsAt = clocks->wallClock.advanced(3600);
    writeSettings(configuration);
    start();
    showWebsites();
    EXPECT_FALSE(view->protectionSwitch()->isEnabled());
    EXPECT_FALSE(view->filterChoice()->isEnabled());
    EXPECT_FALSE(view->betweenSessionsSwitch()->isEnabled());
    // During a session the remove button for an existing site is absent, not merely disabled, so
    // the lookup returns null.
    EXPECT_EQ(button(view.get(), "Remove news.example"), nullptr);
    EXPECT_TRUE(shows(view.get(),
                      "New sites apply to this session and cannot be removed until it ends. "
                      "Matching tabs in supported browsers show a Zorvane notice and may lose "
                      "unsaved work."));

    // A refused switch springs back to what the controller holds.
    view->protectionSwitch()->setEnabled(true);
    // The switch is re-enabled by hand only to force a click the view would block. The controller
    // is expected to refuse, and the switch shows on again.
    view->protectionSwitch()->click();
    settle();
    EXPECT_TRUE(view->protectionSwitch()->isChecked());
    EXPECT_TRUE(model->configuration().websites.enabled);

    type(view->domainField(), "video.example");
    ASSERT_TRUE(view->addButton()->isEnabled());
    // Pressing Return in the field adds the site like the button does. The list grows to two, and
    // the new site also gets no remove button while the session runs.
    QTest::keyClick(view->domainField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(model->configuration().websites.domains().size(), 2U);
    EXPECT_EQ(button(view.get(), "Remove video.example"), nullptr);
}

TEST_F(WebsiteViewTest, WhileASessionStartsAddingAndTheFilterWait) {
    writeSettings(websiteSettings({}));
    start();
    readyService();
    // The model stays in its starting state, as asserted, and the view is shown during it. Even
    // with text typed, adding and the filter stay disabled, and the status badge appears.
    model->startSession(3600);
    ASSERT_TRUE(model->isStartingSession());
    showWebsites();
    type(view->domainField(), "video.example");
    EXPECT_FALSE(view->addButton()->isEnabled());
    EXPECT_FALSE(view->filterChoice()->isEnabled());
    EXPECT_TRUE(view->findChild<OrvixStatusBadge *>()->isVisibleTo(view.get()));
}

TEST_F(WebsiteViewTest, RejectedEntriesStayWithTheControllersReason) {
    writeSettings(websiteSettings({"news.example"}));
    start();
    showWebsites();
    // Text of only spaces and a tab leaves the add button disabled, so nothing can be submitted.
    type(view->domainField(), " \t ");
    EXPECT_FALSE(view->addButton()->isEnabled());

    struct Entry {
        const char *what;
        QString text;
    };
    const Entry refused[] = {
        {"an address", QStringLiteral("192.168.1.1")},
        {"control characters", QStringLiteral("exa\u0001mple.com")},
        {"very long", QString(100000, QLatin1Char('a')) + QStringLiteral(".com")},
        {"a pattern", QStringLiteral("*.example.com")},
    };
    // Each refused entry keeps its text in the field, capped at the field's maxLength. For
    // example, the 100004-character entry keeps only its first maxLength characters. Exactly one
    // error shows, matching the model's web error, and the list keeps only news.example.
    for (const Entry &entry : refused) {
        SCOPED_TRACE(entry.what);
        type(view->domainField(), entry.text);
        view->addButton()->click();
        settle();
        EXPECT_EQ(view->domainField()->text(), entry.text.left(view->domainField()->maxLength()));
        const auto errors = shownErrors();
        ASSERT_EQ(errors.size(), 1U);
        ASSERT_TRUE(model->webError().has_value());
        EXPECT_EQ(errors[0]->text(), QString::fromStdString(*model->webError()));
        EXPECT_EQ(model->configuration().websites.domains(),
                  std::vector<std::string>{"news.example"});
    }

    type(view->domainField(), "news.example");
    view->addButton()->click();
    settle();
    // A duplicate gets its own message, and the field keeps the text so it can be corrected.
    EXPECT_EQ(shownErrors().at(0)->text(), "This website is already on the list.");
    EXPECT_EQ(view->domainField()->text(), "news.example");

    // Other scripts are the controller's to judge; either way the field says what happened.
    type(view->domainField(), QString::fromUtf8("пример.рф"));
    view->addButton()->click();
    settle();
    // Whether the non-Latin name is accepted is left open. The test only ties a cleared field and
    // no shown error to the list growing to two.
    const bool added = model->configuration().websites.domains().size() == 2;
    EXPECT_EQ(view->domainField()->text().isEmpty(), added);
    EXPECT_EQ(shownErrors().empty(), added);
}

TEST_F(WebsiteViewTest, TheOperationsMessageGoesBeforeTheServicesMessage) {
    writeSettings(websiteSettings({"news.example"}));
    start();
    installWebService();
    // An idle status built with the extra flag and an uptime moved back 60 seconds makes the model
    // report a service error. The view shows that error as its one message, with the badge not
    // highlighted.
    WebServiceStatus stale =
        webStatus(WebServiceStatus::Phase::idle, std::nullopt, std::nullopt, true);
    stale.uptime -= 60;
    writeWebStatus(stale);
    model->refreshWebStatus();
    ASSERT_TRUE(model->webServiceError().has_value());
    showWebsites();
    ASSERT_EQ(shownErrors().size(), 1U);
    EXPECT_EQ(shownErrors()[0]->text(), QString::fromStdString(*model->webServiceError()));
    EXPECT_EQ(view->findChild<OrvixStatusBadge *>()->text(), "Service needs attention");
    EXPECT_FALSE(view->findChild<OrvixStatusBadge *>()->highlighted());
    EXPECT_TRUE(shows(view.get(), "Waiting for website protection to be ready."));

    // A failed add then takes the single error slot, so the duplicate message replaces the
    // service's message.
    type(view->domainField(), "news.example");
    view->addButton()->click();
    settle();
    ASSERT_EQ(shownErrors().size(), 1U);
    EXPECT_EQ(shownErrors()[0]->text(), "This website is already on the list.");
}

}  // namespace
}  // namespace orvix::testing
