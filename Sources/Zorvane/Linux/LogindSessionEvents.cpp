/*
 * Turns systemd-logind's D-Bus messages into session events, using only asynchronous calls. The
 * constructor subscribes to PrepareForSleep and then asks for this process's session by pid. If
 * that fails, it falls back to the user's Display session. followSession subscribes to that
 * session's PropertiesChanged and reads Active once. activeIs stays silent on that first value and
 * emits a switch only when a later value differs. Without a connected bus nothing is subscribed
 * and no signal is ever emitted.
 */
#include "LogindSessionEvents.hpp"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace orvix {

namespace {

constexpr const char *propertiesInterface = "org.freedesktop.DBus.Properties";

// Runs `handle` with the reply once it arrives, on this object's thread.
template <typename Handle>
void whenAnswered(QObject *context, const QDBusPendingCall &call, Handle handle) {
    // The watcher is parented to context, so it dies with it and the handler then never runs.
    // After a reply it deletes itself later.
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, handle](QDBusPendingCallWatcher *) {
                         // Error replies arrive here too, typed ErrorMessage, so every handler
                         // checks the type before reading arguments.
                         handle(QDBusMessage(watcher->reply()));
                         watcher->deleteLater();
                     });
}

}  // namespace

LogindSessionEvents::LogindSessionEvents(QDBusConnection bus, QObject *parent)
    : SessionEvents(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    bus_.connect(service, managerPath, managerInterface, "PrepareForSleep", this,
                 SLOT(prepareForSleep(bool)));

    auto call =
        QDBusMessage::createMethodCall(service, managerPath, managerInterface, "GetSessionByPID");
    // GetSessionByPID takes the pid as a D-Bus uint32.
    call << static_cast<uint>(::getpid());
    whenAnswered(this, bus_.asyncCall(call), [this](const QDBusMessage &reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            followSession(reply.arguments().first().value<QDBusObjectPath>().path());
        else
            findSessionThroughUser();  // started outside a session, by the restart helper say
    });
}

void LogindSessionEvents::findSessionThroughUser() {
    auto call = QDBusMessage::createMethodCall(service, managerPath, managerInterface, "GetUser");
    call << static_cast<uint>(::getuid());
    whenAnswered(this, bus_.asyncCall(call), [this](const QDBusMessage &reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        const QString user = reply.arguments().first().value<QDBusObjectPath>().path();
        auto get = QDBusMessage::createMethodCall(service, user, propertiesInterface, "Get");
        get << QString(userInterface) << QString("Display");
        whenAnswered(this, bus_.asyncCall(get), [this](const QDBusMessage &display) {
            if (display.type() != QDBusMessage::ReplyMessage || display.arguments().isEmpty())
                return;
            // The user's graphical session, as (so): its id and its object path.
            const QDBusArgument structure =
                display.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
            QString id;
            QDBusObjectPath path;
            structure.beginStructure();
            structure >> id >> path;
            structure.endStructure();
            // An empty path or "/" is taken as no graphical session, so nothing is followed and no
            // events come.
            if (!path.path().isEmpty() && path.path() != "/") followSession(path.path());
        });
    });
}

void LogindSessionEvents::followSession(const QString &path) {
    // Only the first session found is followed. An empty path, or any later call, changes nothing,
    // so PropertiesChanged is never subscribed twice.
    if (path.isEmpty() || !sessionPath_.isEmpty()) return;
    sessionPath_ = path;
    bus_.connect(service, path, propertiesInterface, "PropertiesChanged", this,
                 SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    readActive();
}

void LogindSessionEvents::readActive() {
    auto get = QDBusMessage::createMethodCall(service, sessionPath_, propertiesInterface, "Get");
    get << QString(sessionInterface) << QString("Active");
    whenAnswered(this, bus_.asyncCall(get), [this](const QDBusMessage &reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        activeIs(reply.arguments().first().value<QDBusVariant>().variant().toBool());
    });
}

void LogindSessionEvents::prepareForSleep(bool sleeping) {
    if (sleeping)
        emit willSleep();
    else
        emit didWake();
}

void LogindSessionEvents::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                            const QStringList &invalidated) {
    if (interface != sessionInterface) return;
    // A changed value is used directly. An invalidated one carries no value, so it is fetched
    // again with Get.
    if (const auto found = changed.find("Active"); found != changed.end())
        activeIs(found->toBool());
    else if (invalidated.contains("Active"))
        readActive();
}

void LogindSessionEvents::activeIs(bool active) {
    // The first answer only says where things stand; only a change is a switch.
    const bool known = active_.has_value();
    // Example: a first reply of true is stored silently; a later false emits
    // sessionDidResignActive; a second false emits nothing.
    const bool previous = active_.value_or(active);
    active_ = active;
    if (!known || previous == active) return;
    if (active)
        emit sessionDidBecomeActive();
    else
        emit sessionDidResignActive();
}

}  // namespace orvix
