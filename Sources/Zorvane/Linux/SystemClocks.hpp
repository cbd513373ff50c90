#pragma once

#include "Clocks.hpp"

namespace orvix {

// The real clocks: the wall clock, CLOCK_MONOTONIC as the system uptime, and Qt's timers.
class SystemClocks final : public Clocks {
public:
    Instant now() const override;
    double uptime() const override;
    void every(double interval, QObject *owner, std::function<void()> action) override;
    void after(double delay, QObject *owner, std::function<void()> action) override;
};

}  // namespace orvix
