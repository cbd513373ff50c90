// Renders the main window in the states docs/screenshots shows, from a controller on a temporary
// root with faked seams, and saves each as a PNG:
//
//   ZorvaneViewScreenshots OUTPUT-DIRECTORY [light|dark]
//
// Under X (scripts/screenshots runs it under Xvfb) the pictures are taken from the X server, so
// they show the real windows, dialogs over the main window included; on another platform the
// widgets render themselves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <iostream>

#include "BootEnforcement.hpp"
#include "DurationField.hpp"
#include "OrvixAppearance.hpp"
#include "ReasonPrompt.hpp"
#include "SettingsView.hpp"
#include "ViewFixture.hpp"
#include "WebSessionPlan.hpp"

namespace orvix::testing {
namespace {

// Set by `main` from its first argument before any test runs; each saved file goes here.
QString outputDirectory;
// Stays light unless `main` is given a second argument.
Appearance appearance = Appearance::light;

class Screenshot : public ViewTest {
protected:
    // A fixed wall clock makes every time and countdown drawn in the pictures the same on every
    // run.
    void SetUp() override {
        // 14 March 2025, 09:30 UTC: a weekday morning.
        clocks->wallClock = Instant::fromUnixSeconds(1741944600);
    }

    // Both helpers installed and answering, so the window needs no setup notice.
    void currentServices() {
        // A boot unit file plus a boot status at the current versions, and an installed web
        // service reporting idle.
        writeFile(bootUnit(), "[Unit]\n");
        writeBootStatus(ServiceVersions::current);
        installWebService();
        writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
    }

    OrvixConfiguration twoGroups() {
        OrvixConfiguration configuration =
            settingsWith({{"com.valvesoftware.Steam", "Steam"},
                          {"org.prismlauncher.PrismLauncher", "Prism Launcher"}},
                         45);
        // 754 s is 12 min 34 s of the group's 45 daily minutes, so the window shows part of the
        // allowance spent.
        configuration.groups[0].accessDelayMinutes = 5;
        configuration.groups[0].allowance.usedSeconds = 754;
        const Calendar calendar = configuration.calendar();
        // A second group with identifier "S"; `ReasonPrompt` toggles this one.
        configuration.groups.emplace_back(
            "S", "Social",
            std::vector<BlockedApp>{{"com.discordapp.Discord", "Discord"},
                                    {"org.telegram.desktop", "Telegram"}},
            Allowance(20, 0, clocks->wallClock, calendar), 2);
        return configuration;
    }

    // The main window as the application shows it: titled "Zorvane", at its default size.
    ContentView &showWindow() {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Zorvane"));
        // Zero margins let the content fill the titled window, so the saved frame holds only the
        // window and its decoration.
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        content = std::make_unique<ContentView>(*model);
        layout->addWidget(content.get());
        window->resize(680, 700);
        // A known position on the screen, so the X grab below can cut out the window's frame by
        // its coordinates.
        window->move(0, 0);
        window->show();
        waitForPaint();
        return *content;
    }

    static void waitForPaint() {
        // Twenty rounds of `settle` plus up to 20 ms of event handling each, so deferred layout
        // and painting finish before a grab.
        for (int round = 0; round < 20; ++round) {
            settle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }

    // Saves what the main window shows now, dialogs over it included, as NAME-APPEARANCE.png.
    void save(const QString &name) {
        waitForPaint();
        QPixmap picture;
        // Under X the picture is cut from the screen's root window at the frame's geometry, so
        // dialogs and decorations show. Other platforms fall back to the widget's own rendering,
        // which holds only the window's contents.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            const QRect frame = window->frameGeometry();
            picture = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                   frame.height());
        } else {
            picture = window->grab();
        }
        // For example, "main-window" in the dark appearance becomes "main-window-dark.png" in the
        // output directory.
        const QString file =
            QDir(outputDirectory)
                .filePath(QStringLiteral("%1-%2.png")
                              .arg(name, appearance == Appearance::dark ? QStringLiteral("dark")
                                                                        : QStringLiteral("light")));
        ASSERT_TRUE(picture.save(file)) << file.toStdString();
        // Each saved path is printed, so the caller can see which files were written.
        std::cout << file.toStdString() << "\n";
    }

    void TearDown() override {
        // The content must go first: the layout made it a child of `window`, and destroying the
        // window first would delete it and leave `content` dangling.
        content.reset();
        window.reset();
    }

