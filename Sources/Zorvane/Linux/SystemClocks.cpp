#include "SystemClocks.hpp"

#include <QTimer>

#include <cmath>

#include "BootFiles.hpp"

namespace orvix {

namespace {

int milliseconds(double seconds) {
    return static_cast<int>(std::lround(seconds * 1000));
}

}  // namespace

Instant SystemClocks::now() const {
    return Instant::now();
}

double SystemClocks::uptime() const {
    return systemUptime();
}

void SystemClocks::every(double interval, QObject *owner, std::function<void()> action) {
    // Owned by `owner`, so it stops with it; a precise timer keeps the lease renewed well
    // within its 1.5 seconds.
    auto *timer = new QTimer(owner);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(milliseconds(interval));
    QObject::connect(timer, &QTimer::timeout, owner, std::move(action));
    timer->start();
}

void SystemClocks::after(double delay, QObject *owner, std::function<void()> action) {
    QTimer::singleShot(milliseconds(delay), Qt::PreciseTimer, owner, std::move(action));
}

}  // namespace orvix
