#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace orvix {

// The windows an X display shows, as a user or a test looking at the screen sees them.
class X11Windows {
public:
    struct Window {
        std::uint32_t id = 0;
        std::string title;
        // The process that says it owns the window (_NET_WM_PID), 0 when it says nothing.
        pid_t pid = 0;
        // _NET_WM_WINDOW_TYPE_DIALOG: an alert or a dialog.
        bool dialog = false;
        // Placed by its program alone, past any window manager: a menu, a popup panel.
        bool overrideRedirect = false;
        int x = 0, y = 0, width = 0, height = 0;
    };

    // Connects to `display` (":99"), or to $DISPLAY when null. Throws std::runtime_error when
    // that is not possible.
    explicit X11Windows(const char *display = nullptr);
    ~X11Windows();
    X11Windows(const X11Windows &) = delete;
    X11Windows &operator=(const X11Windows &) = delete;

    // Every window on screen that carries a title or an owner, inside window-manager frames
    // too, in stacking order from the bottom.
    std::vector<Window> visible();
    // What the window shows, row by row, one 0xAARRGGBB pixel each (24-bit displays, as Xvfb's
    // default); empty when it cannot be read.
    std::vector<std::uint32_t> picture(const Window &window);
    // Whether the window shows anything yet: more than one colour in its picture.
    bool showsContent(const Window &window);

private:
    void collect(std::uint32_t parent, int depth, std::vector<Window> &windows);

    xcb_connection_t *connection_ = nullptr;
    std::uint32_t root_ = 0;
    struct Atoms;
    std::unique_ptr<Atoms> atoms_;
};

}  // namespace orvix
