/*
 * Runs a fake DevTools server on a QThread of its own. The constructor starts that thread and
 * blocks until setUp has built the servers there. setUp listens on a random localhost port and
 * treats each TCP connection according to `manner_`. Serving connections go through serveHTTP,
 * which answers "/json/version" itself or passes the socket to the WebSocket server. Each
 * WebSocket text message is parsed, recorded under `mutex_` and answered as the responder's Reply
 * says.
 */
#include "FakeDevToolsEndpoint.hpp"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace orvix::testing {

FakeDevToolsEndpoint::FakeDevToolsEndpoint(Manner manner, std::string versionAnswer,
                                           Responder responder)
    : manner_(manner), versionAnswer_(std::move(versionAnswer)), responder_(std::move(responder)) {
    // Default responder: a "Target.getTargets" command gets an empty "targetInfos", and any other
    // method gets an error; {"id":3,"method":"Page.navigate"} gets id 3 and "'Page.navigate'
    // wasn't found".
    if (!responder_)
        responder_ = [](const nlohmann::json &command) {
            if (command.value("method", "") == "Target.getTargets")
                return result(command, {{"targetInfos", nlohmann::json::array()}});
            return error(command, "'" + command.value("method", "") + "' wasn't found");
        };
    thread_.start();
    // `context_` lives on the endpoint thread, so lambdas invoked on it run there.
    context_ = new QObject;
    context_->moveToThread(&thread_);
    // The blocking call makes the constructor wait for setUp, so `port_` is set before a test
    // reads port().
    QMetaObject::invokeMethod(
        context_, [this] { setUp(); }, Qt::BlockingQueuedConnection);
}

FakeDevToolsEndpoint::~FakeDevToolsEndpoint() {
    // `root_` owns both servers and every socket, so deleting it on its own thread tears them all
    // down before the thread stops and `context_` goes.
    QMetaObject::invokeMethod(
        context_, [this] { delete root_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete context_;
}

std::vector<nlohmann::json> FakeDevToolsEndpoint::commands() const {
    // The copy is taken under the lock because the WebSocket handler appends from the endpoint
    // thread.
    std::lock_guard lock(mutex_);
    return commands_;
}

int FakeDevToolsEndpoint::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

FakeDevToolsEndpoint::Reply FakeDevToolsEndpoint::result(const nlohmann::json &command,
                                                         const nlohmann::json &result) {
    // Falls back to id 0 when the command is not an object, as after a failed parse.
    nlohmann::json answer = {{"id", command.is_object() ? command.value("id", 0) : 0},
                             {"result", result}};
    // The session is echoed so session-scoped answers match their command; error() does not echo
    // it.
    if (command.is_object() && command.contains("sessionId"))
        answer["sessionId"] = command["sessionId"];
    return {Reply::Action::send, answer.dump()};
}

FakeDevToolsEndpoint::Reply FakeDevToolsEndpoint::error(const nlohmann::json &command,
                                                        const std::string &message) {
    nlohmann::json answer = {{"id", command.is_object() ? command.value("id", 0) : 0},
                             {"error", {{"code", -32000}, {"message", message}}}};
    return {Reply::Action::send, answer.dump()};
}

std::string FakeDevToolsEndpoint::httpAnswer(const std::string &status, const std::string &body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json; charset=UTF-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void FakeDevToolsEndpoint::setUp() {
    root_ = new QObject(context_);
    auto *server = new QTcpServer(root_);
    webSockets_ =
        new QWebSocketServer(QStringLiteral("fake"), QWebSocketServer::NonSecureMode, root_);
    // Port 0 lets the system pick a free port, which is read back after listen.
    server->listen(QHostAddress(QHostAddress::LocalHost), 0);
    port_ = server->serverPort();

    QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
        // One signal can stand for several connections, so all pending ones are drained.
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            {
                std::lock_guard lock(mutex_);
                // Counted before the manner applies, so closed and mute connections count too.
                connections_++;
            }
            switch (manner_) {
                case Manner::closeAtOnce:
                    socket->close();
                    break;
                case Manner::stayMute:
                    break;
                case Manner::serve:
                    serveHTTP(socket);
                    break;
            }
        }
    });

    QObject::connect(webSockets_, &QWebSocketServer::newConnection, webSockets_, [this] {
        while (QWebSocket *socket = webSockets_->nextPendingConnection()) {
            // Reparenting to `root_` makes the destructor's delete take the socket with it.
            socket->setParent(root_);
            QObject::connect(
                socket, &QWebSocket::textMessageReceived, socket,
                [this, socket](const QString &text) {
                    // Without exceptions, bad JSON becomes a discarded value that is recorded and
                    // handed to the responder as is.
                    const auto command = nlohmann::json::parse(text.toStdString(), nullptr, false);
                    {
                        std::lock_guard lock(mutex_);
                        commands_.push_back(command);
                    }
                    const Reply reply = responder_(command);
                    switch (reply.action) {
                        case Reply::Action::send:
                            socket->sendTextMessage(QString::fromStdString(reply.text));
                            break;
                        case Reply::Action::sendBinary:
                            socket->sendBinaryMessage(QByteArray::fromStdString(reply.text));
                            break;
                        case Reply::Action::stayMute:
                            break;
                        case Reply::Action::close:
                            // abort drops the connection without a WebSocket close handshake.
                            socket->abort();
                            break;
                    }
                });
        }
    });
}

// Reads the request's head without taking it, then answers "/json/version" itself or hands the
// connection to the WebSocket server, which reads the handshake from the start.
void FakeDevToolsEndpoint::serveHTTP(QTcpSocket *socket) {
    // Shared so the lambda can disconnect its own readyRead connection once the whole head is in.
    auto reading = std::make_shared<QMetaObject::Connection>();
    const auto consider = [this, socket, reading] {
        // peek leaves the bytes buffered for the WebSocket server; a head without its blank line
        // waits for more data.
        const QByteArray head = socket->peek(qint64{64} * 1024);
        if (!head.contains("\r\n\r\n")) return;
        QObject::disconnect(*reading);
        if (!head.startsWith("GET /json/version ")) {
            webSockets_->handleConnection(socket);
            return;
        }
        // The request is drained before answering.
        socket->readAll();
        const std::string answer =
            versionAnswer_.empty()
                ? httpAnswer("200 OK", nlohmann::json{{"Browser", "Fake/1.0"},
                                                      {"webSocketDebuggerUrl",
                                                       "ws://127.0.0.1:" + std::to_string(port_) +
                                                           browserPath}}
                                           .dump())
                : versionAnswer_;
        socket->write(answer.data(), static_cast<qint64>(answer.size()));
        socket->disconnectFromHost();
    };
    *reading = QObject::connect(socket, &QTcpSocket::readyRead, socket, consider);
    // Called at once in case the head arrived before the connection was made.
    consider();
}

}  // namespace orvix::testing
