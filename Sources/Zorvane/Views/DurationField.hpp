#pragma once

#include <QWidget>

#include <cstdint>

class QLineEdit;

namespace orvix {

class OrvixStepper;

// One part of the session length ("Days", "Hours" or "Minutes"): its title, a text field that
// keeps exactly what was typed, and a stepper that writes a stepped number back into the text.
class DurationField : public QWidget {
    Q_OBJECT

public:
    DurationField(const QString &title, const QString &initialText, std::int64_t maximum,
                  QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    QLineEdit *lineEdit() const { return edit_; }
    OrvixStepper *stepper() const { return stepper_; }

    // Shows in the stepper the typed number, the lower bound when the text is no number, and
    // the nearest bound when the number lies outside the range.
    void refresh();

signals:
    // The text changed, typed or stepped.
    void edited();

private:
    QLineEdit *edit_;
    OrvixStepper *stepper_;
};

}  // namespace orvix
