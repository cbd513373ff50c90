#pragma once

#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;
class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace orvix {

class AppGroupView;
class DurationField;
class OrvixCard;
class OrvixErrorLabel;
class OrvixModel;
class OrvixSectionTitle;
class OrvixStatusBadge;
class ReasonPrompt;
class SettingsView;
class WebsiteProtectionView;

// The content of the application's window: the overall status, the offer to install into
// Applications, the controller's messages, the session controls, a pending access wait, the
// notice that leads to the settings, and the tabs of groups, websites and settings. It owns
// the reason prompt and the confirmation before every session start.
//
// The view keeps only what the user is typing. Everything else it shows is read from the
// controller in refresh(), which runs on every changed(); every action is an operation of the
// controller, and what the controller would refuse is disabled here.
class ContentView : public QWidget {
    Q_OBJECT

public:
    enum class Tab { apps, websites, settings };

    // The user preference "Start in menu bar", which the entry reads at login.
    static constexpr const char *startInMenuBarKey = "startInMenuBar";
    static constexpr const char *durationMessage =
        "Enter a duration from 1 minute to 365 days (hours 0–23, minutes 0–59).";

    explicit ContentView(OrvixModel &model, QWidget *parent = nullptr);
    ~ContentView() override;

    // The stored preference, false until it is first set.
    static bool startInMenuBar();
    static void setStartInMenuBar(bool on);

    // A decimal number of plain digits 0 to 9 that fits 64 bits; none for anything else.
    static std::optional<std::int64_t> wholeNumber(const QString &text);
    // The session length the duration fields give, none when they give no allowed length.
    std::optional<double> duration() const;
    // The start confirmation's message, with the three fields exactly as typed.
    static QString confirmationMessage(const QString &days, const QString &hours,
                                       const QString &minutes);

    bool hasProtectionIssue() const;
    QString headerStatus() const;
    bool showProtectionNotice() const;

    Tab selectedTab() const;
    void selectTab(Tab tab);

    // Reads the controller and brings every widget in line with it.
    void refresh();

    // The parts tests and the screenshots reach for.
    DurationField *daysField() const { return days_; }
    DurationField *hoursField() const { return hours_; }
    DurationField *minutesField() const { return minutes_; }
    QPushButton *startButton() const { return startButton_; }
    ReasonPrompt *reasonPrompt() const { return reasonPrompt_; }
    // The start confirmation while it is shown.
    QMessageBox *startConfirmation() const { return confirmation_; }
    WebsiteProtectionView *websiteView() const { return websiteView_; }
    SettingsView *settingsView() const { return settingsView_; }
    std::vector<AppGroupView *> groupViews() const;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildInstallPrompt();
    QWidget *buildSessionControls();
    QWidget *buildWaitPanel();
    QWidget *buildProtectionNotice();
    QWidget *buildTabs();
    QWidget *buildGroupList();
    void refreshGroups();
    void refreshTabIcons();
    void syncStartInMenuBar();
    void confirmSession();

    OrvixModel &model_;

    OrvixStatusBadge *headerBadge_ = nullptr;
    QWidget *installPrompt_ = nullptr;
    OrvixErrorLabel *copyError_ = nullptr;
    QPushButton *copyButton_ = nullptr;
    OrvixErrorLabel *storageError_ = nullptr;
    OrvixErrorLabel *terminationError_ = nullptr;
    OrvixErrorLabel *groupError_ = nullptr;
    OrvixErrorLabel *deletionError_ = nullptr;
    QPushButton *retryButton_ = nullptr;

    OrvixSectionTitle *sessionTitle_ = nullptr;
    OrvixStatusBadge *sessionBadge_ = nullptr;
    QWidget *deadlineRow_ = nullptr;
    QLabel *deadline_ = nullptr;
    QWidget *importedRow_ = nullptr;
    QWidget *durationEntry_ = nullptr;
    DurationField *days_ = nullptr;
    DurationField *hours_ = nullptr;
    DurationField *minutes_ = nullptr;
    QLabel *durationWarning_ = nullptr;
    QPushButton *startButton_ = nullptr;
    QLabel *protectionHint_ = nullptr;

    QGroupBox *waitPanel_ = nullptr;
    QLabel *waitText_ = nullptr;
    QPushButton *waitConfirm_ = nullptr;

    QWidget *protectionNotice_ = nullptr;

    QTabBar *tabBar_ = nullptr;
    QStackedWidget *tabPages_ = nullptr;
    QPushButton *addGroupButton_ = nullptr;
    OrvixCard *emptyGroups_ = nullptr;
    QLabel *emptyGroupsTitle_ = nullptr;
    QLabel *emptyGroupsText_ = nullptr;
    QVBoxLayout *groupColumn_ = nullptr;
    // The rows of the group list, by group id, in the order of the configuration.
    std::vector<std::pair<std::string, AppGroupView *>> groupViews_;
    WebsiteProtectionView *websiteView_ = nullptr;
    SettingsView *settingsView_ = nullptr;

    ReasonPrompt *reasonPrompt_ = nullptr;
    QMessageBox *confirmation_ = nullptr;
    // The value of restartRegistered at the last refresh, to see it change.
    std::optional<bool> seenRestartRegistered_;
};

}  // namespace orvix
