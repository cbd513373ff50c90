#pragma once

#include <QStringList>

#include <string>

#include "OrvixCard.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvix {

class OrvixLineLabel;
class OrvixModel;
class OrvixStepper;
struct AppGroup;

// One group of the apps tab. Outside a session it edits the group: name, daily limit, access
// wait and apps. During a session it becomes the group's status: the time left today, the
// button that asks for or pauses access, and the apps staged for the group.
class AppGroupView : public OrvixCard {
    Q_OBJECT

public:
    AppGroupView(OrvixModel &model, std::string groupID, QWidget *parent = nullptr);
    ~AppGroupView() override;

    const std::string &groupID() const { return groupID_; }
    // Reads the group and the session from the controller; does nothing once the group is gone
    // (the list then removes this view).
    void refresh();

    QLineEdit *nameField() const { return nameField_; }
    OrvixStepper *minutesStepper() const { return minutesStepper_; }
    OrvixStepper *delayStepper() const { return delayStepper_; }
    QPushButton *accessButton() const { return accessButton_; }

private:
    const AppGroup *group() const;
    void rebuildApps(const AppGroup &group, bool session);

    OrvixModel &model_;
    std::string groupID_;

    QLineEdit *nameField_;
    OrvixLineLabel *nameLabel_;
    QPushButton *removeButton_;
    QWidget *limits_;
    QLabel *minutesLabel_;
    OrvixStepper *minutesStepper_;
    QWidget *delayRow_;
    QLabel *delayLabel_;
    OrvixStepper *delayStepper_;
    QLabel *blockedCaption_;
    QWidget *budgetRow_;
    QLabel *remaining_;
    QPushButton *accessButton_;
    QLabel *limitsCaption_;
    QWidget *apps_;
    QVBoxLayout *appsLayout_;
    // What the app rows were last built from, to build them again only when it changes.
    QStringList builtApps_;
    QLabel *noApps_;
    QLabel *closingNote_;
};

}  // namespace orvix
