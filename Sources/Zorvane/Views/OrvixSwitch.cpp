/*
 * Paints a checkable button as a label followed by a rounded track with a sliding knob. Clicking,
 * the checked state and the toggled signals come from QAbstractButton. This class only measures
 * and paints, so the size hint and the painting must agree on the same track and gap constants.
 */
#include "OrvixSwitch.hpp"

#include <QPainter>
#include <QPainterPath>

#include "OrvixUI.hpp"

namespace orvix {

namespace {
constexpr int trackWidth = 30;
constexpr int trackHeight = 17;
constexpr int gap = 10;
}  // namespace

// Checkable, so each click flips isChecked() and the knob follows at the next paint.
OrvixSwitch::OrvixSwitch(const QString &text, QWidget *parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize OrvixSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    // Width is the label, a 10-pixel gap, the 30-pixel track and a 2-pixel margin. The height fits
    // whichever is taller, the text or the track, plus 4.
    return {metrics.horizontalAdvance(text()) + gap + trackWidth + 2,
            std::max(metrics.height(), trackHeight) + 4};
}

void OrvixSwitch::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    painter.setPen(palette().color(group, QPalette::WindowText));
    // The label gets whatever width is left of the gap and track, so a widget narrower than its
    // hint shortens the label area.
    const int textWidth = width() - gap - trackWidth - 2;
    painter.drawText(QRect(0, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, text());

    // The track sits 1 pixel from the right edge and is centred vertically.
    const QRectF track(width() - trackWidth - 1, (height() - trackHeight) / 2.0, trackWidth,
                       trackHeight);
    QPainterPath shape;
    shape.addRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    QColor fill;
    if (isChecked()) {
        fill = OrvixUI::accent();
    } else {
        fill = OrvixUI::primary();
        fill.setAlphaF(0.16F);
    }
    // A disabled switch keeps its on or off colour at 45 % of that colour's opacity.
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.45F);
    painter.fillPath(shape, fill);
    if (hasFocus()) {
        painter.setPen(QPen(OrvixUI::accent().lighter(130), 2));
        painter.drawPath(shape);
    }
    // The knob is 13 pixels across, inset 2 pixels inside the 17-pixel track. It sits at the right
    // end when checked and at the left end when not.
    const double knob = trackHeight - 4;
    const double left = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xF0, 0xF0, 0xF0));
    painter.drawEllipse(QRectF(left, track.top() + 2, knob, knob));
}

}  // namespace orvix
