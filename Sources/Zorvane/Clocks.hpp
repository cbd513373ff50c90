#pragma once

#include <functional>

#include "Clock.hpp"

class QObject;

namespace orvix {

// The controller's time: the wall clock, the system uptime and its timers, behind one seam
// so tests can move time instead of waiting for it. Timers run on the calling thread's event
// loop and stop for good when their owner is destroyed.
class Clocks : public Clock {
public:
    // Seconds since boot, the clock every freshness check of the shared files uses.
    virtual double uptime() const = 0;
    // Calls `action` every `interval` seconds, also while menus are open or windows move.
    virtual void every(double interval, QObject *owner, std::function<void()> action) = 0;
    // Calls `action` once, `delay` seconds from now.
    virtual void after(double delay, QObject *owner, std::function<void()> action) = 0;
};

}  // namespace orvix
