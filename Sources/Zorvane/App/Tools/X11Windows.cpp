/*
 * Lists the viewable windows of an X display with their title, process id, dialog type and
 * on-screen geometry, and reads their pixels. visible() starts at the root and collect() walks the
 * tree: a child with a title or _NET_WM_PID is recorded, any other one is treated as a frame and
 * searched further down, two levels at most. The atoms the property reads need are interned once
 * in the constructor.
 */
#include "X11Windows.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvix {

struct X11Windows::Atoms {
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    xcb_atom_t netWMName = XCB_ATOM_NONE;
    xcb_atom_t netWMPid = XCB_ATOM_NONE;
    xcb_atom_t netWMWindowType = XCB_ATOM_NONE;
    xcb_atom_t dialogType = XCB_ATOM_NONE;
};

namespace {

// Frees an xcb reply at scope end; xcb replies are malloc'd and may be null, which free accepts.
template <typename Reply>
struct Freed {
    Reply *reply;
    ~Freed() { std::free(reply); }
};

xcb_atom_t intern(xcb_connection_t *connection, const char *name) {
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr)};
    if (reply.reply == nullptr) return XCB_ATOM_NONE;
    return reply.reply->atom;
}

// Reads up to 1024 32-bit units, so 4096 bytes; empty for a missing property or one not stored in
// 8-bit units.
std::string textProperty(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property,
                         xcb_atom_t type) {
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr)};
    if (reply.reply == nullptr || reply.reply->format != 8) return {};
    const auto *bytes = static_cast<const char *>(xcb_get_property_value(reply.reply));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
}

// Up to 64 values; empty unless the property is stored in 32-bit units.
std::vector<std::uint32_t> numberProperty(xcb_connection_t *connection, xcb_window_t window,
                                          xcb_atom_t property, xcb_atom_t type) {
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 64), nullptr)};
    if (reply.reply == nullptr || reply.reply->format != 32) return {};
    const auto *values = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.reply));
    return {values, values + xcb_get_property_value_length(reply.reply) / 4};
}

}  // namespace

X11Windows::X11Windows(const char *display) : atoms_(std::make_unique<Atoms>()) {
    int screenNumber = 0;
    connection_ = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw std::runtime_error("cannot connect to the X display");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
    root_ = screens.data->root;
    atoms_->utf8String = intern(connection_, "UTF8_STRING");
    atoms_->netWMName = intern(connection_, "_NET_WM_NAME");
    atoms_->netWMPid = intern(connection_, "_NET_WM_PID");
    atoms_->netWMWindowType = intern(connection_, "_NET_WM_WINDOW_TYPE");
    atoms_->dialogType = intern(connection_, "_NET_WM_WINDOW_TYPE_DIALOG");
}

X11Windows::~X11Windows() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::vector<X11Windows::Window> X11Windows::visible() {
    std::vector<Window> windows;
    collect(root_, 0, windows);
    return windows;
}

// Requests the whole window as a Z-pixmap with all planes and reads the data as 32-bit words, one
// per pixel.
std::vector<std::uint32_t> X11Windows::picture(const Window &window) {
    Freed<xcb_get_image_reply_t> image{
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window.id, 0, 0,
                                          static_cast<uint16_t>(window.width),
                                          static_cast<uint16_t>(window.height), ~0u),
                            nullptr)};
    if (image.reply == nullptr) return {};
    const auto *pixels = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(image.reply));
    std::vector<std::uint32_t> argb(pixels, pixels + xcb_get_image_data_length(image.reply) / 4);
    // The top byte is forced to full alpha, so pixels compare only by colour.
    for (auto &pixel : argb) pixel |= 0xff000000u;
    return argb;
}

// True when any pixel differs from the first, so the window is not one flat colour; an empty or
// failed picture gives false.
bool X11Windows::showsContent(const Window &window) {
    const auto pixels = picture(window);
    return std::any_of(pixels.begin(), pixels.end(),
                       [&](std::uint32_t pixel) { return pixel != pixels.front(); });
}

// The query tree returns children bottom to top in stacking order, so windows later in the list
// are higher on screen.
void X11Windows::collect(std::uint32_t parent, int depth, std::vector<Window> &windows) {
    Freed<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr)};
    if (tree.reply == nullptr) return;
    const xcb_window_t *children = xcb_query_tree_children(tree.reply);
    const int count = xcb_query_tree_children_length(tree.reply);
    for (int index = 0; index < count; ++index) {
        const xcb_window_t child = children[index];
        Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, child), nullptr)};
        // Unmapped windows, and mapped ones with an unmapped ancestor, are not viewable and are
        // skipped with all their children.
        if (attributes.reply == nullptr || attributes.reply->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;

        Window window;
        window.id = child;
        window.overrideRedirect = attributes.reply->override_redirect != 0;
        window.title = textProperty(connection_, child, atoms_->netWMName, atoms_->utf8String);
        // Falls back from the UTF-8 _NET_WM_NAME to the Latin-1 WM_NAME.
        if (window.title.empty())
            window.title = textProperty(connection_, child, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        const auto pid = numberProperty(connection_, child, atoms_->netWMPid, XCB_ATOM_CARDINAL);
        if (!pid.empty()) window.pid = static_cast<pid_t>(pid.front());
        for (auto type : numberProperty(connection_, child, atoms_->netWMWindowType, XCB_ATOM_ATOM))
            window.dialog = window.dialog || type == atoms_->dialogType;

        // The root's children are at depth 0, so untitled frames are searched at depths 0 and 1,
        // and the deepest window listed is three levels below the root.
        if (!window.title.empty() || window.pid != 0) {
            Freed<xcb_get_geometry_reply_t> geometry{
                xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, child), nullptr)};
            // Geometry gives the size relative to the parent; translating (0, 0) to the root gives
            // the position on screen, which for a framed window includes the frame's offset.
            Freed<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(
                connection_, xcb_translate_coordinates(connection_, child, root_, 0, 0), nullptr)};
            // If either reply is missing the window is still listed, with its position and size as
            // Window initialises them.
            if (geometry.reply != nullptr && origin.reply != nullptr) {
                window.x = origin.reply->dst_x;
                window.y = origin.reply->dst_y;
                window.width = geometry.reply->width;
                window.height = geometry.reply->height;
            }
            windows.push_back(window);
        } else if (depth < 2) {
            // A window manager's frame: the application's window is inside.
            collect(child, depth + 1, windows);
        }
    }
}

}  // namespace orvix
