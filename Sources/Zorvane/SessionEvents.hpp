#pragma once

#include <QObject>

namespace orvix {

// Sleep, wake and switches of the user's login session, as signals on the main thread. This
// class itself never emits anything, so tests emit its signals by hand; LogindSessionEvents
// emits them from systemd-logind.
class SessionEvents : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void willSleep();
    void didWake();
    // The user switched to another login session, or back to this one.
    void sessionDidResignActive();
    void sessionDidBecomeActive();
};

}  // namespace orvix
