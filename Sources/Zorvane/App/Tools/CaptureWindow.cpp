// Saves what an X display shows of one window, as a user looking at the screen sees it:
//   CaptureWindow --title <title> --output <file.png> [--timeout <seconds>]
// Waits until a window with exactly that title is on screen and its picture has stopped
// changing, then writes it as PNG. Exits with 1 when no such window appears in time.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "X11Windows.hpp"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::optional<orvix::X11Windows::Window> find(orvix::X11Windows &display,
                                              const std::string &title) {
    std::optional<orvix::X11Windows::Window> topmost;
    for (const auto &window : display.visible())
        if (window.title == title && window.width > 0 && window.height > 0) topmost = window;
    return topmost;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string title;
    const char *output = nullptr;
    double timeout = 10;
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--title") == 0)
            title = argv[index + 1];
        else if (std::strcmp(argv[index], "--output") == 0)
            output = argv[index + 1];
        else if (std::strcmp(argv[index], "--timeout") == 0)
            timeout = std::strtod(argv[index + 1], nullptr);
    }
    if (title.empty() || output == nullptr || argc % 2 == 0 || !(timeout > 0)) {
        std::fputs("usage: CaptureWindow --title <title> --output <file.png> [--timeout <s>]\n",
                   stderr);
        return 2;
    }

    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    orvix::X11Windows display;
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeout);

    QImage previous;
    while (SteadyClock::now() < deadline) {
        const auto window = find(display, title);
        if (window) {
            // From the screen, not from the window: what overlaps it is what the user sees.
            QImage picture =
                QGuiApplication::primaryScreen()
                    ->grabWindow(0, window->x, window->y, window->width, window->height)
                    .toImage();
            if (!picture.isNull() && picture == previous) {
                if (!picture.save(QString::fromLocal8Bit(output), "PNG")) {
                    std::fprintf(stderr, "CaptureWindow: cannot write %s\n", output);
                    return 1;
                }
                return 0;
            }
            previous = std::move(picture);
        }
        std::this_thread::sleep_for(250ms);
    }
    std::fprintf(stderr, "CaptureWindow: no window titled \"%s\" settled on screen\n",
                 title.c_str());
    return 1;
}
