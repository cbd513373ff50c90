/*
 * Lays out a warning triangle beside a wrapping, selectable label in the body font and orange
 * tint. The widget starts hidden, and only setMessage shows it, with the given text, or hides it
 * again.
 */
#include "OrvixErrorLabel.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "OrvixSymbolView.hpp"
#include "OrvixUI.hpp"

namespace orvix {

OrvixErrorLabel::OrvixErrorLabel(QWidget *parent) : QWidget(parent), text_(new QLabel) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // The symbol's box is one body line tall and top-aligned, so the triangle stays beside the
    // first line of a wrapped message.
    const int lineHeight = QFontMetrics(OrvixUI::font(OrvixUI::TextStyle::body)).height();
    row->addWidget(new OrvixSymbolView(QStringLiteral("exclamationmark.triangle"), 14,
                                       QSize(16, lineHeight), [] { return OrvixUI::orange(); }),
                   0, Qt::AlignTop);
    // Plain text format makes a message containing markup characters appear literally.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFont(OrvixUI::font(OrvixUI::TextStyle::body));
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    OrvixUI::tint(text_, OrvixUI::Tint::orange);
    row->addWidget(text_, 1);
    hide();
}

void OrvixErrorLabel::setMessage(const std::optional<std::string> &message) {
    const QString text = message ? QString::fromStdString(*message) : QString();
    OrvixUI::setText(text_, text);
    setAccessibleName(text);
    // An empty string still shows the label; only a missing message hides it.
    setVisible(message.has_value());
}

QString OrvixErrorLabel::text() const {
    return text_->text();
}

}  // namespace orvix
