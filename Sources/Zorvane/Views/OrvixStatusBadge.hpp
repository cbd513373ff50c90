#pragma once

#include <QWidget>

namespace orvix {

// A short status on a capsule, with a dot that is green when the state is the good, active
// one. It stays one line high: a long text is cut short, never wrapped. For accessibility it is
// one element named by its text.
class OrvixStatusBadge : public QWidget {
    Q_OBJECT

public:
    OrvixStatusBadge(const QString &text, bool highlighted, QWidget *parent = nullptr);

    void setStatus(const QString &text, bool highlighted);
    const QString &text() const { return text_; }
    bool highlighted() const { return highlighted_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString text_;
    bool highlighted_;
};

}  // namespace orvix
