#pragma once

#include <QThread>

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class QObject;
class QTcpSocket;
class QWebSocketServer;

namespace orvix::testing {

// A DevTools endpoint on 127.0.0.1 that plays a browser, well or badly, on a thread of its own:
// "/json/version" over HTTP and the browser WebSocket on the same port, like Chromium's.
class FakeDevToolsEndpoint {
public:
    // How a new connection is treated before anything is read from it.
    enum class Manner { serve, closeAtOnce, stayMute };

    // What the endpoint does with one command that arrived on the WebSocket.
    struct Reply {
        enum class Action { send, sendBinary, stayMute, close };
        Action action = Action::send;
        std::string text;
    };
    using Responder = std::function<Reply(const nlohmann::json &command)>;

    static constexpr const char *browserPath = "/devtools/browser/fake-0000-browser";

    // `versionAnswer` is the raw HTTP answer to "/json/version"; empty for a good one that
    // names `browserPath`. The responder answers every command; by default it lists no targets.
    explicit FakeDevToolsEndpoint(Manner manner = Manner::serve, std::string versionAnswer = {},
                                  Responder responder = {});
    ~FakeDevToolsEndpoint();
    FakeDevToolsEndpoint(const FakeDevToolsEndpoint &) = delete;
    FakeDevToolsEndpoint &operator=(const FakeDevToolsEndpoint &) = delete;

    std::uint16_t port() const { return port_; }
    // Every command received so far, in order.
    std::vector<nlohmann::json> commands() const;
    // How many TCP connections were accepted.
    int connections() const;

    // The answer to a command: its "result", or its "error" with a message.
    static Reply result(const nlohmann::json &command, const nlohmann::json &result);
    static Reply error(const nlohmann::json &command, const std::string &message);
    // An HTTP answer with the status line and body given.
    static std::string httpAnswer(const std::string &status, const std::string &body);

private:
    void setUp();
    void serveHTTP(QTcpSocket *socket);

    Manner manner_;
    std::string versionAnswer_;
    Responder responder_;
    QThread thread_;
    QObject *context_ = nullptr;
    QObject *root_ = nullptr;
    QWebSocketServer *webSockets_ = nullptr;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> commands_;
    int connections_ = 0;
};

}  // namespace orvix::testing
