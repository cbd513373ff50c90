/*
 * Builds the main window's content and redraws it from OrvixModel each time the model reports a
 * change. The constructor assembles fixed sections from top to bottom: header, install prompt,
 * error labels, session controls, access-wait panel, protection notice and the three tabs. It
 * keeps the widgets that refresh needs. refresh then reads the configuration and the controller's
 * state and sets visibility, text and enabled state across them, including the list of
 * AppGroupView cards, which it keeps in configuration order. Most user actions call the model, and
 * their effect comes back through refresh.
 */
#include "ContentView.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>

#include "AppGroupView.hpp"
#include "DurationField.hpp"
#include "OrvixCard.hpp"
#include "OrvixErrorLabel.hpp"
#include "OrvixModel.hpp"
#include "OrvixSectionTitle.hpp"
#include "OrvixStatusBadge.hpp"
#include "OrvixSymbolView.hpp"
#include "OrvixUI.hpp"
#include "ReasonPrompt.hpp"
#include "SessionPlanPolicy.hpp"
#include "SettingsView.hpp"
#include "WebsiteProtectionView.hpp"

namespace orvix {

namespace {

using OrvixUI::TextStyle;

// The deadline in the user's locale: its abbreviated date and short time ("Mar 5, 2025, 3:40 PM").
QString deadlineText(Instant deadline) {
    // Uses ICU's medium date with short time in the default locale; if ICU cannot create the
    // formatter, the text is empty.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!format) return {};
    icu::UnicodeString text;
    // ICU takes a UDate, which counts milliseconds since the Unix epoch, hence the factor of 1000.
    format->format(deadline.unixSeconds() * 1000.0, text);
    // UnicodeString holds UTF-16, the same units as QChar, so its buffer is copied directly using
    // its length.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

// Creates an empty container with a horizontal layout and hands that layout back through the
// reference, so the caller can place the widget and fill it in one step.
QWidget *row(QBoxLayout *&layout, int spacing) {
    auto *widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

// Scrolls only vertically. widgetResizable makes the content follow the viewport's width, and
// neither the viewport nor the content paints a background, so the page behind shows through.
QScrollArea *verticalScroll(QWidget *content) {
    auto *scroll = new QScrollArea;
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return scroll;
}

// The prominent, large button that starts a session.
void makeProminent(QPushButton *button) {
    const QColor accent = OrvixUI::accent();
    // The markers are filled in order. The first arg fills %1 to %3 with hex colours: normal, a
    // darker pressed shade and a lighter focus ring. The next three fill %4 to %6 with the
    // accent's RGB for the disabled fill at 35% opacity. The focus rule cuts the padding by the
    // 2px border width (7→5, 18→16), so focusing does not resize the button.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                       " border-radius: 6px; padding: 7px 18px; font-size: 13px; }"
                       "QPushButton:pressed { background: %2; }"
                       "QPushButton:focus { border: 2px solid %3; padding: 5px 16px; }"
                       "QPushButton:disabled { background: rgba(%4, %5, %6, 0.35);"
                       " color: rgba(255, 255, 255, 0.75); }")
            .arg(accent.name(), accent.darker(120).name(), accent.lighter(140).name())
            .arg(accent.red())
            .arg(accent.green())
            .arg(accent.blue()));
    button->setMinimumHeight(30);
}

}  // namespace

ContentView::ContentView(OrvixModel &model, QWidget *parent) : QWidget(parent), model_(model) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    column->addWidget(buildHeader());
    column->addWidget(buildInstallPrompt());
    storageError_ = new OrvixErrorLabel;
    terminationError_ = new OrvixErrorLabel;
    groupError_ = new OrvixErrorLabel;
    deletionError_ = new OrvixErrorLabel;
    // Four separate labels, one for each of the controller's error messages; refresh gives each
    // its own message.
    for (OrvixErrorLabel *label : {storageError_, terminationError_, groupError_, deletionError_})
        column->addWidget(label);
    retryButton_ = new QPushButton(QStringLiteral("Retry ending session"));
    // The click checks the lock again, because the button may have been shown before the deadline
    // moved.
    connect(retryButton_, &QPushButton::clicked, this, [this] {
        // The deadline may have been moved out of reach since the button was drawn.
        if (!model_.configuration().isSessionLocked(model_.now())) model_.finishSession();
    });
    column->addWidget(retryButton_, 0, Qt::AlignLeft);
    column->addWidget(buildSessionControls());
    column->addWidget(buildWaitPanel());
    column->addWidget(buildProtectionNotice());
    column->addWidget(buildTabs(), 1);

