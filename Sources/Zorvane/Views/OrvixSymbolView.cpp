/*
 * Paints one symbol from OrvixUI centred in a fixed-size frame, with an optional rounded
 * background behind it. Colours are functions called at every paint rather than stored colours, so
 * each repaint uses the current ones.
 */
#include "OrvixSymbolView.hpp"

#include <QPainter>
#include <QPainterPath>

#include "OrvixUI.hpp"

namespace orvix {

OrvixSymbolView::OrvixSymbolView(const QString &symbol, double symbolSize, QSize frame,
                                 Colour colour, QWidget *parent)
    : QWidget(parent),
      symbol_(symbol),
      symbolSize_(symbolSize),
      frame_(frame),
      colour_(std::move(colour)) {
    // The frame is fixed, and both size hints return it too.
    setFixedSize(frame_);
    setFocusPolicy(Qt::NoFocus);
}

void OrvixSymbolView::setBackground(Colour background, double radius) {
    background_ = std::move(background);
    radius_ = radius;
    update();
}

void OrvixSymbolView::setSymbol(const QString &symbol) {
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    update();
}

void OrvixSymbolView::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty std::function means no background was set, and the rectangle is skipped.
    if (background_) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.fillPath(shape, background_());
    }
    // The pixmap is rendered at the widget's device pixel ratio so the symbol stays sharp on
    // high-density screens.
    const QPixmap image = OrvixUI::symbol(symbol_, symbolSize_, colour_(), devicePixelRatioF());
    // Example: a 16-pixel symbol in a 28-pixel frame is drawn with its corner at (6, 6).
    const QPointF corner((width() - symbolSize_) / 2, (height() - symbolSize_) / 2);
    painter.drawPixmap(corner, image);
}

}  // namespace orvix
