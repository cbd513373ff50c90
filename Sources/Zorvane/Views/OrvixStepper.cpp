/*
 * Holds a whole number within a fixed range and draws two arrows that step it. The upper half of
 * the widget steps up and the lower half steps down, and the Up and Down keys do the same. All
 * user stepping goes through step(), which clamps, repaints and emits stepped(). setValue() clamps
 * and repaints without emitting. The value starts at the minimum.
 */
#include "OrvixStepper.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "OrvixUI.hpp"

namespace orvix {

OrvixStepper::OrvixStepper(std::int64_t minimum, std::int64_t maximum, QWidget *parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), value_(minimum) {
    // The size is fixed at the 15 × 22 hint.
    setFixedSize(sizeHint());
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
}

void OrvixStepper::setValue(std::int64_t value) {
    // Out-of-range values are clamped, not rejected, and this path emits no signal.
    const std::int64_t clamped = std::clamp(value, minimum_, maximum_);
    if (clamped == value_) return;
    value_ = clamped;
    update();
}

void OrvixStepper::stepUp() {
    step(1);
}

void OrvixStepper::stepDown() {
    step(-1);
}

void OrvixStepper::step(std::int64_t delta) {
    // A disabled stepper ignores stepUp() and stepDown() even when they are called from code.
    if (!isEnabled()) return;
    const std::int64_t next = std::clamp(value_ + delta, minimum_, maximum_);
    // At a limit, a step leaves the value unchanged and emits nothing.
    if (next == value_) return;
    value_ = next;
    update();
    emit stepped(value_);
}

void OrvixStepper::mousePressEvent(QMouseEvent *event) {
    // Only the left button steps; any other button is passed to the base class.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The split is at half the height, which is 11 pixels for the fixed 22-pixel height.
    if (event->position().y() < height() / 2.0)
        stepUp();
    else
        stepDown();
}

void OrvixStepper::keyPressEvent(QKeyEvent *event) {
    // These return without passing the key on, so an arrow key that hits a limit is still
    // consumed.
    if (event->key() == Qt::Key_Up) return stepUp();
    if (event->key() == Qt::Key_Down) return stepDown();
    QWidget::keyPressEvent(event);
}

void OrvixStepper::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 4, 4);
    painter.fillPath(shape, palette().color(QPalette::Button));
    QColor line = OrvixUI::primary();
    line.setAlphaF(hasFocus() ? 0.6F : 0.18F);
    painter.setPen(QPen(hasFocus() ? OrvixUI::accent() : line, 1));
    painter.drawPath(shape);
    QColor divider = OrvixUI::primary();
    divider.setAlphaF(0.12F);
    painter.setPen(QPen(divider, 1));
    // A faint line across the middle separates the two click halves.
    painter.drawLine(QPointF(frame.left() + 2, frame.center().y()),
                     QPointF(frame.right() - 2, frame.center().y()));

    const auto arrowColour = [this](bool enabled) {
        return palette().color(enabled ? QPalette::Active : QPalette::Disabled,
                               QPalette::ButtonText);
    };
    const double middle = width() / 2.0;
    // The arrows are centred on the quarter lines. At 22 pixels high these are y = 5.5 and y =
    // 16.5, each arrow spanning 2 pixels above and below.
    const double quarter = height() / 4.0;
    painter.setPen(Qt::NoPen);
    // An arrow that cannot step, because of a limit or because the stepper is disabled, takes the
    // disabled text colour.
    painter.setBrush(arrowColour(canStepUp()));
    painter.drawPolygon(
        QPolygonF({QPointF(middle - 3.5, quarter + 2), QPointF(middle + 3.5, quarter + 2),
                   QPointF(middle, quarter - 2)}));
    painter.setBrush(arrowColour(canStepDown()));
    const double lower = height() - quarter;
    painter.drawPolygon(QPolygonF({QPointF(middle - 3.5, lower - 2),
                                   QPointF(middle + 3.5, lower - 2), QPointF(middle, lower + 2)}));
}

}  // namespace orvix
