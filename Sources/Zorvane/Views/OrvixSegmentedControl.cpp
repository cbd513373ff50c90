/*
 * Draws a row of equal-width segments, one per option, and tracks which one is current. A mouse
 * press or the Left and Right keys go through choose(), which moves the selection and emits
 * chosen(); setCurrentIndex() only moves it and repaints, so code can set the selection without it
 * looking like a user's choice. Every segment is as wide as the widest label plus padding, and the
 * size hint, the hit test and the painting all share that width.
 */
#include "OrvixSegmentedControl.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "OrvixUI.hpp"

namespace orvix {

namespace {
// Space on each side of the widest label; every segment gets it, not only the widest one.
constexpr int segmentPadding = 14;
constexpr double cornerRadius = 6;
}  // namespace

OrvixSegmentedControl::OrvixSegmentedControl(const QStringList &options, QWidget *parent)
    : QWidget(parent), options_(options) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void OrvixSegmentedControl::setCurrentIndex(int index) {
    // Silently ignores out-of-range indices, and skips the repaint when nothing changes; it never
    // emits chosen().
    if (index == current_ || index < 0 || index >= options_.size()) return;
    current_ = index;
    update();
}

void OrvixSegmentedControl::choose(int index) {
    // A disabled control ignores every choice, including choices made from code.
    if (!isEnabled() || index < 0 || index >= options_.size()) return;
    setCurrentIndex(index);
    // Emitted even when the index was already current, so picking the selected option again still
    // reports the user's choice.
    emit chosen(index);
}

// Example: with a widest label of 60 pixels the segment is 60 + 2 × 14 = 88 pixels, and every
// segment uses that width.
int OrvixSegmentedControl::segmentWidth() const {
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString &option : options_)
        widest = std::max(widest, metrics.horizontalAdvance(option));
    return widest + 2 * segmentPadding;
}

QSize OrvixSegmentedControl::sizeHint() const {
    // Three 88-pixel segments give a hint width of 265; the extra pixel makes room for the
    // half-pixel inset of the frame's outline.
    return {segmentWidth() * static_cast<int>(options_.size()) + 1,
            QFontMetrics(font()).height() + 10};
}

void OrvixSegmentedControl::mousePressEvent(QMouseEvent *event) {
    // The empty check also keeps clamp() from getting an upper bound of -1.
    if (event->button() != Qt::LeftButton || options_.isEmpty()) return;
    // Integer division finds the segment under the press. With 88-pixel segments, x = 200 gives 2,
    // and a press past the last segment is clamped to the last index.
    choose(std::clamp(static_cast<int>(event->position().x()) / segmentWidth(), 0,
                      static_cast<int>(options_.size()) - 1));
}

void OrvixSegmentedControl::keyPressEvent(QKeyEvent *event) {
    // At either end, choose() rejects the out-of-range index. The key is still consumed and does
    // not reach the parent.
    if (event->key() == Qt::Key_Left) return choose(current_ - 1);
    if (event->key() == Qt::Key_Right) return choose(current_ + 1);
    QWidget::keyPressEvent(event);
}

void OrvixSegmentedControl::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel outline on pixel centres so it draws sharp.
    const QRectF frame =
        QRectF(0, 0, segmentWidth() * options_.size(), height()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, cornerRadius, cornerRadius);
    painter.fillPath(shape, palette().color(QPalette::Button));
    QColor line = OrvixUI::primary();
    line.setAlphaF(0.18F);

    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    for (int index = 0; index < options_.size(); ++index) {
        const QRectF segment(frame.left() + index * segmentWidth(), frame.top(), segmentWidth(),
                             frame.height());
        QColor text = palette().color(group, QPalette::ButtonText);
        if (index == current_) {
            QPainterPath chosen;
            // The selected fill sits 1.5 pixels inside its segment, with a radius one less, so it
            // nests inside the outer rounded frame.
            chosen.addRoundedRect(segment.adjusted(1.5, 1.5, -1.5, -1.5), cornerRadius - 1,
                                  cornerRadius - 1);
            QColor fill = OrvixUI::accent();
            if (!isEnabled()) fill.setAlphaF(0.4F);
            painter.fillPath(chosen, fill);
            text = Qt::white;
        } else if (index > 0 && index - 1 != current_) {
            painter.setPen(QPen(line, 1));
            painter.drawLine(QPointF(segment.left(), segment.top() + 4),
                             QPointF(segment.left(), segment.bottom() - 4));
        }
        painter.setPen(text);
        painter.drawText(segment, Qt::AlignCenter, options_[index]);
    }
    // The outline drawn last, over the fills, turns to the accent colour while the control has
    // keyboard focus.
    painter.setPen(QPen(hasFocus() ? OrvixUI::accent() : line, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
}

}  // namespace orvix
