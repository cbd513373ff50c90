#pragma once

#include <QAbstractButton>

namespace orvix {

// An on/off switch with its label before it, drawn in the accent colour when on.
class OrvixSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit OrvixSwitch(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

}  // namespace orvix