    std::unique_ptr<QWidget> window;
};

TEST_F(Screenshot, MainWindowWithTwoGroups) {
    writeSettings(twoGroups());
    currentServices();
    start();
    showWindow();
    save(QStringLiteral("main-window"));
}

TEST_F(Screenshot, SessionWithAStagedApp) {
    writeSettings(twoGroups());
    currentServices();
    start();
    model->setEditingWindowOpen(true);
    // 2 h 30 min, the 9000 seconds the session runs.
    model->startSession(2 * 3600 + 30 * 60);
    // The chosen application is reached by climbing three levels from the path `makeBundle`
    // returns.
    chooser->answer = std::vector<ChosenApplication>{
        {makeBundle(root / "Elsewhere", "Lutris", "net.lutris.Lutris")
             .parent_path()
             .parent_path()
             .parent_path(),
         std::nullopt}};
    model->chooseApps("G");
    // The app chosen during a running session waits as pending, which is the staged state the
    // picture shows.
    ASSERT_EQ(model->pendingApps("G").size(), 1U);
    showWindow();
    save(QStringLiteral("session"));
}

TEST_F(Screenshot, WebsitesWithProtectionOn) {
    OrvixConfiguration configuration = twoGroups();
    // Three sites with family filtering kept between sessions; the status below confirms the plan
    // computed from these settings.
    configuration.websites =
        WebsiteProtection(true, {"reddit.com", "news.ycombinator.com", "youtube.com"});
    configuration.websites.keepFamilyBetweenSessions = true;
    writeSettings(configuration);
    currentServices();
    const auto plan = WebSessionPlan::desired(configuration, clocks->wallClock);
    ASSERT_TRUE(plan.has_value());
    writeWebStatus(webStatus(WebServiceStatus::Phase::active, plan));
    start();
    // Makes sure the status was read as active before the picture is taken.
    ASSERT_EQ(model->webStatus(), "Family filter active");
    showWindow().selectTab(ContentView::Tab::websites);
    save(QStringLiteral("websites"));
}

TEST_F(Screenshot, SettingsWithHelpOpen) {
    writeSettings(twoGroups());
    currentServices();
    start();
    showWindow().selectTab(ContentView::Tab::settings);
    content->settingsView()->setHelpOpen(true);
    save(QStringLiteral("settings"));
}

TEST_F(Screenshot, ReasonPrompt) {
    writeSettings(twoGroups());
    currentServices();
    start();
    model->startSession(3600);
    showWindow();
    // Toggling "S" during a session opens the reason prompt over the window.
    model->toggleAllowance("S");
    waitForPaint();
    ASSERT_TRUE(content->reasonPrompt()->isVisible());
    content->reasonPrompt()->reasonField()->setText(
        QStringLiteral("Reply to the class group chat"));
    save(QStringLiteral("reason-prompt"));
}

TEST_F(Screenshot, StartConfirmation) {
    writeSettings(twoGroups());
    currentServices();
    start();
    showWindow();
    // 2 h 30 min typed into the fields; clicking start then opens the confirmation dialog that the
    // picture captures.
    content->hoursField()->setText(QStringLiteral("2"));
    content->minutesField()->setText(QStringLiteral("30"));
    content->startButton()->click();
    ASSERT_NE(content->startConfirmation(), nullptr);
    save(QStringLiteral("start-confirmation"));
}

}  // namespace
}  // namespace orvix::testing

int main(int argc, char **argv) {
    // Exit code 2 marks a usage error, both here and for an unknown appearance.
    if (argc < 2) {
        std::cerr << "usage: ZorvaneViewScreenshots OUTPUT-DIRECTORY [light|dark]\n";
        return 2;
    }
    // Falls back to offscreen rendering only when no platform was chosen and no X display is
    // available.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Read after the application is constructed, which removes Qt's own options from `argv`.
    orvix::testing::outputDirectory = QString::fromLocal8Bit(argv[1]);
    if (argc > 2) {
        const auto chosen = orvix::OrvixAppearance::fromName(argv[2]);
        if (!chosen) {
            std::cerr << "appearance must be light or dark\n";
            return 2;
        }
        orvix::testing::appearance = *chosen;
    }
    QDir().mkpath(orvix::testing::outputDirectory);
    QTemporaryDir preferences;
    // Preferences are written to a directory that lives until `main` returns, so the machine's own
    // preferences are neither read nor changed.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, preferences.path());
    // The same words and times on every machine that makes them.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    orvix::OrvixAppearance::apply(orvix::testing::appearance);
    // Google Test sees only the program name, so the output directory and the appearance are not
    // parsed as test flags.
    int arguments = 1;
    ::testing::InitGoogleTest(&arguments, argv);
    return RUN_ALL_TESTS();
}
