#include "OrvixLineLabel.hpp"

#include <QPainter>

#include <algorithm>

namespace orvix {

namespace {
// Beyond this a name is cut short even when there is room, so the layout stays calm.
constexpr int widestHint = 420;
}  // namespace

OrvixLineLabel::OrvixLineLabel(const QString &text, QWidget *parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setText(text);
}

void OrvixLineLabel::setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text_);
    setToolTip(text_.size() > 40 ? text_ : QString());
    updateGeometry();
    update();
}

QSize OrvixLineLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {std::min(metrics.horizontalAdvance(text_) + 2, widestHint), metrics.height()};
}

QSize OrvixLineLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("…")) * 2, metrics.height()};
}

void OrvixLineLabel::paintEvent(QPaintEvent * /*event*/) {
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    // Line breaks and other control characters of a pasted name are drawn as spaces.
    QString line = text_;
    for (QChar &character : line)
        if (character.category() == QChar::Other_Control) character = QLatin1Char(' ');
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(line, Qt::ElideRight, width()));
}

}  // namespace orvix
