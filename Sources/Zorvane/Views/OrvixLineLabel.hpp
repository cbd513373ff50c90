#pragma once

#include <QWidget>

namespace orvix {

// Text on a single line that ends in "…" when it does not fit, so a long name never widens
// the window or wraps. Its accessible name is always the whole text.
class OrvixLineLabel : public QWidget {
    Q_OBJECT

public:
    explicit OrvixLineLabel(const QString &text = {}, QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString text_;
};

}  // namespace orvix
