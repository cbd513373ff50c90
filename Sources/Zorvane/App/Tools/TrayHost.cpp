/*
 * Acts as the tray manager of one X screen: the constructor makes a visible strip window, refuses
 * if the screen's tray selection already has an owner, takes it, announces itself with a MANAGER
 * message on the root window and starts serve() on its own thread. serve() docks each icon that
 * sends a dock request by reparenting it into the strip at the next 22-pixel slot, and records its
 * window id under the mutex that icons() also takes.
 */
#include "TrayHost.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvix {

namespace {

xcb_atom_t intern(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The tray protocol's opcode for a dock request, carried in the message's second data word.
constexpr std::uint32_t requestDock = 0;

}  // namespace

TrayHost::TrayHost(const std::string &display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to the X display " + display);
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int index = 0; index < screenNumber; ++index) xcb_screen_next(&screens);
    const xcb_screen_t *screen = screens.data;

    // The tray selection is per screen, for example _NET_SYSTEM_TRAY_S0 for screen 0.
    const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
    const xcb_atom_t selection = intern(connection_, selectionName.c_str());
    opcode_ = intern(connection_, "_NET_SYSTEM_TRAY_OPCODE");
    const xcb_atom_t manager = intern(connection_, "MANAGER");

    strip_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, strip_, screen->root, x, y, 180, iconSize,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const char title[] = "Tray";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, strip_, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, sizeof title - 1, title);
    xcb_map_window(connection_, strip_);

    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection), nullptr);
    const bool taken = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    if (taken) {
        xcb_disconnect(connection_);
        throw std::runtime_error("the display has a tray already");
    }
    xcb_set_selection_owner(connection_, strip_, selection, XCB_CURRENT_TIME);

    // Icons that started before the tray wait for this announcement.
    xcb_client_message_event_t announcement{};
    announcement.response_type = XCB_CLIENT_MESSAGE;
    announcement.format = 32;
    announcement.window = screen->root;
    announcement.type = manager;
    announcement.data.data32[0] = XCB_CURRENT_TIME;
    announcement.data.data32[1] = selection;
    announcement.data.data32[2] = strip_;
    xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&announcement));
    xcb_flush(connection_);
    // Started last, after the flush, so the thread only begins once the strip exists and the tray
    // is claimed.
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the connection is closed so serve() never touches a closed
// connection; it notices stopping_ within one 50 ms poll.
TrayHost::~TrayHost() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(connection_);
}

std::vector<std::uint32_t> TrayHost::icons() const {
    std::lock_guard lock(mutex_);
    return icons_;
}

void TrayHost::serve() {
    pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
    while (!stopping_) {
        ::poll(&readable, 1, 50);
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
            // The high bit marks events sent by another client, as dock requests are, so it is
            // masked off before the type is compared.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->type == opcode_ && message->data.data32[1] == requestDock) {
                    const xcb_window_t icon = message->data.data32[2];
                    std::lock_guard lock(mutex_);
                    // Icons are placed left to right in docking order: the third gets x = 2 × 22 =
                    // 44.
                    const auto slot = static_cast<int16_t>(icons_.size() * iconSize);
                    icons_.push_back(icon);
                    xcb_reparent_window(connection_, icon, strip_, slot, 0);
                    const std::uint32_t size[] = {iconSize, iconSize};
                    xcb_configure_window(connection_, icon,
                                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                    xcb_map_window(connection_, icon);
                    xcb_flush(connection_);
                }
            }
            std::free(event);
        }
        // A broken connection ends the thread; icons() keeps returning what was docked before.
        if (xcb_connection_has_error(connection_) != 0) return;
    }
}

}  // namespace orvix
