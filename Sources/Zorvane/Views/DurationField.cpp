/*
 * Builds one part of the session length as a caption over a line edit and a stepper that are kept
 * in step both ways. Typing reads the text back into the stepper through ContentView::wholeNumber,
 * and stepping writes the number into the text. Both paths emit edited(), so the owner can
 * recompute the duration.
 */
#include "DurationField.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ContentView.hpp"
#include "OrvixStepper.hpp"
#include "OrvixUI.hpp"

namespace orvix {

DurationField::DurationField(const QString &title, const QString &initialText, std::int64_t maximum,
                             QWidget *parent)
    : QWidget(parent), edit_(new QLineEdit(initialText)), stepper_(new OrvixStepper(0, maximum)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(OrvixUI::label(title, OrvixUI::TextStyle::caption, true));

    auto *row = new QHBoxLayout;
    row->setSpacing(4);
    edit_->setPlaceholderText(title);
    edit_->setAccessibleName(title);
    edit_->setFixedWidth(58);
    stepper_->setAccessibleName(title);
    row->addWidget(edit_);
    row->addWidget(stepper_);
    column->addLayout(row);

    // The stepper is refreshed before edited() is emitted, so listeners already see the stepper
    // matching the typed text.
    connect(edit_, &QLineEdit::textEdited, this, [this] {
        refresh();
        emit edited();
    });
    // No refresh() is needed here, because the stepper already shows value and QLineEdit::setText
    // does not fire textEdited, so the two connections cannot loop.
    connect(stepper_, &OrvixStepper::stepped, this, [this](std::int64_t value) {
        edit_->setText(QString::number(value));
        emit edited();
    });
    // The first sync makes an initial text such as "5" show 5 in the stepper from the start.
    refresh();
}

QString DurationField::text() const {
    return edit_->text();
}

// Unlike QLineEdit::setText, a text set from code also emits edited(), so the owner reacts just as
// it does to typing.
void DurationField::setText(const QString &text) {
    edit_->setText(text);
    refresh();
    emit edited();
}

void DurationField::refresh() {
    // Text with no whole number, such as "" or "1.5", puts the stepper at its minimum; any parsed
    // number is handed to the stepper as it is.
    stepper_->setValue(ContentView::wholeNumber(edit_->text()).value_or(stepper_->minimum()));
}

}  // namespace orvix
