/*
 * Checks the shared drawing helpers and two widgets. Every named symbol must render visible
 * pixels, and an unknown name must give a null image. A badge with very long text must keep the
 * height of a short one and stay within its parent. A card must fill its parent's width.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "OrvixCard.hpp"
#include "OrvixStatusBadge.hpp"
#include "OrvixUI.hpp"

namespace orvix {
namespace {

TEST(OrvixUITest, EverySymbolIsDrawn) {
    for (const char *name :
         {"shield.lefthalf.filled", "shield", "timer", "clock", "app", "app.fill", "app.badge",
          "globe", "gearshape", "square.stack.3d.up", "square.grid.2x2.fill", "plus",
          "minus.circle", "exclamationmark.triangle"}) {
        SCOPED_TRACE(name);
        const QImage image = OrvixUI::symbol(name, 24, Qt::red).toImage();
        ASSERT_FALSE(image.isNull());
        int covered = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) covered += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(covered, 20);
    }
    EXPECT_TRUE(OrvixUI::symbol("no.such.symbol", 24, Qt::red).isNull());
}

TEST(OrvixUITest, ALongBadgeStaysOneLineHigh) {
    QWidget parent;
    auto *row = new QHBoxLayout(&parent);
    auto *shortBadge = new OrvixStatusBadge("Active", true);
    auto *longBadge = new OrvixStatusBadge(QString(400, QLatin1Char('w')), false);
    row->addWidget(shortBadge);
    row->addWidget(longBadge);
    parent.resize(300, 200);
    parent.show();
    // Lets the layout run so the sizes are final before they are compared.
    QApplication::processEvents();
    EXPECT_EQ(longBadge->height(), shortBadge->height());
    EXPECT_LE(longBadge->width(), 300);
    // The accessible name keeps all 400 characters.
    EXPECT_EQ(longBadge->accessibleName(), QString(400, QLatin1Char('w')));
}

TEST(OrvixUITest, ANarrowCardSpansItsParent) {
    QWidget parent;
    auto *column = new QVBoxLayout(&parent);
    column->setContentsMargins(0, 0, 0, 0);
    auto *card = new OrvixCard;
    card->contentLayout()->addWidget(new QLabel("x"));
    column->addWidget(card);
    parent.resize(500, 200);
    parent.show();
    QApplication::processEvents();
    EXPECT_EQ(card->width(), 500);
}

}  // namespace
}  // namespace orvix
