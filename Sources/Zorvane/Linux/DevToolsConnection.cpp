#include "DevToolsConnection.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <functional>

namespace orvix {

namespace {

constexpr std::string_view browserPathPrefix = "/devtools/browser/";

// Runs the calling thread's events until `done` holds or the deadline passes. A precise timer
// wakes the loop at the deadline, so a silent peer cannot keep it waiting.
bool runEvents(QEventLoop &events, const std::function<bool()> &done, QDeadlineTimer deadline) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!done()) {
        const qint64 left = deadline.remainingTime();
        if (left == 0) return false;
        if (!wake.isActive())
            wake.start(left < 0 ? INT_MAX : static_cast<int>(std::min<qint64>(left, INT_MAX)));
        events.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Sockets can leave objects behind for deletion by the event loop; the worker thread has none
// that would ever get to them.
void deletePostedObjects() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::optional<std::string_view> headerValue(std::string_view headers, std::string_view name) {
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos) end = headers.size();
        const std::string_view line = headers.substr(start, end - start);
        start = end + 2;
        const std::size_t colon = line.find(':');
        if (colon != name.size()) continue;
        const bool same = std::equal(line.begin(), line.begin() + colon, name.begin(), name.end(),
                                     [](char a, char b) {
                                         return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b));
                                     });
        if (!same) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return value;
    }
    return std::nullopt;
}

constexpr std::size_t maximumHeaderSize = std::size_t{16} * 1024;

std::optional<std::size_t> contentLength(std::string_view headers, bool &malformed) {
    malformed = false;
    const auto value = headerValue(headers, "Content-Length");
    if (!value) return std::nullopt;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    malformed = error != std::errc() || end != value->data() + value->size();
    return length;
}

// Whether an HTTP/1.1 answer read so far needs no more bytes: its headers and the body they
// announce are there, the peer has closed, or it can no longer become a usable answer.
bool answerComplete(const std::string &bytes, bool closed) {
    if (closed) return true;
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return bytes.size() > maximumHeaderSize;
    bool malformed = false;
    const auto length = contentLength(std::string_view(bytes).substr(0, headerEnd), malformed);
    return malformed || (length && bytes.size() - (headerEnd + 4) >= *length);
}

// The body of a complete answer with the status 200; none for any other answer.
std::optional<std::string> okBody(const std::string &bytes, bool closed) {
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd > maximumHeaderSize) return std::nullopt;  // npos too: no end of headers
    const std::string_view headers = std::string_view(bytes).substr(0, headerEnd);
    // "HTTP/1.1 200 OK": the version, one blank, the status code, then a blank or the end.
    const std::string_view status = headers.substr(0, headers.find("\r\n"));
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status.substr(8, 4) != " 200" ||
        (status.size() > 12 && status[12] != ' '))
        return std::nullopt;
    bool malformed = false;
    const auto length = contentLength(headers, malformed);
    if (malformed || (!length && !closed)) return std::nullopt;
    const std::size_t available = bytes.size() - (headerEnd + 4);
    if (length && available < *length) return std::nullopt;
    return bytes.substr(headerEnd + 4, length ? *length : available);
}

}  // namespace

bool DevToolsConnection::isBrowserPath(std::string_view path) {
    if (path.substr(0, browserPathPrefix.size()) != browserPathPrefix) return false;
    const std::string_view id = path.substr(browserPathPrefix.size());
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

std::string DevToolsConnection::browserPath(std::uint16_t port, QDeadlineTimer deadline) {
    using Kind = DevToolsError::Kind;
    std::string path;
    {
        QEventLoop events;
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        std::string answer;
        bool closed = false;
        bool connected = false;
        bool refused = false;
        bool tooLong = false;
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] { connected = true; });
        QObject::connect(
            &socket, &QTcpSocket::errorOccurred, &socket, [&](QAbstractSocket::SocketError error) {
                refused =
                    refused || (!connected && error == QAbstractSocket::ConnectionRefusedError);
                closed = true;
            });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
            const QByteArray bytes = socket.readAll();
            if (static_cast<std::int64_t>(answer.size()) + bytes.size() > maximumMessageSize) {
                tooLong = true;
                return;
            }
            answer.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        });

        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        runEvents(
            events, [&] { return connected || closed; }, deadline);
        if (refused) throw DevToolsError(Kind::refused, "nothing listens on the port");
        if (!connected) throw DevToolsError(Kind::broken, "the endpoint did not accept");

        const std::string request =
            "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: close\r\n\r\n";
        socket.write(request.data(), static_cast<qint64>(request.size()));
        const bool complete = runEvents(
            events, [&] { return tooLong || answerComplete(answer, closed); }, deadline);
        const QByteArray rest = socket.readAll();
        tooLong =
            tooLong || static_cast<std::int64_t>(answer.size()) + rest.size() > maximumMessageSize;
        if (!tooLong) answer.append(rest.constData(), static_cast<std::size_t>(rest.size()));
        socket.abort();
        const auto body = complete && !tooLong ? okBody(answer, closed) : std::nullopt;
        if (!body) throw DevToolsError(Kind::broken, "the endpoint gave no usable version answer");

        const auto version = nlohmann::json::parse(*body, nullptr, false);
        const auto found =
            version.is_object() ? version.find("webSocketDebuggerUrl") : version.end();
        if (found == version.end() || !found->is_string())
            throw DevToolsError(Kind::broken, "the version answer names no browser socket");
        // Only the path is believed: the connection always goes to the loopback port the
        // browser itself announced.
        const QUrl url(QString::fromStdString(found->get<std::string>()), QUrl::StrictMode);
        path = url.path(QUrl::FullyEncoded).toStdString();
        if (!url.isValid() || url.hasQuery() || url.hasFragment() || !isBrowserPath(path))
            throw DevToolsError(Kind::broken, "the version answer names no browser socket");
    }
    deletePostedObjects();
    return path;
}