    // Created after the sections; from then on refresh opens or dismisses it.
    reasonPrompt_ = new ReasonPrompt(model_, this);

    connect(&model_, &OrvixModel::changed, this, &ContentView::refresh);
    refresh();
}

ContentView::~ContentView() = default;

bool ContentView::startInMenuBar() {
    // Reads false when the key has never been written.
    return QSettings().value(QLatin1String(startInMenuBarKey), false).toBool();
}

void ContentView::setStartInMenuBar(bool on) {
    QSettings().setValue(QLatin1String(startInMenuBarKey), on);
}

// Accepts only a non-empty run of ASCII digits. Signs, spaces and digits from other scripts are
// refused, because their UTF-8 bytes fail the range test. Leading zeros are allowed: "007" gives
// 7.
std::optional<std::int64_t> ContentView::wholeNumber(const QString &text) {
    const std::string bytes = text.toStdString();
    if (bytes.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char byte : bytes) {
        if (byte < '0' || byte > '9') return std::nullopt;
        const int digit = byte - '0';
        // Checks that value*10+digit still fits, rearranged so the check itself cannot overflow.
        // At value 922337203685477580, digit 7 passes and gives exactly the maximum, while digit 8
        // fails because (max-8)/10 is 922337203685477579.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Yields nothing when any of the three fields does not parse; refresh then shows the warning and
// disables the start button. Otherwise it passes the three counts to
// BlockingSessionDuration::seconds.
std::optional<double> ContentView::duration() const {
    const auto days = wholeNumber(days_->text());
    const auto hours = wholeNumber(hours_->text());
    const auto minutes = wholeNumber(minutes_->text());
    if (!days || !hours || !minutes) return std::nullopt;
    return BlockingSessionDuration::seconds(*days, *hours, *minutes);
}

// Takes the fields' raw text, so the dialog repeats exactly what the user typed.
QString ContentView::confirmationMessage(const QString &days, const QString &hours,
                                         const QString &minutes) {
    return QStringLiteral(
               "Duration: %1d %2h %3m. Save your work: selected apps will close. If website "
               "protection is on, matching open tabs in supported browsers will show a Zorvane "
               "notice. Unsaved changes may be lost. Website protection changes device-wide DNS. "
               "Limits and early stopping lock until expiry. Administrator and browser Secure "
               "DNS bypasses remain possible.")
        .arg(days, hours, minutes);
}

// Storage, termination and deletion errors always count. Web-service and browser-automation errors
// count only while website protection is enabled.
bool ContentView::hasProtectionIssue() const {
    if (model_.storageError() || model_.terminationError() || model_.deletionError()) return true;
    return model_.configuration().websites.enabled &&
           (model_.webServiceError() || !model_.browserAutomationErrors().empty());
}

// The first match wins: a running session with a storage error shows "Needs attention", not
// "Session active".
QString ContentView::headerStatus() const {
    if (hasProtectionIssue()) return QStringLiteral("Needs attention");
    if (model_.isStartingSession()) return QStringLiteral("Starting…");
    if (model_.configuration().blockingEnabled) return QStringLiteral("Session active");
    return QStringLiteral("No session");
}

bool ContentView::showProtectionNotice() const {
    return !model_.bootServiceCurrent() || !model_.webServiceCurrent() ||
           model_.setupInProgress() || model_.setupError() || model_.bootError();
}

// The cast works only if the tab indices match Tab's values; buildTabs adds the tabs in the order
// Apps, Websites, Settings.
ContentView::Tab ContentView::selectedTab() const {
    return static_cast<Tab>(tabBar_->currentIndex());
}

void ContentView::selectTab(Tab tab) {
    tabBar_->setCurrentIndex(static_cast<int>(tab));
}

// Returns the cards in the current configuration order.
std::vector<AppGroupView *> ContentView::groupViews() const {
    std::vector<AppGroupView *> views;
    for (const auto &entry : groupViews_) views.push_back(entry.second);
    return views;
}

QWidget *ContentView::buildHeader() {
    QBoxLayout *layout = nullptr;
    QWidget *header = row(layout, 12);
    auto *icon = new OrvixSymbolView(QStringLiteral("shield.lefthalf.filled"), 21, QSize(42, 42),
                                     [] { return QColor(Qt::white); });
    // A white shield on an accent-coloured tile with a corner radius of 12.
    icon->setBackground([] { return OrvixUI::accent(); }, 12);
    layout->addWidget(icon, 0, Qt::AlignVCenter);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto *name = new QLabel(QStringLiteral("Zorvane"));
    name->setFont(OrvixUI::systemFont(20, QFont::DemiBold));
    titles->addWidget(name);
    QLabel *tagline =
        OrvixUI::label(QStringLiteral("Apps and website controls"), TextStyle::caption, true);
    tagline->setWordWrap(false);
    titles->addWidget(tagline);
    layout->addLayout(titles);
    layout->setAlignment(titles, Qt::AlignVCenter);
    layout->addStretch(1);
    // Starts without text; refresh sets its status.
    headerBadge_ = new OrvixStatusBadge(QString(), false);
    layout->addWidget(headerBadge_, 0, Qt::AlignVCenter);
    return header;
}

// refresh shows this section only while the app is not running from Applications.
QWidget *ContentView::buildInstallPrompt() {
    installPrompt_ = new QWidget;
    auto *column = new QVBoxLayout(installPrompt_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(OrvixUI::label(QStringLiteral("Install Zorvane"), TextStyle::headline));
    column->addWidget(OrvixUI::label(
        QStringLiteral("Copy Zorvane to Applications and open it there to finish setup. Your "
                       "download stays where it is."),
        TextStyle::callout, true));
    copyError_ = new OrvixErrorLabel;
    column->addWidget(copyError_);
    copyButton_ = new QPushButton(QStringLiteral("Copy to Applications"));
    connect(copyButton_, &QPushButton::clicked, this, [this] { model_.copyToApplications(); });
    column->addWidget(copyButton_, 0, Qt::AlignLeft);
    return installPrompt_;
}

// The section has four parts: a title row, a deadline row for sessions with a fixed end, a row for
// imported sessions without one, and the duration entry shown when no session runs.
QWidget *ContentView::buildSessionControls() {
    auto *controls = new QWidget;
    auto *column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    QBoxLayout *titleRow = nullptr;
    column->addWidget(row(titleRow, 12));
    sessionTitle_ =
        new OrvixSectionTitle(QStringLiteral("Orvix session"), QString(), QStringLiteral("timer"));
    titleRow->addWidget(sessionTitle_, 1);
    sessionBadge_ = new OrvixStatusBadge(QString(), false);
    titleRow->addWidget(sessionBadge_, 0, Qt::AlignVCenter);

    QBoxLayout *deadlineLayout = nullptr;
    deadlineRow_ = row(deadlineLayout, 8);
    deadlineLayout->addWidget(new OrvixSymbolView(QStringLiteral("clock"), 15, QSize(16, 18),
                                                  [] { return OrvixUI::secondary(); }));
    deadline_ = OrvixUI::label({}, TextStyle::headline);
    deadlineLayout->addWidget(deadline_, 1);
    column->addWidget(deadlineRow_);

    QBoxLayout *importedLayout = nullptr;
    importedRow_ = row(importedLayout, 12);
    importedLayout->addWidget(
        OrvixUI::label(QStringLiteral("Imported session · no fixed deadline"), TextStyle::body));
    auto *endImported = new QPushButton(QStringLiteral("End imported session…"));
    // An imported session ends through a settings access request, which runs the same wait that
    // the wait panel shows.
    connect(endImported, &QPushButton::clicked, this,
            [this] { model_.promptForAccess(AccessRequest::Kind::settings, std::nullopt); });
    importedLayout->addWidget(endImported);
    importedLayout->addStretch(1);
    column->addWidget(importedRow_);

    durationEntry_ = new QWidget;
    auto *entry = new QVBoxLayout(durationEntry_);
    entry->setContentsMargins(0, 0, 0, 0);
    entry->setSpacing(10);
    QBoxLayout *fields = nullptr;
    entry->addWidget(row(fields, 12));
    // Each field has a starting text and a maximum of 365 days, 23 hours or 59 minutes; together
    // the defaults make a 5-minute session.
    days_ = new DurationField(QStringLiteral("Days"), QStringLiteral("0"), 365);
    hours_ = new DurationField(QStringLiteral("Hours"), QStringLiteral("0"), 23);
    minutes_ = new DurationField(QStringLiteral("Minutes"), QStringLiteral("5"), 59);
    for (DurationField *field : {days_, hours_, minutes_}) {
        fields->addWidget(field);
        // Every edit runs refresh, which parses the duration again and updates the warning and the
        // start button.
        connect(field, &DurationField::edited, this, &ContentView::refresh);
        // Return in a field answers the start button, as the window's default action.
        connect(field->lineEdit(), &QLineEdit::returnPressed, this, [this] {
            // Return does nothing while the button is disabled or hidden, so an invalid duration
            // cannot start a session this way.
            if (startButton_->isEnabled() && startButton_->isVisible()) startButton_->click();
        });
    }
    fields->addStretch(1);
    durationWarning_ = OrvixUI::label(QString::fromUtf8(durationMessage), TextStyle::caption);
    OrvixUI::tint(durationWarning_, OrvixUI::Tint::orange);
    entry->addWidget(durationWarning_);

    QBoxLayout *startRow = nullptr;
    entry->addWidget(row(startRow, 12));
    startButton_ = new QPushButton(QStringLiteral("Start session…"));
    makeProminent(startButton_);
    // Fixed size keeps the button from stretching; the hint beside it takes the remaining width.
    startButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(startButton_, &QPushButton::clicked, this, &ContentView::confirmSession);
    startRow->addWidget(startButton_, 0, Qt::AlignVCenter);
    protectionHint_ = OrvixUI::label(QStringLiteral("Add an app or turn on website protection."),
                                     TextStyle::caption, true);
    startRow->addWidget(protectionHint_, 1, Qt::AlignVCenter);
    startRow->addStretch(0);
    column->addWidget(durationEntry_);
    return controls;
}

// The panel for a running access request: a countdown, Cancel, which stays active, and a confirm
// button that refresh enables only once the wait is over.
QWidget *ContentView::buildWaitPanel() {
    waitPanel_ = new QGroupBox;
    auto *layout = new QHBoxLayout(waitPanel_);
    layout->setContentsMargins(8, 8, 8, 8);
    waitText_ = new QLabel;
    waitText_->setTextFormat(Qt::PlainText);
    // Every digit as wide as every other, so the countdown does not jitter.
    QFont digits = OrvixUI::font(TextStyle::body);
    digits.setStyleHint(QFont::System);
    waitText_->setFont(digits);
    layout->addWidget(waitText_);
    layout->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelAccessWait(); });
    layout->addWidget(cancel);
    waitConfirm_ = new QPushButton;
    connect(waitConfirm_, &QPushButton::clicked, this, [this] { model_.confirmAccess(); });
    layout->addWidget(waitConfirm_);
    return waitPanel_;
}

QWidget *ContentView::buildProtectionNotice() {
    QBoxLayout *layout = nullptr;
    protectionNotice_ = row(layout, 8);
    // The sentence takes the free width, so it stays on one line beside the button.
    layout->addWidget(OrvixUI::label(QStringLiteral("Protection setup needs attention."),
                                     TextStyle::caption, true),
                      1, Qt::AlignVCenter);
    auto *open = new QPushButton(QStringLiteral("Open Settings"));
    open->setFont(OrvixUI::font(TextStyle::caption));
    // Switching to Settings also hides this notice, because refresh hides it while that tab is
    // selected.
    connect(open, &QPushButton::clicked, this, [this] { selectTab(Tab::settings); });
    layout->addWidget(open, 0, Qt::AlignVCenter);
    return protectionNotice_;
}

// Pages go into the stack in the same order as the tabs, so a tab's index is also its page index.
QWidget *ContentView::buildTabs() {
    auto *tabs = new QWidget;
    auto *column = new QVBoxLayout(tabs);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    tabBar_ = new QTabBar;
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(false);
    tabBar_->addTab(QStringLiteral("Apps"));
    tabBar_->addTab(QStringLiteral("Websites"));
    tabBar_->addTab(QStringLiteral("Settings"));
    auto *barRow = new QHBoxLayout;
    barRow->addStretch(1);
    barRow->addWidget(tabBar_);
    barRow->addStretch(1);
    column->addLayout(barRow);

    tabPages_ = new QStackedWidget;
    tabPages_->setFrameShape(QFrame::StyledPanel);
    tabPages_->setMinimumHeight(240);
    tabPages_->addWidget(verticalScroll(buildGroupList()));

    auto *websites = new QWidget;
    auto *websiteColumn = new QVBoxLayout(websites);
    websiteColumn->setContentsMargins(8, 8, 8, 8);
    websiteColumn->setSpacing(16);
    websiteView_ = new WebsiteProtectionView(model_);
    websiteColumn->addWidget(websiteView_);
    websiteColumn->addStretch(1);
    tabPages_->addWidget(verticalScroll(websites));

    settingsView_ = new SettingsView(model_);
    tabPages_->addWidget(verticalScroll(settingsView_));
    column->addWidget(tabPages_, 1);

    // Changing the tab switches the page and then runs refresh, because the protection notice
    // depends on the selected tab.
    connect(tabBar_, &QTabBar::currentChanged, this, [this](int index) {
        tabPages_->setCurrentIndex(index);
        refresh();
    });
    // The icons take the palette's current primary colour; changeEvent draws them again when the
    // palette changes.
    refreshTabIcons();
    return tabs;
}

// The column holds the header row at index 0, the empty-state card at 1 and a closing stretch;
// refreshGroups inserts the group cards from index 2.
QWidget *ContentView::buildGroupList() {
    auto *list = new QWidget;
    groupColumn_ = new QVBoxLayout(list);
    groupColumn_->setContentsMargins(8, 8, 8, 8);
    groupColumn_->setSpacing(16);

    QBoxLayout *header = nullptr;
    groupColumn_->addWidget(row(header, 12));
    header->addWidget(
        new OrvixSectionTitle(QStringLiteral("App groups"),
                              QStringLiteral("Set a daily limit and wait for each group."),
                              QStringLiteral("square.stack.3d.up")),
        1);
    addGroupButton_ = new QPushButton(QStringLiteral("Add group"));
    connect(addGroupButton_, &QPushButton::clicked, this, [this] { model_.addGroup(); });
    header->addWidget(addGroupButton_, 0, Qt::AlignVCenter);

    emptyGroups_ = new OrvixCard;
    emptyGroups_->contentLayout()->setSpacing(6);
    emptyGroupsTitle_ = OrvixUI::label({}, TextStyle::headline);
    emptyGroupsText_ = OrvixUI::label({}, TextStyle::callout, true);
    emptyGroups_->contentLayout()->addWidget(emptyGroupsTitle_);
    emptyGroups_->contentLayout()->addWidget(emptyGroupsText_);
    groupColumn_->addWidget(emptyGroups_);
    groupColumn_->addStretch(1);
    return list;
}

void ContentView::refresh() {
    const OrvixConfiguration &configuration = model_.configuration();
    const bool session = configuration.blockingEnabled;
    const bool issue = hasProtectionIssue();
    const bool starting = model_.isStartingSession();

    // Header.
    headerBadge_->setStatus(headerStatus(), session && !issue && !starting);

    // Install prompt.
    installPrompt_->setVisible(!model_.isInApplications());
    copyError_->setMessage(model_.copyError());
    OrvixUI::setText(copyButton_, model_.copyingToApplications()
                                      ? QStringLiteral("Copying…")
                                      : QStringLiteral("Copy to Applications"));
    // Copying is disabled during a session, while one is starting, while setup runs and while a
    // copy is already under way.
    copyButton_->setEnabled(!session && !starting && !model_.setupInProgress() &&
                            !model_.copyingToApplications());

    // The controller's messages.
    storageError_->setMessage(model_.storageError());
    terminationError_->setMessage(model_.terminationError());
    groupError_->setMessage(model_.groupError());
    deletionError_->setMessage(model_.deletionError());
    // Retry shows only when deletion failed and the session's lock no longer holds at the model's
    // current time.
    retryButton_->setVisible(model_.deletionError().has_value() &&
                             !configuration.isSessionLocked(model_.now()));

    // Session controls.
    sessionTitle_->setSubtitle(session ? QStringLiteral("Your session is in progress.")
                                       : QStringLiteral("Choose how long the session lasts."));
    sessionBadge_->setVisible(session);
    sessionBadge_->setStatus(issue      ? QStringLiteral("Needs attention")
                             : starting ? QStringLiteral("Starting…")
                                        : QStringLiteral("Active"),
                             !issue && !starting);
    // During a session exactly one of the two rows shows: the deadline row when sessionEndsAt is
    // set, the imported row when it is not.
    deadlineRow_->setVisible(session && configuration.sessionEndsAt.has_value());
    if (session && configuration.sessionEndsAt)
        OrvixUI::setText(deadline_,
                         QStringLiteral("Ends %1").arg(deadlineText(*configuration.sessionEndsAt)));
    importedRow_->setVisible(session && !configuration.sessionEndsAt);
    durationEntry_->setVisible(!session);
    for (DurationField *field : {days_, hours_, minutes_}) field->refresh();
    const std::optional<double> length = duration();
    durationWarning_->setVisible(!length);
    // length is tested first, so *length is read only when the fields parsed; the model and
    // SessionPlanPolicy must then both allow a session of that finite length.
    startButton_->setEnabled(length && model_.canStartSession() && std::isfinite(*length) &&
                             SessionPlanPolicy::allowsNewSession(*length));
    protectionHint_->setVisible(!configuration.hasProtection());

    // The running access wait.
    const auto &request = model_.accessRequest();
    waitPanel_->setVisible(request.has_value());
    if (request) {
        const bool settings = request->kind == AccessRequest::Kind::settings;
        const QString title =
            settings ? QStringLiteral("End imported session") : QStringLiteral("Access request");
        // The title is compared first, so the countdown's refreshes do not set it again each time.
        if (waitPanel_->title() != title) waitPanel_->setTitle(title);
        const std::int64_t remaining = model_.waitRemaining();
        // remaining counts down in whole seconds: at 12 the panel shows "Ready in 12s" with
        // confirm disabled; at 0 or below it shows "Ready to confirm" and enables confirm.
        OrvixUI::setText(waitText_, remaining < 1 ? QStringLiteral("Ready to confirm")
                                                  : QStringLiteral("Ready in %1s").arg(remaining));
        OrvixUI::setText(waitConfirm_,
                         settings ? QStringLiteral("End session") : QStringLiteral("Allow access"));
        waitConfirm_->setEnabled(remaining <= 0);
    }

    // The notice is pointless on the Settings tab, where the setup controls are already shown.
    protectionNotice_->setVisible(showProtectionNotice() && selectedTab() != Tab::settings);

    refreshGroups();
    syncStartInMenuBar();

    // The reason prompt follows the controller's request.
    reasonPrompt_->refresh();
    // The prompt's content is refreshed first; it is opened or dismissed only when its visibility
    // differs from the model's flag, so repeated refreshes do not open it again.
    if (model_.showingAccessPrompt() && !reasonPrompt_->isVisible())
        reasonPrompt_->open();
    else if (!model_.showingAccessPrompt() && reasonPrompt_->isVisible())
        reasonPrompt_->dismiss();
}

void ContentView::refreshGroups() {
    const OrvixConfiguration &configuration = model_.configuration();
    const bool session = configuration.blockingEnabled;
    addGroupButton_->setVisible(!session);
    emptyGroups_->setVisible(configuration.groups.empty());
    OrvixUI::setText(emptyGroupsTitle_, session ? QStringLiteral("No app groups")
                                                : QStringLiteral("Create your first group"));
    OrvixUI::setText(emptyGroupsText_,
                     session
                         ? QStringLiteral("You can create a group after this session.")
                         : QStringLiteral("Group apps that share a daily limit and wait time."));

    // Fast path: with the same ids in the same order, the cards stay as they are, and each
    // refreshes itself from the model's changed signal.
    bool same = groupViews_.size() == configuration.groups.size();
    for (std::size_t index = 0; same && index < groupViews_.size(); ++index)
        same = groupViews_[index].first == configuration.groups[index].id;
    if (same) return;

    std::vector<std::pair<std::string, AppGroupView *>> views;
    // Builds the new list in configuration order, reusing the card for each id; a reused entry is
    // set to null so it is taken only once. From [a, b] to [b, c], b's card is reused, c's is
    // created and a's is deleted.
    for (const AppGroup &group : configuration.groups) {
        AppGroupView *view = nullptr;
        for (auto &entry : groupViews_) {
            if (entry.first == group.id && entry.second != nullptr) {
                view = entry.second;
                entry.second = nullptr;
                break;
            }
        }
        if (view == nullptr) view = new AppGroupView(model_, group.id);
        views.emplace_back(group.id, view);
    }
    for (auto &entry : groupViews_) {
        if (entry.second == nullptr) continue;
        // Its own button may be what removed the group: it goes once that click is over.
        entry.second->hide();
        groupColumn_->removeWidget(entry.second);
        entry.second->deleteLater();
    }
    // Every kept card is detached first, so the insertions below place all cards in configuration
    // order and none stays in its old position.
    for (auto &entry : views) groupColumn_->removeWidget(entry.second);
    // After the header and the empty card, before the closing stretch.
    int position = 2;
    for (auto &entry : views) {
        groupColumn_->insertWidget(position++, entry.second);
        entry.second->show();
    }
    groupViews_ = std::move(views);
}

void ContentView::refreshTabIcons() {
    const QColor colour = OrvixUI::primary();
    tabBar_->setTabIcon(0, OrvixUI::symbolIcon(QStringLiteral("app"), colour));
    tabBar_->setTabIcon(1, OrvixUI::symbolIcon(QStringLiteral("globe"), colour));
    tabBar_->setTabIcon(2, OrvixUI::symbolIcon(QStringLiteral("gearshape"), colour));
}

// The first call only records the state. After that, when the model's restart registration flips
// while no session runs, the setting follows it: false to true writes true. A flip during a
// session is recorded but not written.
void ContentView::syncStartInMenuBar() {
    const bool registered = model_.restartRegistered();
    if (seenRestartRegistered_ && *seenRestartRegistered_ != registered &&
        !model_.configuration().blockingEnabled)
        setStartInMenuBar(registered);
    seenRestartRegistered_ = registered;
}

void ContentView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Each time the window shows, the setting is overwritten from the model, whether or not a
    // session runs.
    setStartInMenuBar(model_.restartRegistered());
}

