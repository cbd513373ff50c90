#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvix {

class OrvixModel;

// The sheet that asks why access is wanted before an access wait starts. The controller opens
// and closes it (showingAccessPrompt); the reason is only checked for length and never kept.
class ReasonPrompt : public QDialog {
    Q_OBJECT

public:
    ReasonPrompt(OrvixModel &model, QWidget *parent);

    // Counts as the controller does: at least ten user-perceived characters once blanks and
    // line breaks are trimmed from both ends.
    static bool acceptsReason(const QString &reason);

    // Heading, explanation and the enabling of "Start wait", from the controller's request.
    void refresh();
    // Closes the sheet because the controller no longer asks.
    void dismiss();

    QLineEdit *reasonField() const { return reason_; }
    QPushButton *startButton() const { return start_; }

public slots:
    void reject() override;

protected:
    void hideEvent(QHideEvent *event) override;

private:
    OrvixModel &model_;
    QLabel *heading_;
    QLabel *explanation_;
    QLineEdit *reason_;
    QPushButton *start_;
};

}  // namespace orvix
