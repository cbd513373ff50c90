#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include "SessionEvents.hpp"

namespace orvix {

// Sleep, wake and session switches from systemd-logind: the manager's PrepareForSleep signal
// and the Active property of this process's login session. Without a bus or a session it
// simply reports nothing. Never waits for the bus on the main thread.
class LogindSessionEvents final : public SessionEvents {
    Q_OBJECT

public:
    static constexpr const char *service = "org.freedesktop.login1";
    static constexpr const char *managerPath = "/org/freedesktop/login1";
    static constexpr const char *managerInterface = "org.freedesktop.login1.Manager";
    static constexpr const char *sessionInterface = "org.freedesktop.login1.Session";
    static constexpr const char *userInterface = "org.freedesktop.login1.User";

    explicit LogindSessionEvents(QDBusConnection bus = QDBusConnection::systemBus(),
                                 QObject *parent = nullptr);

    // The session whose Active property is followed, once it is known.
    const QString &sessionPath() const { return sessionPath_; }
    // Whether that session is the one in front, once it has been read.
    std::optional<bool> active() const { return active_; }

private slots:
    void prepareForSleep(bool sleeping);
    void propertiesChanged(const QString &interface, const QVariantMap &changed,
                           const QStringList &invalidated);

private:
    void findSessionThroughUser();
    void followSession(const QString &path);
    void readActive();
    void activeIs(bool active);

    QDBusConnection bus_;
    QString sessionPath_;
    std::optional<bool> active_;
};

}  // namespace orvix
