#pragma once

#include <QWidget>

class QVBoxLayout;

namespace orvix {

// A container that sets its content apart: padded by 18, as wide as its parent allows, on a
// rounded rectangle of the surface colour with a thin outline.
class OrvixCard : public QWidget {
    Q_OBJECT

public:
    explicit OrvixCard(QWidget *parent = nullptr);
    // The card's column; content goes in here, aligned to the leading edge.
    QVBoxLayout *contentLayout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *layout_;
};

}  // namespace orvix
