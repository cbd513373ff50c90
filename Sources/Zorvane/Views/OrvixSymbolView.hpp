#pragma once

#include <QWidget>

#include <functional>

namespace orvix {

// A system symbol centred in a frame of its own, optionally on a rounded rectangle. Its
// colours are asked for at every paint, so the symbol follows a change of appearance. It is
// decoration: it carries no accessible name.
class OrvixSymbolView : public QWidget {
    Q_OBJECT

public:
    using Colour = std::function<QColor()>;

    OrvixSymbolView(const QString &symbol, double symbolSize, QSize frame, Colour colour,
                    QWidget *parent = nullptr);

    // Fills the frame with a rounded rectangle of `radius` behind the symbol.
    void setBackground(Colour background, double radius);
    void setSymbol(const QString &symbol);
    const QString &symbol() const { return symbol_; }

    QSize sizeHint() const override { return frame_; }
    QSize minimumSizeHint() const override { return frame_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString symbol_;
    double symbolSize_;
    QSize frame_;
    Colour colour_;
    Colour background_;
    double radius_ = 0;
};

}  // namespace orvix