void ContentView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // The tab icons are tinted with the palette's colour, so they are drawn again when it changes;
    // the null check covers events that arrive before the tab bar exists.
    if (event->type() == QEvent::PaletteChange && tabBar_ != nullptr) refreshTabIcons();
}

void ContentView::confirmSession() {
    // Only one dialog at a time: confirmation_ is set while one is open and cleared when it
    // finishes.
    if (confirmation_ != nullptr) return;
    confirmation_ = new QMessageBox(this);
    // The dialog deletes itself once closed, so the finished handler clears the pointer.
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setWindowModality(Qt::WindowModal);
    confirmation_->setWindowTitle(QStringLiteral("Zorvane"));
    confirmation_->setText(QStringLiteral("Start this blocking session?"));
    confirmation_->setInformativeText(
        confirmationMessage(days_->text(), hours_->text(), minutes_->text()));
    // The question stands out above its explanation, as an alert's title does.
    if (auto *title = confirmation_->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont bold = title->font();
        bold.setWeight(QFont::Bold);
        title->setFont(bold);
    }
    QPushButton *cancel =
        confirmation_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton *start =
        confirmation_->addButton(QStringLiteral("Start session"), QMessageBox::DestructiveRole);
    // Start is the default button, so Return in the dialog starts the session; Escape maps to
    // Cancel.
    confirmation_->setDefaultButton(start);
    confirmation_->setEscapeButton(cancel);
    connect(confirmation_, &QMessageBox::finished, this, [this, start] {
        // Only a click on Start counts; Cancel, Escape or closing the dialog leave chosen false.
        const bool chosen = confirmation_->clickedButton() == start;
        confirmation_ = nullptr;
        if (!chosen) return;
        // The duration is read again when the dialog finishes; if the fields no longer parse, no
        // session starts.
        if (const std::optional<double> length = duration()) model_.startSession(*length);
    });
    confirmation_->open();
}

}  // namespace orvix
