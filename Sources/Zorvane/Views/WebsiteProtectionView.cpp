/*
 * Builds the website-protection card and keeps it in step with the model. The constructor lays the
 * widgets out once and wires each control to a model setter followed by refresh. refresh also runs
 * on the model's changed signal and on every edit of the domain field. Each time, refresh reads
 * the configuration and the model's service state and sets every widget's value, visibility and
 * enabled state from them. The domain rows and browser error rows are rebuilt only when a
 * fingerprint of their content, kept in builtDomains_ and builtBrowserErrors_, differs from the
 * last one built.
 */
#include "WebsiteProtectionView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "OrvixErrorLabel.hpp"
#include "OrvixLineLabel.hpp"
#include "OrvixModel.hpp"
#include "OrvixSectionTitle.hpp"
#include "OrvixSegmentedControl.hpp"
#include "OrvixStatusBadge.hpp"
#include "OrvixSwitch.hpp"
#include "OrvixSymbolView.hpp"
#include "OrvixUI.hpp"

namespace orvix {

namespace {

using OrvixUI::TextStyle;

QString qText(const std::string &text) {
    return QString::fromStdString(text);
}

// The options of the filter choice, in the order they are shown.
constexpr WebsiteContentFilter filterOptions[] = {WebsiteContentFilter::adult,
                                                  WebsiteContentFilter::family};

// True only for these three exact status texts, which the badge then shows highlighted; any other
// text, an empty one included, is shown plain.
bool highlightedStatus(const std::string &status) {
    return status == "DNS configured" || status == "Family filter active" ||
           status == "Adult filter active";
}

// Takes items from the front until the layout is empty. Each widget is hidden at once, so it
// leaves the screen before the deferred deleteLater runs. The layout item itself is deleted
// directly.
void clear(QVBoxLayout *layout) {
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace

WebsiteProtectionView::WebsiteProtectionView(OrvixModel &model, QWidget *parent)
    : OrvixCard(parent), model_(model) {
    QVBoxLayout *column = contentLayout();
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(
        new OrvixSectionTitle(QStringLiteral("Website protection"),
                              QStringLiteral("Content filtering and your blocked sites."),
                              QStringLiteral("globe")),
        1);
    // Starts with no text; the first refresh at the end of the constructor gives it the model's
    // web status.
    badge_ = new OrvixStatusBadge(QString(), false);
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addWidget(OrvixUI::divider());

    protection_ = new OrvixSwitch(QStringLiteral("Website protection"));
    column->addWidget(protection_, 0, Qt::AlignLeft);

    enabledPart_ = new QWidget;
    auto *enabled = new QVBoxLayout(enabledPart_);
    enabled->setContentsMargins(0, 0, 0, 0);
    enabled->setSpacing(12);
    auto *filterRow = new QHBoxLayout;
    filterRow->setSpacing(10);
    filterRow->addWidget(new QLabel(QStringLiteral("Content filter")));
    // The segment order must match filterOptions: index 0 is adult and 1 is family. The chosen
    // handler and refresh both map indices on that assumption.
    filter_ = new OrvixSegmentedControl({QStringLiteral("Adult"), QStringLiteral("Family")});
    filter_->setAccessibleName(QStringLiteral("Content filter"));
    filterRow->addWidget(filter_);
    filterRow->addStretch(1);
    enabled->addLayout(filterRow);
    filterCaption_ = OrvixUI::label({}, TextStyle::caption, true);
    enabled->addWidget(filterCaption_);
    betweenSessions_ =
        new OrvixSwitch(QStringLiteral("Keep content filtering on between sessions"));
    enabled->addWidget(betweenSessions_, 0, Qt::AlignLeft);
    enabled->addWidget(OrvixUI::divider());

    auto *listHeader = new QHBoxLayout;
    auto *listTitle = new QLabel(QStringLiteral("Blocked websites"));
    listTitle->setFont(OrvixUI::systemFont(11, QFont::DemiBold));
    listHeader->addWidget(listTitle);
    listHeader->addStretch(1);
    listHeader->addWidget(
        OrvixUI::label(QStringLiteral("During sessions"), TextStyle::caption, true));
    enabled->addLayout(listHeader);
    noDomains_ = OrvixUI::label(QStringLiteral("No websites added yet."), TextStyle::callout, true);
    enabled->addWidget(noDomains_);
    domains_ = new QWidget;
    domainsLayout_ = new QVBoxLayout(domains_);
    domainsLayout_->setContentsMargins(0, 0, 0, 0);
    domainsLayout_->setSpacing(6);
    enabled->addWidget(domains_);

    auto *entry = new QHBoxLayout;
    entry->setSpacing(8);
    domain_ = new QLineEdit;
    domain_->setPlaceholderText(QStringLiteral("example.com"));
    domain_->setAccessibleName(QStringLiteral("Website domain"));
    entry->addWidget(domain_, 1);
    add_ = new QPushButton(QStringLiteral("Add"));
    add_->setIcon(OrvixUI::symbolIcon(QStringLiteral("plus"), OrvixUI::accent()));
    entry->addWidget(add_);
    enabled->addLayout(entry);
    sessionCaption_ = OrvixUI::label(
        QStringLiteral("New sites apply to this session and cannot be removed until it ends. "
                       "Matching tabs in supported browsers show a Zorvane notice and may lose "
                       "unsaved work."),
        TextStyle::caption, true);
    enabled->addWidget(sessionCaption_);
    column->addWidget(enabledPart_);

    readiness_ = OrvixUI::label({}, TextStyle::caption, true);
    column->addWidget(readiness_);
    error_ = new OrvixErrorLabel;
    column->addWidget(error_);
    browserErrors_ = new QWidget;
    browserErrorsLayout_ = new QVBoxLayout(browserErrors_);
    browserErrorsLayout_->setContentsMargins(0, 0, 0, 0);
    browserErrorsLayout_->setSpacing(6);
    column->addWidget(browserErrors_);
    automationButton_ = new QPushButton(QStringLiteral("Open Automation settings…"));
    column->addWidget(automationButton_, 0, Qt::AlignLeft);

    connect(protection_, &OrvixSwitch::clicked, this, [this](bool on) {
        model_.setWebsiteProtection(on);
        refresh();  // A refused change springs back.
    });
    // index comes straight from the two-segment control and indexes the two-entry filterOptions
    // array, so the two must keep the same length and order.
    connect(filter_, &OrvixSegmentedControl::chosen, this, [this](int index) {
        model_.setContentFilter(filterOptions[index]);
        refresh();
    });
    connect(betweenSessions_, &OrvixSwitch::clicked, this, [this](bool on) {
        model_.setFamilyBetweenSessions(on);
        refresh();
    });
    // Refreshing on every keystroke is what turns Add on as soon as the trimmed text is non-empty,
    // and off again when it is cleared.
    connect(domain_, &QLineEdit::textChanged, this, &WebsiteProtectionView::refresh);
    connect(domain_, &QLineEdit::returnPressed, this, &WebsiteProtectionView::addDomain);
    connect(add_, &QPushButton::clicked, this, &WebsiteProtectionView::addDomain);
    connect(automationButton_, &QPushButton::clicked, this,
            [this] { model_.openBrowserAutomationSettings(); });
    connect(&model_, &OrvixModel::changed, this, &WebsiteProtectionView::refresh);
    // Fills every widget from the model so the card never shows its construction defaults.
    refresh();
}

void WebsiteProtectionView::addDomain() {
    // returnPressed reaches this even while Add is disabled, so the button's state is the single
    // gate: an empty or whitespace-only entry, or a session still starting, adds nothing.
    if (!add_->isEnabled()) return;
    if (model_.addWebsite(domain_->text().toStdString())) domain_->clear();
}

void WebsiteProtectionView::refresh() {
    const OrvixConfiguration &configuration = model_.configuration();
    const WebsiteProtection &websites = configuration.websites;
    // blockingEnabled marks a running session. While it holds, the protection switch and the
    // between-sessions switch are locked, and the domain rows are built without remove buttons.
    const bool session = configuration.blockingEnabled;
    const bool starting = model_.isStartingSession();

    // The badge stays visible while protection is off if the service is installed. For example,
    // enabled false with the service installed still shows the service status.
    badge_->setVisible(websites.enabled || model_.webServiceInstalled());
    badge_->setStatus(qText(model_.webStatus()), highlightedStatus(model_.webStatus()));

    protection_->setChecked(websites.enabled);
    protection_->setEnabled(!session);

    enabledPart_->setVisible(websites.enabled);
    filter_->setCurrentIndex(websites.contentFilter == WebsiteContentFilter::adult ? 0 : 1);
    // The filter is locked during a session, while one is starting, and when an installed service
    // is not current. A service that is not installed does not lock it.
    filter_->setEnabled(!session && !starting &&
                        !(model_.webServiceInstalled() && !model_.webServiceCurrent()));
    OrvixUI::setText(filterCaption_,
                     websites.contentFilter == WebsiteContentFilter::adult
                         ? QStringLiteral("Filters adult sites without forcing YouTube Restricted "
                                          "Mode. YouTube or other settings may still restrict "
                                          "videos. Proxy and VPN sites may remain accessible.")
                         : QStringLiteral("Also filters mixed-content and some proxy or VPN "
                                          "sites, and enables YouTube Restricted Mode."));
    betweenSessions_->setChecked(websites.keepFamilyBetweenSessions);
    betweenSessions_->setEnabled(!session);
    noDomains_->setVisible(websites.domains().empty());
    rebuildDomains(session);
    // Adding stays possible during a running session, as sessionCaption_ explains, but not while
    // one is starting.
    add_->setEnabled(!starting && !domain_->text().trimmed().isEmpty());
    sessionCaption_->setVisible(session);

    // Shown only when protection is on, no session runs and the service is not ready. The text
    // then says whether the service is merely not ready yet or not installed at all.
    readiness_->setVisible(websites.enabled && !session && !model_.webServiceReady());
    OrvixUI::setText(readiness_,
                     model_.webServiceInstalled()
                         ? QStringLiteral("Waiting for website protection to be ready.")
                         : QStringLiteral("Complete protection setup before starting a session."));
    // An error from the website operations takes precedence. The service's error shows only when
    // webError() holds none.
    error_->setMessage(model_.webError() ? model_.webError() : model_.webServiceError());
    rebuildBrowserErrors();
    automationButton_->setVisible(!model_.browserAutomationErrors().empty());
}

// The fingerprint starts with the mode word, so a switch between session and editing rebuilds the
// rows even for the same sites. For example, "editing","a.com" and "session","a.com" differ, which
// adds or drops the remove buttons.
void WebsiteProtectionView::rebuildDomains(bool session) {
    const std::vector<std::string> &domains = model_.configuration().websites.domains();
    QStringList wanted{session ? QStringLiteral("session") : QStringLiteral("editing")};
    for (const std::string &domain : domains) wanted << qText(domain);
    if (wanted == builtDomains_) return;
    builtDomains_ = wanted;
    clear(domainsLayout_);
    for (const std::string &domain : domains) {
        auto *row = new QWidget;
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(new OrvixSymbolView(QStringLiteral("globe"), 15, QSize(20, 18),
                                              [] { return OrvixUI::secondary(); }));
        layout->addWidget(new OrvixLineLabel(qText(domain)));
        layout->addStretch(1);
        if (!session) {
            auto *remove = new QToolButton;
            remove->setAutoRaise(true);
            remove->setIcon(
                OrvixUI::symbolIcon(QStringLiteral("minus.circle"), OrvixUI::secondary()));
            remove->setIconSize(QSize(16, 16));
            remove->setAccessibleName(QStringLiteral("Remove %1").arg(qText(domain)));
            remove->setToolTip(remove->accessibleName());
            // domain is captured by value. The loop variable refers into the configuration's
            // vector, which a later model change may replace.
            connect(remove, &QToolButton::clicked, this,
                    [this, domain] { model_.removeWebsite(domain); });
            layout->addWidget(remove);
        }
        domainsLayout_->addWidget(row);
    }
    // With no sites the container is hidden and refresh shows noDomains_ in its place.
    domains_->setVisible(!domains.empty());
}

void WebsiteProtectionView::rebuildBrowserErrors() {
    const auto &errors = model_.browserAutomationErrors();
    QStringList wanted;
    // Walking allCases gives the messages a fixed browser order, whatever the map's order.
    // Browsers with no entry contribute nothing.
    for (const SupportedBrowser browser : SupportedBrowsers::allCases) {
        const auto found = errors.find(browser);
        if (found != errors.end()) wanted << qText(found->second);
    }
    // An unchanged list leaves the existing error labels in place.
    if (wanted == builtBrowserErrors_) return;
    builtBrowserErrors_ = wanted;
    clear(browserErrorsLayout_);
    for (const QString &message : wanted) {
        auto *label = new OrvixErrorLabel;
        label->setMessage(message.toStdString());
        browserErrorsLayout_->addWidget(label);
    }
    browserErrors_->setVisible(!wanted.isEmpty());
}

}  // namespace orvix
