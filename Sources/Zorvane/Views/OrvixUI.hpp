#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;
class QWidget;

namespace orvix {

// The look every view of the application shares: its colours, its text styles and the system
// symbols, drawn from small SVG icons of our own. Sizes are device-independent pixels, which
// stand for the points of the original design.
namespace OrvixUI {

// The tint of every control: red 0.28, green 0.41, blue 0.79 in sRGB.
const QColor &accent();
// The background of cards: the control background of the current appearance.
QColor surface();
// The hairline around cards: the primary text colour at 8 % opacity.
QColor outline();
// The primary and secondary text styles of the current appearance.
QColor primary();
QColor secondary();
// Error labels and the duration warning.
QColor orange();
// The dot of a highlighted status badge.
QColor green();

// The text styles of the design, in the sizes its toolkit gives them.
enum class TextStyle { caption, subheadline, callout, body, headline, title2 };
QFont font(TextStyle style);
// The system font in a given size and weight, for the places that name both.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);

// A system symbol ("timer", "globe", …) in one colour, `size` pixels square, for the given
// device pixel ratio. An unknown name gives an empty pixmap.
QPixmap symbol(const QString &name, double size, const QColor &color, qreal devicePixelRatio = 1);
QIcon symbolIcon(const QString &name, const QColor &color);

// The colour a widget's text keeps across changes of the appearance.
enum class Tint { secondary, orange };
void tint(QWidget *widget, Tint tint);
// Gives every tinted widget the colour of the current appearance again.
void retintAll();

// Styles a label: its font and, for secondary text, the secondary colour.
void style(QLabel *label, TextStyle style, bool secondary = false);
// A label in a given style that wraps when it does not fit.
QLabel *label(const QString &text, TextStyle style, bool secondary = false,
              QWidget *parent = nullptr);

// A thin horizontal line in the outline colour.
QWidget *divider(QWidget *parent = nullptr);

// Sets a label's or button's text only when it differs, so a refresh twice a second does not
// lay the window out again.
template <typename Widget>
void setText(Widget *widget, const QString &text) {
    if (widget->text() != text) widget->setText(text);
}

}  // namespace OrvixUI

}  // namespace orvix
