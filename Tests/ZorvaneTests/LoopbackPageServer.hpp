#pragma once

#include <QThread>

#include <cstdint>
#include <string>

class QObject;

namespace orvix::testing {

// Answers every HTTP request on 127.0.0.1 with the same small page titled `title`, on a thread
// of its own. The browser reaches it under any name its host rules map to the port.
class LoopbackPageServer {
public:
    explicit LoopbackPageServer(std::string title);
    ~LoopbackPageServer();
    LoopbackPageServer(const LoopbackPageServer &) = delete;
    LoopbackPageServer &operator=(const LoopbackPageServer &) = delete;

    std::uint16_t port() const { return port_; }
    const std::string &title() const { return title_; }

private:
    std::string title_;
    QThread thread_;
    QObject *context_ = nullptr;
    QObject *root_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace orvix::testing
