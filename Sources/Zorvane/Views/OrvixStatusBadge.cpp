/*
 * Draws a capsule with a coloured dot and a one-line text, and sizes itself from that text in the
 * badge font. setStatus() repaints only when something changed, and asks for a new layout only
 * when the text changed. When the badge gets less width than its text needs, paintEvent elides the
 * text to fit.
 */
#include "OrvixStatusBadge.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "OrvixUI.hpp"

namespace orvix {

namespace {

constexpr int horizontalPadding = 10;
constexpr int verticalPadding = 6;
constexpr int dotSize = 6;
constexpr int spacing = 6;
// Measured and drawn widths of a text may differ by a pixel; the badge never cuts its own text.
constexpr int slack = 2;

// The size hints and the painting must all use this one font, or the measured width would not
// match the drawn text.
QFont badgeFont() {
    return OrvixUI::systemFont(11, QFont::Medium);
}

}  // namespace

OrvixStatusBadge::OrvixStatusBadge(const QString &text, bool highlighted, QWidget *parent)
    : QWidget(parent), text_(text), highlighted_(highlighted) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text_);
}

void OrvixStatusBadge::setStatus(const QString &text, bool highlighted) {
    if (text == text_ && highlighted == highlighted_) return;
    // Only a new text changes the size hint; a change of highlight only recolours the dot.
    const bool resized = text != text_;
    text_ = text;
    highlighted_ = highlighted;
    setAccessibleName(text_);
    if (resized) updateGeometry();
    update();
}

QSize OrvixStatusBadge::sizeHint() const {
    const QFontMetrics metrics(badgeFont());
    // Example: with a 50-pixel text the width is 20 + 6 + 6 + 50 + 2 = 84.
    return {horizontalPadding * 2 + dotSize + spacing + metrics.horizontalAdvance(text_) + slack,
            verticalPadding * 2 + metrics.height()};
}

QSize OrvixStatusBadge::minimumSizeHint() const {
    const QFontMetrics metrics(badgeFont());
    return {
        horizontalPadding * 2 + dotSize + spacing + metrics.horizontalAdvance(QStringLiteral("…")),
        verticalPadding * 2 + metrics.height()};
}

void OrvixStatusBadge::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(0, 0, 0, 0);
    QPainterPath shape;
    // A corner radius of half the height gives the capsule fully round ends.
    shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    QColor fill = OrvixUI::primary();
    fill.setAlphaF(0.05F);
    painter.fillPath(shape, fill);

    QColor dot = OrvixUI::green();
    if (!highlighted_) {
        dot = OrvixUI::secondary();
        // An unhighlighted dot takes the secondary colour at 65 % of its own opacity.
        dot.setAlphaF(dot.alphaF() * 0.65F);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(horizontalPadding, (height() - dotSize) / 2.0, dotSize, dotSize));

    painter.setFont(badgeFont());
    painter.setPen(OrvixUI::primary());
    const int textLeft = horizontalPadding + dotSize + spacing;
    // The text starts after the padding, dot and spacing, 22 pixels in, and stops one padding
    // short of the right edge.
    const QRect textArea(textLeft, 0, width() - textLeft - horizontalPadding, height());
    // The elision uses the width actually given rather than the size hint, so a squeezed badge
    // ends in "…" instead of clipped glyphs.
    const QString shown = painter.fontMetrics().elidedText(text_, Qt::ElideRight, textArea.width());
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

}  // namespace orvix
