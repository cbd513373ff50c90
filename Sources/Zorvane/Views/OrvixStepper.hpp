#pragma once

#include <QWidget>

#include <cstdint>

namespace orvix {

// A pair of small arrows that step a whole number up or down by one within a range. It shows
// no number itself: the text beside it does. The arrow that would leave the range is disabled.
// Up and Down step it from the keyboard.
class OrvixStepper : public QWidget {
    Q_OBJECT

public:
    OrvixStepper(std::int64_t minimum, std::int64_t maximum, QWidget *parent = nullptr);

    void setValue(std::int64_t value);
    std::int64_t value() const { return value_; }
    std::int64_t minimum() const { return minimum_; }
    std::int64_t maximum() const { return maximum_; }
    bool canStepUp() const { return isEnabled() && value_ < maximum_; }
    bool canStepDown() const { return isEnabled() && value_ > minimum_; }

    // Steps as a click on an arrow does.
    void stepUp();
    void stepDown();

    QSize sizeHint() const override { return {15, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The user stepped to `value`.
    void stepped(std::int64_t value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void step(std::int64_t delta);

    std::int64_t minimum_;
    std::int64_t maximum_;
    std::int64_t value_;
};

}  // namespace orvix
