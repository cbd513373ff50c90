#pragma once

#include <QStringList>

#include "OrvixCard.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvix {

class OrvixErrorLabel;
class OrvixModel;
class OrvixSegmentedControl;
class OrvixStatusBadge;
class OrvixSwitch;

// The websites tab: website protection on or off, the content filter, the filter between
// sessions and the list of blocked sites, with the state of the website service and every
// problem the website operations, the service or the browser tab guard report. Its only state
// of its own is the site being typed.
class WebsiteProtectionView : public OrvixCard {
    Q_OBJECT

public:
    explicit WebsiteProtectionView(OrvixModel &model, QWidget *parent = nullptr);

    void refresh();

    QLineEdit *domainField() const { return domain_; }
    QPushButton *addButton() const { return add_; }
    OrvixSwitch *protectionSwitch() const { return protection_; }
    OrvixSegmentedControl *filterChoice() const { return filter_; }
    OrvixSwitch *betweenSessionsSwitch() const { return betweenSessions_; }

private:
    // Adds the typed site; the entry is emptied only when the controller took it.
    void addDomain();
    void rebuildDomains(bool session);
    void rebuildBrowserErrors();

    OrvixModel &model_;
    OrvixStatusBadge *badge_;
    OrvixSwitch *protection_;
    QWidget *enabledPart_;
    OrvixSegmentedControl *filter_;
    QLabel *filterCaption_;
    OrvixSwitch *betweenSessions_;
    QLabel *noDomains_;
    QWidget *domains_;
    QVBoxLayout *domainsLayout_;
    QStringList builtDomains_;
    QLineEdit *domain_;
    QPushButton *add_;
    QLabel *sessionCaption_;
    QLabel *readiness_;
    OrvixErrorLabel *error_;
    QWidget *browserErrors_;
    QVBoxLayout *browserErrorsLayout_;
    QStringList builtBrowserErrors_;
    QPushButton *automationButton_;
};

}  // namespace orvix
