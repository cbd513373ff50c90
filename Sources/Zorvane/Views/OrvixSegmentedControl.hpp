#pragma once

#include <QStringList>
#include <QWidget>

namespace orvix {

// A choice of one among a few options shown side by side; the chosen one is filled with the
// accent colour. Left and Right choose from the keyboard.
class OrvixSegmentedControl : public QWidget {
    Q_OBJECT

public:
    explicit OrvixSegmentedControl(const QStringList &options, QWidget *parent = nullptr);

    void setCurrentIndex(int index);
    int currentIndex() const { return current_; }
    const QStringList &options() const { return options_; }
    // Chooses as a click on the option does.
    void choose(int index);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The user chose the option at `index`.
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    int segmentWidth() const;

    QStringList options_;
    int current_ = 0;
};

}  // namespace orvix
