#pragma once

#include <sys/types.h>

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace orvix {

// One Zorvane per user. The first process binds a socket in the kernel's abstract namespace,
// named after the user; the kernel drops the name the moment that process ends, so a crash
// never leaves a claim behind that could lock the user out. A later start connects to it,
// hands over what it was started for, and ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // What a later start asks of the running Zorvane: to show its window (started by hand), or
    // nothing (started by the restart helper, or at login to stay in the menu bar).
    enum class Request { show, stayHidden };
    // The running Zorvane's answer: done, or "I am about to quit: take over" (it has just
    // opened its own copy in the applications folder).
    enum class Answer { done, handOver };
    using Handler = std::function<Answer(Request)>;

    // How a start that found the name taken ended.
    enum class Outcome {
        // This process holds the name now and is the running Zorvane.
        claimed,
        // The running Zorvane took the request; this process ends.
        handedOver,
        // The name is held but its holder did not answer in time.
        noAnswer,
        // The name is held by a process of another account; it cannot be ours.
        foreign,
    };

    struct Timeouts {
        // For the running Zorvane's answer; it may itself still be starting.
        std::chrono::milliseconds answer{10000};
        // For a Zorvane that said it hands over to end.
        std::chrono::milliseconds handOver{15000};
    };

    struct Start {
        Outcome outcome = Outcome::noAnswer;
        // Present with `claimed`.
        std::unique_ptr<SingleInstance> instance;
    };

    // "org.zorvane.app.<uid>".
    static std::string nameFor(uid_t uid);

    // Becomes the running Zorvane, or hands `request` to the one that is. Plain sockets only,
    // so it can run before the application object exists. Throws std::system_error when the
    // socket cannot be made at all.
    static Start start(const std::string &name, Request request, Timeouts timeouts);

    // Binds and listens: none when another process holds the name.
    static std::unique_ptr<SingleInstance> claim(const std::string &name);

    ~SingleInstance() override;
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // Answers later starts on this thread's event loop from now on. Requests that arrived
    // before wait in the socket's queue until then.
    void listen(Handler handler);

private:
    explicit SingleInstance(int socket);
    void acceptConnections();

    int socket_;
    QSocketNotifier *notifier_ = nullptr;
    Handler handler_;
};

}  // namespace orvix
