#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace orvix {

class OrvixErrorLabel;
class OrvixModel;

// The settings tab: setting up and removing the protection services, starting in the menu
// bar, and the help notes that explain the rules and limits of Zorvane.
class SettingsView : public QWidget {
    Q_OBJECT

public:
    explicit SettingsView(OrvixModel &model, QWidget *parent = nullptr);

    void refresh();
    // Opens or closes "Help & limitations".
    void setHelpOpen(bool open);
    bool helpOpen() const;

    QPushButton *setupButton() const { return setupButton_; }
    QPushButton *doneButton() const { return doneButton_; }
    QPushButton *removeButton() const { return removeButton_; }
    QCheckBox *startInMenuBarToggle() const { return startInMenuBar_; }
    QPushButton *approveButton() const { return approveButton_; }
    // The removal confirmation while it is shown.
    QMessageBox *removalConfirmation() const { return removal_; }

private:
    QWidget *buildProtection();
    QWidget *buildStartup();
    QWidget *buildHelp();
    void confirmRemoval();

    OrvixModel &model_;
    OrvixErrorLabel *setupError_ = nullptr;
    QLabel *bootStatus_ = nullptr;
    QPushButton *doneButton_ = nullptr;
    QPushButton *setupButton_ = nullptr;
    QLabel *installerHint_ = nullptr;
    OrvixErrorLabel *bootError_ = nullptr;
    QPushButton *removeButton_ = nullptr;
    OrvixErrorLabel *restartError_ = nullptr;
    QCheckBox *startInMenuBar_ = nullptr;
    QWidget *restartRow_ = nullptr;
    QLabel *restartStatus_ = nullptr;
    QPushButton *approveButton_ = nullptr;
    QToolButton *helpToggle_ = nullptr;
    QWidget *helpNotes_ = nullptr;
    QLabel *dailyTimeNote_ = nullptr;
    QLabel *fileLocksNote_ = nullptr;
    QMessageBox *removal_ = nullptr;
};

}  // namespace orvix
