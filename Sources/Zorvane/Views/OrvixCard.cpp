/*
 * Draws a padded, expanding content column on a rounded, outlined surface, painted in its own
 * paintEvent with OrvixUI's current colours.
 */
#include "OrvixCard.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "OrvixUI.hpp"

namespace orvix {

namespace {
constexpr int padding = 18;
constexpr double cornerRadius = 14;
}  // namespace

OrvixCard::OrvixCard(QWidget *parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(padding, padding, padding, padding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void OrvixCard::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset puts the 1-pixel outline on whole pixels so it is not clipped at the
    // widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(shape, OrvixUI::surface());
    painter.setPen(QPen(OrvixUI::outline(), 1));
    painter.drawPath(shape);
}

}  // namespace orvix