DevToolsConnection::DevToolsConnection(std::uint16_t port, const std::string &path,
                                       QDeadlineTimer deadline)
    : socket_(std::make_unique<QWebSocket>()) {
    using Kind = DevToolsError::Kind;
    if (!isBrowserPath(path)) throw DevToolsError(Kind::broken, "not a browser socket path");
    QWebSocket &socket = *socket_;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.setMaxAllowedIncomingMessageSize(maximumMessageSize);
    socket.setMaxAllowedIncomingFrameSize(maximumMessageSize);
    QObject::connect(&socket, &QWebSocket::connected, &socket, [this] { connected_ = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] { closed_ = true; });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &socket,
                     [this](QAbstractSocket::SocketError error) {
                         if (!error_) error_ = error;
                     });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                     [this](const QString &text) { receive(text); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                     [this](const QByteArray &) { nonsense_ = true; });

    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port);
    url.setPath(QString::fromStdString(path));
    socket.open(url);
    runEvents(
        events_, [this] { return connected_ || closed_ || error_.has_value(); }, deadline);
    if (!connected_) {
        const bool refused = error_ == QAbstractSocket::ConnectionRefusedError;
        socket.abort();
        socket_.reset();
        deletePostedObjects();
        if (refused) throw DevToolsError(Kind::refused, "nothing listens on the port");
        throw DevToolsError(Kind::broken, "the endpoint did not open the browser socket");
    }
}

DevToolsConnection::~DevToolsConnection() {
    if (socket_) socket_->abort();
    socket_.reset();
    deletePostedObjects();
}

void DevToolsConnection::receive(const QString &text) {
    auto message = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!message.is_object()) {
        nonsense_ = true;
        return;
    }
    const auto id = message.find("id");
    if (id == message.end()) return;  // an event, which nothing here waits for
    if (!id->is_number_integer()) {
        nonsense_ = true;
        return;
    }
    if (id->get<std::int64_t>() == awaitedID_) answer_ = std::move(message);
}

nlohmann::json DevToolsConnection::call(const std::string &method, const nlohmann::json &params,
                                        QDeadlineTimer deadline, const std::string &sessionID) {
    using Kind = DevToolsError::Kind;
    const auto unusable = [this] { return closed_ || nonsense_ || error_.has_value(); };
    if (unusable()) throw DevToolsError(Kind::broken, "the connection is no longer usable");

    awaitedID_ = nextID_++;
    answer_.reset();
    nlohmann::json request = {{"id", awaitedID_},
                              {"method", method},
                              {"params", params.is_null() ? nlohmann::json::object() : params}};
    if (!sessionID.empty()) request["sessionId"] = sessionID;
    socket_->sendTextMessage(QString::fromStdString(
        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));

    runEvents(
        events_, [&] { return answer_.has_value() || unusable(); }, deadline);
    if (!answer_) throw DevToolsError(Kind::broken, method + " got no answer");
    const nlohmann::json answer = std::move(*answer_);
    answer_.reset();
    if (const auto error = answer.find("error"); error != answer.end()) {
        const auto message = error->is_object() ? error->find("message") : error->end();
        throw DevToolsError(
            Kind::commandFailed,
            method + " failed: " +
                (message != error->end() && message->is_string() ? message->get<std::string>()
                                                                 : std::string("no reason given")));
    }
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object())
        throw DevToolsError(Kind::broken, method + " got an answer without a result");
    return *result;
}

}  // namespace orvix
