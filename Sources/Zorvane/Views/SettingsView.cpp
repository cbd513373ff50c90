/*
 * Builds the settings page from three parts: a Protection box, a Startup box and a collapsible
 * help section. refresh() runs once at construction and on every model change notice. It rebuilds
 * each text, visibility and enabled state from the model, so handlers only call the model and
 * leave the page to refresh. Most controls lock while a session runs, which is when
 * blockingEnabled is set. Removing protection first asks through a window-modal message box, and
 * only one such box can be open at a time.
 */
#include "SettingsView.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ContentView.hpp"
#include "OrvixErrorLabel.hpp"
#include "OrvixModel.hpp"
#include "OrvixUI.hpp"

namespace orvix {

namespace {

using OrvixUI::TextStyle;

// These must match the model's status strings exactly; refresh() compares against them to decide
// what to show.
const char *const notInstalled = "Not installed";
const char *const restartOff = "Off";
const char *const needsApproval = "Needs macOS approval";
// The website service's own listener, in its usual short form.
const char *const loopbackAddress = "::1";

// The layout is installed on the box, which owns it and every widget added to it.
QVBoxLayout *boxColumn(QGroupBox *box) {
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(8);
    return column;
}

QLabel *noteText(const QString &text) {
    QLabel *label = OrvixUI::label(text, TextStyle::callout);
    // Selectable, so the help notes can be copied; the text itself is fixed.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QString dailyTimeText(const std::string &timeZone) {
    return QStringLiteral(
               "Only foreground use counts. Budgets reset at midnight in %1. Usage survives "
               "restart; access grants and pending waits do not. Access reasons are never saved.")
        .arg(QString::fromStdString(timeZone));
}

// The first sentence depends on whether deletion protection is currently in place; the rest never
// changes.
QString fileLocksText(bool protectedNow) {
    return (protectedNow ? QStringLiteral("File locks applied.")
                         : QStringLiteral("File locks are not currently verified.")) +
           QStringLiteral(
               " App-added locks are removed when the session ends. If removal fails, use Retry "
               "ending session. Keep deletion-guard.json in ~/Library/Application Support/Zorvane "
               "until locks are removed.");
}

}  // namespace

SettingsView::SettingsView(OrvixModel &model, QWidget *parent) : QWidget(parent), model_(model) {
    // Children without a font of their own inherit the callout size.
    setFont(OrvixUI::font(TextStyle::callout));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(12);
    column->addWidget(buildProtection());
    column->addWidget(buildStartup());
    column->addWidget(buildHelp());
    column->addStretch(1);
    // Connected before the first refresh, so no change notice is missed after construction.
    connect(&model_, &OrvixModel::changed, this, &SettingsView::refresh);
    refresh();
}

QWidget *SettingsView::buildProtection() {
    auto *box = new QGroupBox(QStringLiteral("Protection"));
    QVBoxLayout *column = boxColumn(box);
    // Widgets are created without parents; adding them to a layout installed on the box parents
    // them to it.
    setupError_ = new OrvixErrorLabel;
    column->addWidget(setupError_);

    auto *row = new QHBoxLayout;
    bootStatus_ = new QLabel;
    bootStatus_->setTextFormat(Qt::PlainText);
    row->addWidget(bootStatus_);
    row->addStretch(1);
    // Its text depends on whether setup or removal is running, so refresh() sets it.
    doneButton_ = new QPushButton;
    connect(doneButton_, &QPushButton::clicked, this, [this] { model_.finishCombinedSetup(); });
    row->addWidget(doneButton_);
    setupButton_ = new QPushButton(QStringLiteral("Set up services…"));
    connect(setupButton_, &QPushButton::clicked, this, [this] { model_.openCombinedSetup(); });
    row->addWidget(setupButton_);
    column->addLayout(row);

    installerHint_ = OrvixUI::label({}, TextStyle::caption, true);
    column->addWidget(installerHint_);
    bootError_ = new OrvixErrorLabel;
    column->addWidget(bootError_);
    removeButton_ = new QPushButton(QStringLiteral("Remove protection…"));
    connect(removeButton_, &QPushButton::clicked, this, &SettingsView::confirmRemoval);
    column->addWidget(removeButton_, 0, Qt::AlignLeft);
    return box;
}

QWidget *SettingsView::buildStartup() {
    auto *box = new QGroupBox(QStringLiteral("Startup"));
    QVBoxLayout *column = boxColumn(box);
    restartError_ = new OrvixErrorLabel;
    column->addWidget(restartError_);
    startInMenuBar_ = new QCheckBox(QStringLiteral("Start in menu bar"));
    // clicked() is emitted only for user clicks, not for setChecked(), so refresh() setting the
    // box never calls back in here.
    connect(startInMenuBar_, &QCheckBox::clicked, this, [this](bool on) {
        // The window setting changes only when the model accepts the restart-helper change.
        if (model_.setRestartProtection(on)) ContentView::setStartInMenuBar(on);
        refresh();  // A refused change springs back to what is registered.
    });
    column->addWidget(startInMenuBar_, 0, Qt::AlignLeft);

    restartRow_ = new QWidget;
    auto *row = new QHBoxLayout(restartRow_);
    row->setContentsMargins(0, 0, 0, 0);
    restartStatus_ = OrvixUI::label({}, TextStyle::caption, true);
    // The caption helper wraps by default; the status stays on one line beside its button.
    restartStatus_->setWordWrap(false);
    row->addWidget(restartStatus_);
    approveButton_ = new QPushButton(QStringLiteral("Approve in macOS…"));
    connect(approveButton_, &QPushButton::clicked, this,
            [this] { model_.openLoginItemsSettings(); });
    row->addWidget(approveButton_);
    row->addStretch(1);
    column->addWidget(restartRow_);
    return box;
}

QWidget *SettingsView::buildHelp() {
    auto *help = new QWidget;
    auto *column = new QVBoxLayout(help);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    helpToggle_ = new QToolButton;
    // "&&" is a plain ampersand to a button, which would take a single one as a shortcut mark.
    helpToggle_->setText(QStringLiteral("Help && limitations"));
    helpToggle_->setAccessibleName(QStringLiteral("Help & limitations"));
    helpToggle_->setAutoRaise(true);
    helpToggle_->setArrowType(Qt::RightArrow);
    helpToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    helpToggle_->setFont(OrvixUI::font(TextStyle::callout));
    // Tinting stores the kind, so retintAll() recolours the toggle after an appearance change.
    OrvixUI::tint(helpToggle_, OrvixUI::Tint::secondary);
    // The arrow and the notes' visibility are the only state; helpOpen() reads the notes'
    // visibility back.
    connect(helpToggle_, &QToolButton::clicked, this, [this] { setHelpOpen(!helpOpen()); });
    column->addWidget(helpToggle_, 0, Qt::AlignLeft);

    helpNotes_ = new QWidget;
    auto *notes = new QVBoxLayout(helpNotes_);
    notes->setContentsMargins(0, 10, 0, 0);
    notes->setSpacing(14);
    // The child labels added below take this palette from their parent instead of being tinted one
    // by one.
    OrvixUI::tint(helpNotes_, OrvixUI::Tint::secondary);
    // The layout pointer is captured by value. The heading is bold callout, above its text with 4
    // pixels between them.
    const auto addNote = [notes](const QString &title, QLabel *text) {
        auto *note = new QVBoxLayout;
        note->setSpacing(4);
        auto *heading = new QLabel(title);
        QFont semibold = OrvixUI::font(TextStyle::callout);
        semibold.setWeight(QFont::DemiBold);
        heading->setFont(semibold);
        note->addWidget(heading);
        note->addWidget(text);
        notes->addLayout(note);
    };
    // Captures addNote by reference, which holds only because both lambdas are used within this
    // function.
    const auto fixedNote = [&addNote](const QString &title, const QString &text) {
        addNote(title, noteText(text));
    };
    fixedNote(QStringLiteral("Groups"),
              QStringLiteral("Each app belongs to one group. Apps outside your groups stay "
                             "unrestricted. A 0 min/day limit blocks the group for the whole "
                             "session; other groups have their own wait and shared daily time."));
    // Kept in a member because the time zone can change, and refresh() rewrites this text.
    dailyTimeNote_ = noteText(dailyTimeText(model_.configuration().timeZoneIdentifier));
    addNote(QStringLiteral("Daily time"), dailyTimeNote_);
    fixedNote(
        QStringLiteral("Sessions"),
        QStringLiteral("Choose 1 minute to 365 days. Group limits, early stopping and normal Quit "
                       "are locked until the deadline. New apps remain pending and removable "
                       "until you close or hide the window, or restart the app. Then they join "
                       "their group's block list and that group's daily access pauses. Closing "
                       "the window keeps Zorvane running in the menu bar."));
    fixedNote(
        QStringLiteral("Boot service"),
        QStringLiteral("Set up services installs both helpers with macOS administrator approval "
                       "before starting a session. A system LaunchDaemon starts an enforcer as "
                       "your user before login, independently of this window and the restart "
                       "helper. It polls processes and can still allow brief execution. Daily "
                       "access requires a responsive Zorvane app; lost heartbeats pause access "
                       "within about 1.5 seconds. Service removal is available after the session "
                       "ends."));
    fixedNote(
        QStringLiteral("Startup"),
        QStringLiteral("Check Start in menu bar to enable the background restart helper and hide "
                       "the window at login. Manual launches open the window. Uncheck it to "
                       "remove the helper. macOS approval may be needed. A brief startup gap "
                       "remains; System Settings and administrator access can disable "
                       "protection."));
    fixedNote(
        QStringLiteral("Limits"),
        QStringLiteral("This is voluntary protection. File locks do not reliably prevent moving "
                       "the app to Bin or uninstalling it. An administrator or the owning user "
                       "can remove locks, stop the app, change the clock or edit saved settings. "
                       "Blocking management apps adds friction but cannot eliminate bypasses."));
    // Kept in a member because the lock state changes, and refresh() rewrites this text.
    fileLocksNote_ = noteText(fileLocksText(model_.deletionProtected()));
    addNote(QStringLiteral("File locks"), fileLocksNote_);
    fixedNote(QStringLiteral("Finding apps"),
              QStringLiteral("Terminal and Activity Monitor: /System/Applications/Utilities. "
                             "System Settings: /System/Applications."));
    fixedNote(
        QStringLiteral("Websites"),
        QStringLiteral("Your custom website list is blocked during a session, with no "
                       "daily-access exception. Choose Adult or Family before a session. Adult "
                       "filters explicit sites without forcing YouTube Restricted Mode; Family "
                       "also filters mixed-content sites and enables YouTube Restricted Mode. "
                       "Keep content filtering on between sessions continues the selected filter "
                       "outside sessions. Added domains include their subdomains. This filters "
                       "DNS names, not individual pages, and applies device-wide."));
    fixedNote(
        QStringLiteral("Website setup"),
        QStringLiteral("Set up services opens one macOS Installer for both services and requires "
                       "administrator approval. Zorvane uses encrypted DNS and an external "
                       "filtering provider, without an unfiltered fallback. It does not change "
                       "or stop your existing DNSCrypt installation. It uses its own ") +
            QLatin1String(loopbackAddress) +
            QStringLiteral(" listener and saves manual DNS before changes. Saved DNS is restored "
                           "when continuous filtering is off and the session ends, or when "
                           "protection is removed. Unrecognized manual resolvers and occupied "
                           "listener ports are left untouched."));
    fixedNote(
        QStringLiteral("Website limits"),
        QStringLiteral("Browser Secure DNS, VPNs, Private Relay, alternate resolvers, direct IPs "
                       "and cached connections can bypass DNS filtering. Private browsing follows "
                       "the browser's resolver settings; it does not guarantee filtering. "
                       "Administrator access can stop the service or change its files. If DNS "
                       "recovery is pending, keep the service and recovery journal until "
                       "restoration succeeds; use Remove protection after the session ends."));
    fixedNote(
        QStringLiteral("Open browser tabs"),
        QStringLiteral("During a website session, Zorvane can use macOS Automation to show a "
                       "blocked notice in matching tabs in Brave, Safari, Chrome and Edge. macOS "
                       "asks separately for each browser. Tab addresses are checked locally and "
                       "not saved or sent. Matching tabs can lose unsaved work. Other browsers, "
                       "inaccessible private tabs and embedded frames are not covered by this "
                       "check. DNS and browser bypass limitations still apply."));
    // The section starts collapsed, matching the right arrow set on the toggle.
    helpNotes_->hide();
    column->addWidget(helpNotes_);
    return help;
}

void SettingsView::setHelpOpen(bool open) {
    helpToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    helpNotes_->setVisible(open);
}

bool SettingsView::helpOpen() const {
    // isVisibleTo() reports the toggled state even while the whole settings page is hidden, where
    // isVisible() would say false.
    return helpNotes_->isVisibleTo(this);
}

void SettingsView::refresh() {
    // A running session, marked by blockingEnabled, disables setup, removal and the startup
    // controls below.
    const bool session = model_.configuration().blockingEnabled;
    const bool setup = model_.setupInProgress();
    const bool removing = model_.removingProtection();

    setupError_->setMessage(model_.setupError());
    OrvixUI::setText(
        bootStatus_,
        QStringLiteral("App protection: %1").arg(QString::fromStdString(model_.bootStatus())));
    doneButton_->setVisible(setup);
    OrvixUI::setText(doneButton_, removing ? QStringLiteral("Done removing protection")
                                           : QStringLiteral("Done with setup"));
    // The setup button hides during setup and once both services are current. It shows again as
    // soon as either one is not current.
    setupButton_->setVisible(!setup &&
                             !(model_.bootServiceCurrent() && model_.webServiceCurrent()));
    setupButton_->setEnabled(!session);
    installerHint_->setVisible(setup);
    OrvixUI::setText(installerHint_,
                     removing ? QStringLiteral("Finish or cancel macOS Installer, then select Done "
                                               "removing protection.")
                              : QStringLiteral("Finish or cancel macOS Installer, then select Done "
                                               "with setup."));
    bootError_->setMessage(model_.bootError());
    // Removal is offered when either service is present: the boot service by status, the web
    // service by its installed flag.
    removeButton_->setVisible(model_.bootStatus() != notInstalled || model_.webServiceInstalled());
    removeButton_->setEnabled(!session && !setup);

    restartError_->setMessage(model_.restartError());
    // The check box always reflects what is registered, so a refused click springs back here.
    startInMenuBar_->setChecked(model_.restartRegistered());
    startInMenuBar_->setEnabled(!session);
    const QString tip = session ? QStringLiteral("Locked until the session ends.")
                                : QStringLiteral(
                                      "Enable the background restart helper and hide "
                                      "the window when you log in.");
    // The tooltip is only set when it differs, like the labels' texts.
    if (startInMenuBar_->toolTip() != tip) startInMenuBar_->setToolTip(tip);
    // The whole status row hides while the restart helper is off; the approve button appears only
    // when approval is needed.
    restartRow_->setVisible(model_.restartStatus() != restartOff);
    OrvixUI::setText(restartStatus_, QString::fromStdString(model_.restartStatus()));
    approveButton_->setVisible(model_.restartStatus() == needsApproval);
    approveButton_->setEnabled(!session);

    OrvixUI::setText(dailyTimeNote_, dailyTimeText(model_.configuration().timeZoneIdentifier));
    OrvixUI::setText(fileLocksNote_, fileLocksText(model_.deletionProtected()));
}

void SettingsView::confirmRemoval() {
    // While a box is open, further clicks on Remove protection do nothing.
    if (removal_ != nullptr) return;
    removal_ = new QMessageBox(this);
    // Delete-on-close frees the box after it closes; removal_ is reset in the finished handler so
    // it never points at it afterwards.
    removal_->setAttribute(Qt::WA_DeleteOnClose);
    removal_->setWindowModality(Qt::WindowModal);
    removal_->setWindowTitle(QStringLiteral("Zorvane"));
    removal_->setText(QStringLiteral("Remove Zorvane protection?"));
    removal_->setInformativeText(
        QStringLiteral("This removes app and website protection services and restores saved "
                       "network DNS. Website filtering may stop. Your settings are kept."));
    QPushButton *remove =
        removal_->addButton(QStringLiteral("Remove protection…"), QMessageBox::AcceptRole);
    QPushButton *cancel = removal_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    removal_->setDefaultButton(remove);
    removal_->setEscapeButton(cancel);
    // The clicked button is read before removal_ is cleared, and only then does removal begin.
    // Escape or Cancel leave protection in place.
    connect(removal_, &QMessageBox::finished, this, [this, remove] {
        const bool chosen = removal_->clickedButton() == remove;
        removal_ = nullptr;
        if (chosen) model_.openCombinedRemoval();
    });
    // open() shows the box window-modal and returns at once; the result arrives through finished.
    removal_->open();
}

}  // namespace orvix
