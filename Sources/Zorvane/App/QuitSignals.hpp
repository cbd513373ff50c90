#pragma once

#include <QObject>

class QSocketNotifier;

namespace orvix {

// SIGTERM, SIGINT and SIGHUP as ordinary quit requests on the main thread, so the desktop's
// "please end" goes through the same quit rules as the menu's "Quit Zorvane". SIGKILL cannot
// be refused; the restart helper then starts Zorvane again.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    // Takes over the three signals for the life of the object; one at a time per process.
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals &) = delete;
    QuitSignals &operator=(const QuitSignals &) = delete;

signals:
    void quitRequested(int signalNumber);

private:
    void drain();

    int pipe_[2] = {-1, -1};
    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace orvix
