/*
 * Builds a section heading from an accent symbol on a 34-pixel tile, top-aligned beside a column
 * of a demibold title and a caption subtitle. After construction only the subtitle can change.
 */
#include "OrvixSectionTitle.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "OrvixSymbolView.hpp"
#include "OrvixUI.hpp"

namespace orvix {

OrvixSectionTitle::OrvixSectionTitle(const QString &title, const QString &subtitle,
                                     const QString &symbol, QWidget *parent)
    : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(11);

    auto *icon = new OrvixSymbolView(symbol, 16, QSize(34, 34), [] { return OrvixUI::accent(); });
    // The tile colour is the accent at one tenth opacity, computed by the lambda rather than
    // stored as a fixed colour.
    icon->setBackground(
        [] {
            QColor tile = OrvixUI::accent();
            tile.setAlphaF(0.1F);
            return tile;
        },
        9);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(3);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(OrvixUI::systemFont(15, QFont::DemiBold));
    subtitle_ = OrvixUI::label(subtitle, OrvixUI::TextStyle::caption, true);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    row->addLayout(column, 1);
    // Top alignment keeps the title level with the tile's top when a wrapped subtitle makes the
    // column taller.
    row->setAlignment(column, Qt::AlignTop);
}

void OrvixSectionTitle::setSubtitle(const QString &subtitle) {
    // The subtitle goes through OrvixUI::setText like the other labels, while the title has no
    // setter.
    OrvixUI::setText(subtitle_, subtitle);
}

QString OrvixSectionTitle::title() const {
    return title_->text();
}

QString OrvixSectionTitle::subtitle() const {
    return subtitle_->text();
}

}  // namespace orvix
