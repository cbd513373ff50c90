/*
 * Builds one card per app group and keeps it in step with OrvixModel. The constructor lays out
 * every widget once and wires each control to a model call keyed by groupID_. The model's changed
 * signal then drives refresh, which re-reads the group and switches between the editing layout and
 * the session status layout according to configuration().blockingEnabled. Edits do not change the
 * widgets directly: they go to the model, and the view only shows what comes back through refresh.
 * The app rows are the only part rebuilt, and only when the fingerprint kept in builtApps_
 * differs.
 */
#include "AppGroupView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "OrvixLineLabel.hpp"
#include "OrvixModel.hpp"
#include "OrvixStepper.hpp"
#include "OrvixSymbolView.hpp"
#include "OrvixUI.hpp"

namespace orvix {

namespace {

using OrvixUI::TextStyle;

// Converts the model's std::string text, read as UTF-8, into a QString for display.
QString qText(const std::string &text) {
    return QString::fromStdString(text);
}

// Appends a new horizontal row to the end of column and returns it, so callers can fill the row
// after placing it; the column takes ownership of the row.
QHBoxLayout *rowIn(QVBoxLayout *column, int spacing) {
    auto *row = new QHBoxLayout;
    row->setSpacing(spacing);
    column->addLayout(row);
    return row;
}

// Small icon at the head of each app row, tinted with the secondary colour, drawn at 15 in a 20×18
// box.
OrvixSymbolView *listIcon(const QString &symbol) {
    return new OrvixSymbolView(symbol, 15, QSize(20, 18), [] { return OrvixUI::secondary(); });
}

// Flat minus button that removes one app; accessibleName also becomes the tooltip, so screen
// readers and hovering show the same words.
QToolButton *removeButton(const QString &accessibleName) {
    auto *button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(OrvixUI::symbolIcon(QStringLiteral("minus.circle"), OrvixUI::secondary()));
    button->setIconSize(QSize(16, 16));
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

AppGroupView::AppGroupView(OrvixModel &model, std::string groupID, QWidget *parent)
    : OrvixCard(parent), model_(model), groupID_(std::move(groupID)) {
    QVBoxLayout *column = contentLayout();
    column->setSpacing(12);

    // Header.
    QHBoxLayout *header = rowIn(column, 10);
    auto *icon = new OrvixSymbolView(QStringLiteral("square.grid.2x2.fill"), 15, QSize(32, 32),
                                     [] { return OrvixUI::accent(); });
    // Tile behind the header icon: the accent colour at 10% opacity, with a corner radius of 8.
    icon->setBackground(
        [] {
            QColor tile = OrvixUI::accent();
            tile.setAlphaF(0.1F);
            return tile;
        },
        8);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    // Outside a session the name is edited in place in a frameless field; during a session
    // nameLabel_ takes its place, and refresh shows exactly one of the two.
    nameField_ = new QLineEdit;
    nameField_->setFrame(false);
    nameField_->setFont(OrvixUI::font(TextStyle::headline));
    nameField_->setPlaceholderText(QStringLiteral("Group name"));
    nameField_->setAccessibleName(QStringLiteral("Group name"));
    nameField_->setAutoFillBackground(false);
    {
        // A transparent base lets the field blend into the card, so it reads as a heading.
        QPalette clear = nameField_->palette();
        clear.setColor(QPalette::Base, Qt::transparent);
        nameField_->setPalette(clear);
    }
    header->addWidget(nameField_, 1);
    nameLabel_ = new OrvixLineLabel;
    nameLabel_->setFont(OrvixUI::font(TextStyle::headline));
    header->addWidget(nameLabel_, 1);
    removeButton_ = new QPushButton(QStringLiteral("Remove"));
    removeButton_->setFont(OrvixUI::font(TextStyle::subheadline));
    header->addWidget(removeButton_, 0, Qt::AlignVCenter);

    column->addWidget(OrvixUI::divider());

    // Limits.
    limits_ = new QWidget;
    auto *limitsColumn = new QVBoxLayout(limits_);
    limitsColumn->setContentsMargins(0, 0, 0, 0);
    limitsColumn->setSpacing(8);
    QHBoxLayout *minutesRow = rowIn(limitsColumn, 8);
    minutesLabel_ = new QLabel;
    // Both steppers run from 0 to Allowance::maximumMinutes; a daily limit of 0 means the group is
    // blocked for the whole session (see refresh).
    minutesStepper_ = new OrvixStepper(0, Allowance::maximumMinutes);
    minutesStepper_->setAccessibleName(QStringLiteral("Daily limit"));
    minutesRow->addWidget(minutesLabel_);
    minutesRow->addWidget(minutesStepper_);
    minutesRow->addStretch(1);
    delayRow_ = new QWidget;
    auto *delayLayout = new QHBoxLayout(delayRow_);
    delayLayout->setContentsMargins(0, 0, 0, 0);
    delayLayout->setSpacing(8);
    delayLabel_ = new QLabel;
    delayStepper_ = new OrvixStepper(0, Allowance::maximumMinutes);
    delayStepper_->setAccessibleName(QStringLiteral("Access wait"));
    delayLayout->addWidget(delayLabel_);
    delayLayout->addWidget(delayStepper_);
    delayLayout->addStretch(1);
    limitsColumn->addWidget(delayRow_);
    column->addWidget(limits_);

    // Budget.
    blockedCaption_ = OrvixUI::label({}, TextStyle::caption, true);
    column->addWidget(blockedCaption_);
    budgetRow_ = new QWidget;
    auto *budget = new QHBoxLayout(budgetRow_);
    budget->setContentsMargins(0, 0, 0, 0);
    budget->setSpacing(6);
    budget->addWidget(new OrvixSymbolView(QStringLiteral("clock"), 14, QSize(16, 18),
                                          [] { return OrvixUI::primary(); }));
    remaining_ = OrvixUI::label({}, TextStyle::callout);
    remaining_->setWordWrap(false);
    budget->addWidget(remaining_);
    budget->addStretch(1);
    accessButton_ = new QPushButton;
    budget->addWidget(accessButton_);
    column->addWidget(budgetRow_);
    limitsCaption_ = OrvixUI::label({}, TextStyle::caption, true);
    column->addWidget(limitsCaption_);

    // Apps and staged apps.
    apps_ = new QWidget;
    appsLayout_ = new QVBoxLayout(apps_);
    appsLayout_->setContentsMargins(0, 0, 0, 0);
    appsLayout_->setSpacing(6);
    column->addWidget(apps_);
    noApps_ = OrvixUI::label(QStringLiteral("No apps selected"), TextStyle::caption, true);
    column->addWidget(noApps_);
    auto *addApps = new QPushButton(QStringLiteral("Add apps…"));
    addApps->setIcon(OrvixUI::symbolIcon(QStringLiteral("plus"), OrvixUI::accent()));
    column->addWidget(addApps, 0, Qt::AlignLeft);
    closingNote_ = OrvixUI::label(
        QStringLiteral("Closing commits new apps and pauses this group. Save your work."),
        TextStyle::caption, true);
    column->addWidget(closingNote_);

    // textEdited fires only for the user's typing, not for setText from refresh, so each keystroke
    // renames the group in the model without looping back.
    connect(nameField_, &QLineEdit::textEdited, this,
            [this](const QString &name) { model_.renameGroup(groupID_, name.toStdString()); });
    // Once editing ends the field shows what the controller kept (a blank name is refused).
    connect(nameField_, &QLineEdit::editingFinished, this, &AppGroupView::refresh);
    connect(removeButton_, &QPushButton::clicked, this, [this] { model_.removeGroup(groupID_); });
    // The steppers only report the new value; the labels beside them change when the model's
    // changed signal reaches refresh.
    connect(minutesStepper_, &OrvixStepper::stepped, this,
            [this](std::int64_t minutes) { model_.setMinutes(minutes, groupID_); });
    connect(delayStepper_, &OrvixStepper::stepped, this,
            [this](std::int64_t minutes) { model_.setAccessDelay(minutes, groupID_); });
    connect(accessButton_, &QPushButton::clicked, this,
            [this] { model_.toggleAllowance(groupID_); });
    connect(addApps, &QPushButton::clicked, this, [this] { model_.chooseApps(groupID_); });
    // Every model change re-reads the group; the refresh call that follows fills the widgets
    // before any change arrives.
    connect(&model_, &OrvixModel::changed, this, &AppGroupView::refresh);
    refresh();
}

AppGroupView::~AppGroupView() {
    // The name field loses the focus while the children go, and must not call back into a view
    // that is half destroyed.
    nameField_->disconnect(this);
}

// Linear search by id. The pointer points into the configuration's groups vector, so callers use
// it at once and never keep it.
const AppGroup *AppGroupView::group() const {
    for (const AppGroup &group : model_.configuration().groups)
        if (group.id == groupID_) return &group;
    return nullptr;
}

void AppGroupView::refresh() {
    const AppGroup *shown = group();
    // The group is gone: the card keeps its last contents until the list deletes it.
    if (shown == nullptr) return;
    const AppGroup &group = *shown;
    const bool session = model_.configuration().blockingEnabled;
    const QString name = qText(group.name);
    const std::int64_t daily = group.allowance.dailyMinutes;

    nameField_->setVisible(!session);
    // While the user is typing, the field keeps their text; otherwise it takes the model's name.
    // The comparison avoids a setText, and a cursor reset, when nothing changed.
    if (!nameField_->hasFocus() && nameField_->text() != name) nameField_->setText(name);
    nameLabel_->setVisible(session);
    nameLabel_->setText(name);
    removeButton_->setVisible(!session);
    removeButton_->setAccessibleName(QStringLiteral("Remove %1").arg(name));

    limits_->setVisible(!session);
    OrvixUI::setText(minutesLabel_, QStringLiteral("Daily limit: %1 min").arg(daily));
    minutesStepper_->setValue(daily);
    // A wait only applies when the group has minutes to unlock; at 0 the group is fully blocked,
    // so the delay row hides.
    delayRow_->setVisible(daily >= 1);
    OrvixUI::setText(delayLabel_,
                     QStringLiteral("Access wait: %1 min").arg(group.accessDelayMinutes));
    delayStepper_->setValue(group.accessDelayMinutes);

    // At 0 daily minutes only the blocked caption shows and the budget row hides; at 30, for
    // example, the caption hides and the budget row shows the time remaining.
    blockedCaption_->setVisible(daily == 0);
    OrvixUI::setText(blockedCaption_,
                     session ? QStringLiteral("Blocked until the session ends")
                             : QStringLiteral("0 min/day · blocked for the whole session"));
    budgetRow_->setVisible(daily != 0);
    OrvixUI::setText(remaining_,
                     QStringLiteral("%1 remaining today").arg(qText(model_.remainingText(group))));
    accessButton_->setVisible(session);
    // The button's label follows whether the model lists this group among those with access right
    // now.
    const bool active = model_.access().activeGroupIDs.count(groupID_) > 0;
    OrvixUI::setText(accessButton_,
                     active ? QStringLiteral("Pause access") : QStringLiteral("Request access…"));
    // Asking for access needs at least one app in the group and some budget left today.
    accessButton_->setEnabled(!group.apps.empty() && group.allowance.hasBudgetLeft());
    // During a session with a limit, this summarises the settings, e.g. "30 min/day · 5 min wait".
    limitsCaption_->setVisible(session && daily != 0);
    OrvixUI::setText(
        limitsCaption_,
        QStringLiteral("%1 min/day · %2 min wait").arg(daily).arg(group.accessDelayMinutes));

    const std::vector<BlockedApp> staged = model_.pendingApps(groupID_);
    rebuildApps(group, session);
    // The empty note appears only when there are neither saved nor staged apps; the closing note
    // appears whenever any app is staged.
    noApps_->setVisible(group.apps.empty() && staged.empty());
    closingNote_->setVisible(!staged.empty());
}

void AppGroupView::rebuildApps(const AppGroup &group, bool session) {
    const std::vector<BlockedApp> staged = model_.pendingApps(groupID_);
    // The fingerprint holds the mode and the group name as well as each app, because both affect
    // the rows: remove buttons exist only outside a session, and their accessible names include
    // the group name. Renaming "Games" to "Play" therefore rebuilds the rows, so each reads
    // "Remove X from Play".
    QStringList wanted{session ? QStringLiteral("session") : QStringLiteral("editing"),
                       qText(group.name)};
    for (const BlockedApp &app : group.apps)
        wanted << QStringLiteral("app") << qText(app.bundleID) << qText(app.name);
    for (const BlockedApp &app : staged)
        wanted << QStringLiteral("pending") << qText(app.bundleID) << qText(app.name);
    // Nothing changed: the existing rows stay, so a refresh on every model change does not
    // recreate the widgets.
    if (wanted == builtApps_) return;
    builtApps_ = wanted;

    // A row's own button may be what changed the list: rows go once that click is over.
    while (QLayoutItem *item = appsLayout_->takeAt(0)) {
        if (QWidget *row = item->widget()) {
            // Hidden now, so the old row disappears at once rather than when it is deleted.
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    const QString groupName = qText(group.name);
    // Builds one row and appends it to appsLayout_, whose widget apps_ then owns it.
    const auto addRow = [this](const QString &symbol, const QString &name, bool pending,
                               QToolButton *remove) {
        auto *row = new QWidget;
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(listIcon(symbol));
        layout->addWidget(new OrvixLineLabel(name));
        if (pending)
            layout->addWidget(OrvixUI::label(QStringLiteral("Pending"), TextStyle::caption, true));
        layout->addStretch(1);
        if (remove != nullptr) layout->addWidget(remove);
        appsLayout_->addWidget(row);
    };
    for (const BlockedApp &app : group.apps) {
        QToolButton *remove = nullptr;
        // During a session the saved apps cannot be removed, so their rows get no button.
        if (!session) {
            remove =
                removeButton(QStringLiteral("Remove %1 from %2").arg(qText(app.name), groupName));
            // The lambda keeps its own copy of app, because the group's vector may be replaced
            // before the click.
            connect(remove, &QToolButton::clicked, this,
                    [this, app] { model_.removeApp(app, groupID_); });
        }
        addRow(QStringLiteral("app.fill"), qText(app.name), false, remove);
    }
    // Staged apps keep a remove button even during a session, and they are removed by bundle ID
    // alone, without the group.
    for (const BlockedApp &app : staged) {
        QToolButton *remove =
            removeButton(QStringLiteral("Remove pending %1").arg(qText(app.name)));
        connect(remove, &QToolButton::clicked, this,
                [this, bundleID = app.bundleID] { model_.removeStagedApp(bundleID); });
        addRow(QStringLiteral("app.badge"), qText(app.name), true, remove);
    }
    apps_->setVisible(!group.apps.empty() || !staged.empty());
}

}  // namespace orvix
