#include "MenuBarPanel.hpp"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "OrvixModel.hpp"
#include "OrvixUI.hpp"
#include "SessionCountdown.hpp"

namespace orvix {

std::optional<Instant> MenuBarPanel::timerAnchor;

namespace {

constexpr int panelMinimumWidth = 230;
// Beyond this a long group name is shortened on screen; the tooltip carries it whole.
constexpr int maximumTextWidth = 360;
constexpr int padding = 12;
constexpr int spacing = 8;

// A name typed or pasted with line breaks or control characters still reads as one line.
QString singleLine(const std::string &text) {
    QString line = QString::fromStdString(text);
    for (QChar &character : line)
        if (character.category() == QChar::Other_Control || character == QChar::LineSeparator ||
            character == QChar::ParagraphSeparator)
            character = QLatin1Char(' ');
    return line;
}

// Writes `pattern` with the group's name for %1 into a label or a button. A name too long for
// the panel is shortened in the middle, never the product's own words around it; the tooltip
// and the accessible name carry the text whole.
template <typename Widget>
void setNamedLine(Widget *widget, const QString &pattern, const QString &name) {
    const QString whole = pattern.arg(name);
    const QFontMetrics metrics = widget->fontMetrics();
    const int words = metrics.horizontalAdvance(QString(pattern).remove(QStringLiteral("%1")));
    const int room = std::max(maximumTextWidth / 4, maximumTextWidth - words);
    const QString shown = pattern.arg(metrics.elidedText(name, Qt::ElideMiddle, room));
    OrvixUI::setText(widget, shown);
    widget->setToolTip(shown == whole ? QString() : whole);
    widget->setAccessibleName(whole);
}

// Whether the group could start using its time now: a session runs, the group has apps and
// budget left (minutes clamped into 0 … 1440).
bool canRequestAccess(const AppGroup &group, bool sessionRuns) {
    const auto minutes =
        std::clamp<std::int64_t>(group.allowance.dailyMinutes, 0, Allowance::maximumMinutes);
    return sessionRuns && static_cast<double>(minutes * 60) > group.allowance.usedSeconds &&
           !group.apps.empty();
}

}  // namespace

MenuBarPanel::MenuBarPanel(OrvixModel &model, std::function<void()> showMainWindow,
                           const Clock &clock, QWidget *parent)
    : QWidget(parent, Qt::Popup),
      model_(&model),
      showMainWindow_(std::move(showMainWindow)),
      clock_(clock) {
    setAccessibleName(QStringLiteral("Zorvane"));
    setMinimumWidth(panelMinimumWidth);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    status_ = OrvixUI::label({}, OrvixUI::TextStyle::headline, false, this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(false);
    layout->addWidget(status_);

    countdown_ = OrvixUI::label({}, OrvixUI::TextStyle::body, false, this);
    countdown_->setObjectName(QStringLiteral("countdown"));
    countdown_->setTextFormat(Qt::RichText);
    countdown_->setWordWrap(false);
    layout->addWidget(countdown_);

    groupRows_ = new QVBoxLayout;
    groupRows_->setSpacing(spacing);
    layout->addLayout(groupRows_);

    accessRequest_ = OrvixUI::label({}, OrvixUI::TextStyle::callout, true, this);
    accessRequest_->setObjectName(QStringLiteral("accessRequest"));
    accessRequest_->setTextFormat(Qt::PlainText);
    accessRequest_->setWordWrap(false);
    layout->addWidget(accessRequest_);

    layout->addWidget(OrvixUI::divider(this));

    auto *show = new QPushButton(QStringLiteral("Show Zorvane"), this);
    connect(show, &QPushButton::clicked, this, [this] {
        hide();
        if (showMainWindow_) showMainWindow_();
    });
    layout->addWidget(show, 0, Qt::AlignLeft);

    auto *quit = new QPushButton(QStringLiteral("Quit Zorvane"), this);
    connect(quit, &QPushButton::clicked, this, [this] {
        hide();
        // After the click is done with: the quit rules may bring up an alert.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    });
    layout->addWidget(quit, 0, Qt::AlignLeft);

    countdownTimer_ = new QTimer(this);
    countdownTimer_->setTimerType(Qt::PreciseTimer);
    connect(countdownTimer_, &QTimer::timeout, this, &MenuBarPanel::refresh);

    // The panel only follows the model while it is on screen.
    connect(&model, &OrvixModel::changed, this, [this] {
        if (isVisible()) refresh();
    });
    refresh();
}

MenuBarPanel::~MenuBarPanel() = default;

void MenuBarPanel::refresh() {
    if (!model_) return;
    const OrvixConfiguration &configuration = model_->configuration();
    const bool sessionRuns = configuration.blockingEnabled;

    OrvixUI::setText(status_, QString::fromStdString(model_->status()));

    const bool counting = sessionRuns && configuration.sessionEndsAt.has_value();
    countdown_->setVisible(counting);
    if (counting) {
        const auto left = SessionCountdown::text(*configuration.sessionEndsAt, clock_.now());
        OrvixUI::setText(
            countdown_,
            left ? QStringLiteral("Session remaining: <span style=\"font-family: monospace\">%1"
                                  "</span>")
                       .arg(QString::fromStdString(*left).toHtmlEscaped())
                 : QString());
    }

    rebuildGroupRows();
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        const AppGroup &group = configuration.groups[index];
        const QString name = singleLine(group.name);
        setNamedLine(rows_[index].remaining,
                     group.allowance.dailyMinutes == 0
                         ? QStringLiteral("%1: blocked all day")
                         : QStringLiteral("%1: ") +
                               QString::fromStdString(model_->remainingText(group)) +
                               QStringLiteral(" remaining today"),
                     name);
        const bool active = model_->access().activeGroupIDs.count(group.id) > 0;
        setNamedLine(rows_[index].access,
                     active ? QStringLiteral("Pause %1") : QStringLiteral("Request %1 access…"),
                     name);
        rows_[index].access->setEnabled(canRequestAccess(group, sessionRuns));
    }

    const auto &request = model_->accessRequest();
    accessRequest_->setVisible(request.has_value());
    if (request)
        OrvixUI::setText(accessRequest_,
                         QStringLiteral("Access request: %1s remaining — open Zorvane to confirm")
                             .arg(model_->waitRemaining()));

    // As large as its content, and never narrower than the panel's minimum.
    const QSize fitting = sizeHint().expandedTo(minimumSize());
    if (size() != fitting) resize(fitting);
}

void MenuBarPanel::rebuildGroupRows() {
    const auto &groups = model_->configuration().groups;
    const bool same = std::equal(
        rows_.begin(), rows_.end(), groups.begin(), groups.end(),
        [](const GroupRow &row, const AppGroup &group) { return row.groupID == group.id; });
    if (same) return;

    for (auto &row : rows_) {
        delete row.remaining;
        delete row.access;
    }
    rows_.clear();
    for (const AppGroup &group : groups) {
        GroupRow row{group.id, OrvixUI::label({}, OrvixUI::TextStyle::body, false, this),
                     new QPushButton(this)};
        row.remaining->setTextFormat(Qt::PlainText);
        row.remaining->setWordWrap(false);
        connect(row.access, &QPushButton::clicked, this, [this, id = group.id] {
            if (model_) model_->toggleAllowance(id);
        });
        groupRows_->addWidget(row.remaining);
        groupRows_->addWidget(row.access, 0, Qt::AlignLeft);
        rows_.push_back(row);
    }
}

void MenuBarPanel::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    refresh();
    startCountdown();
}

// While the panel is open every press comes here first, also one on the menu-bar item; the
// default closes the panel.
void MenuBarPanel::mousePressEvent(QMouseEvent *event) {
    if (!rect().contains(event->position().toPoint()))
        emit pressedOutside(event->globalPosition().toPoint(), event->button(), event->modifiers());
    QWidget::mousePressEvent(event);
}

// A popup is closed (not only hidden) by a click outside it.
void MenuBarPanel::closeEvent(QCloseEvent *event) {
    closedByClickAt_ = std::chrono::steady_clock::now();
    QWidget::closeEvent(event);
}

void MenuBarPanel::hideEvent(QHideEvent *event) {
    countdownTimer_->stop();
    QWidget::hideEvent(event);
}

// Ticks on the whole seconds after the shared anchor, so every panel turns its countdown at
// the same moment.
void MenuBarPanel::startCountdown() {
    const Instant now = clock_.now();
    if (!timerAnchor) timerAnchor = now;
    const double since = now.secondsSinceReference - timerAnchor->secondsSinceReference;
    const auto delay = static_cast<int>(std::lround((1.0 - (since - std::floor(since))) * 1000));
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this] {
        if (!isVisible()) return;
        refresh();
        countdownTimer_->start(1000);
    });
}

}  // namespace orvix
