/*
 * Runs a minimal HTTP server on a loopback port chosen by the system, on a QThread of its own. The
 * constructor starts the thread, moves a parentless context object onto it, and builds the
 * listening server there, blocking until that is done so port_ is set before the constructor
 * returns. Each connection waits for the end of the request headers, then gets one fixed response
 * and is closed. The destructor deletes the server tree on the server thread and only then stops
 * the thread.
 */
#include "LoopbackPageServer.hpp"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace orvix::testing {

LoopbackPageServer::LoopbackPageServer(std::string title) : title_(std::move(title)) {
    thread_.start();
    context_ = new QObject;
    // context_ has no parent so it can be moved; queuing calls on it runs them on thread_.
    context_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        context_,
        [this] {
            root_ = new QObject(context_);
            auto *server = new QTcpServer(root_);
            // Port 0 lets the system pick a free port, which serverPort() then reports.
            server->listen(QHostAddress(QHostAddress::LocalHost), 0);
            port_ = server->serverPort();
            const std::string body =
                "<!DOCTYPE html><title>" + title_ + "</title><p>A page served on loopback.</p>";
            const QByteArray answer = QByteArray::fromStdString(
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            QObject::connect(server, &QTcpServer::newConnection, server, [server, answer] {
                while (QTcpSocket *socket = server->nextPendingConnection()) {
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
                        // Nothing is answered until the blank line ending the headers shows within
                        // the first 64 KiB; a partial request stays buffered for the next
                        // readyRead.
                        if (!socket->peek(qint64{64} * 1024).contains("\r\n\r\n")) return;
                        socket->readAll();
                        socket->write(answer);
                        socket->disconnectFromHost();
                    });
                    QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                     &QObject::deleteLater);
                }
            });
        },
        Qt::BlockingQueuedConnection);
}

LoopbackPageServer::~LoopbackPageServer() {
    // Objects living on thread_ must be deleted there, so this runs on thread_ before quit(),
    // while its event loop still processes the call.
    QMetaObject::invokeMethod(
        context_, [this] { delete root_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete context_;
}

}  // namespace orvix::testing
