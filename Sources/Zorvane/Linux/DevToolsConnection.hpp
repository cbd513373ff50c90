#pragma once

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class QWebSocket;

namespace orvix {

// Why a conversation with a DevTools endpoint ended early.
class DevToolsError : public std::runtime_error {
public:
    enum class Kind {
        // Nothing listens on the port: the browser has no endpoint open there.
        refused,
        // The endpoint closed the connection, answered something other than the DevTools
        // protocol, or did not answer before the deadline.
        broken,
        // The browser answered the command with an error of its own (a tab that went away).
        commandFailed,
    };

    DevToolsError(Kind kind, const std::string &message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A connection to the browser-wide DevTools WebSocket of a Chromium-family browser on the IPv4
// loopback address. Every operation waits for its answer in an event loop of its own on the
// calling thread, never longer than the deadline it is given, so a worker thread without an
// event loop can use it and the main thread is never involved. A connection belongs to the
// thread that opened it. The process needs a QCoreApplication (for the thread's event
// dispatcher), which need not be running.
class DevToolsConnection {
public:
    // The largest HTTP answer or protocol message that is read; anything longer is nonsense.
    static constexpr std::int64_t maximumMessageSize = std::int64_t{16} * 1024 * 1024;

    // The browser's own WebSocket path ("/devtools/browser/<id>"), as its HTTP endpoint
    // reports it under "/json/version". Throws DevToolsError (refused or broken).
    static std::string browserPath(std::uint16_t port, QDeadlineTimer deadline);
    // Whether `path` is such a path (and nothing else: no query, no other characters).
    static bool isBrowserPath(std::string_view path);

    // Opens ws://127.0.0.1:<port><path>. Throws DevToolsError (refused or broken).
    DevToolsConnection(std::uint16_t port, const std::string &path, QDeadlineTimer deadline);
    ~DevToolsConnection();
    DevToolsConnection(const DevToolsConnection &) = delete;
    DevToolsConnection &operator=(const DevToolsConnection &) = delete;

    // Sends one command, to the tab behind `sessionID` when it is not empty, and returns the
    // answer's "result" object. Throws DevToolsError: commandFailed when the browser refused
    // the command, broken when the connection is no longer usable.
    nlohmann::json call(const std::string &method, const nlohmann::json &params,
                        QDeadlineTimer deadline, const std::string &sessionID = {});

private:
    void receive(const QString &text);

    QEventLoop events_;
    std::unique_ptr<QWebSocket> socket_;
    bool connected_ = false;
    bool closed_ = false;
    bool nonsense_ = false;
    std::optional<QAbstractSocket::SocketError> error_;
    std::int64_t nextID_ = 1;
    std::int64_t awaitedID_ = 0;
    std::optional<nlohmann::json> answer_;
};

}  // namespace orvix
