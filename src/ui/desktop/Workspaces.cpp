/*
 * Moves a top-level window onto the X11 workspace the user is looking at, using EWMH properties
 * over the application's xcb connection. moveToCurrent reads the root window's current desktop and
 * the window's own desktop. A hidden window has its desktop property rewritten; a visible one is
 * moved by a client message to the root, which the window manager acts on. Outside X11, or without
 * an EWMH window manager, nothing moves and false comes back. bringWindowToUser then shows, raises
 * and activates the window.
 */
#include "ui/desktop/Workspaces.h"

#include "foundation/Log.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace tarnel {
namespace {

const Logger kWorkspacesLog("Workspaces");

// xcb replies are malloc'd and the caller must free them, so Reply frees each one on every return
// path.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template<typename T> using Reply = std::unique_ptr<T, FreeReply>;

// An atom the window manager has made already: without one there is no window manager speaking EWMH.
xcb_atom_t existingAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 1, uint16_t(std::strlen(name)), name);
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<uint32_t> cardinal(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property)
{
    // Asks for one 32-bit item at offset 0; a missing property, another type, another format or a
    // shorter value gives nullopt.
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1);
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
}

xcb_window_t rootOf(xcb_connection_t *connection, xcb_window_t window)
{
    const Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    return reply ? reply->root : xcb_window_t(XCB_WINDOW_NONE);
}

} // namespace

bool Workspaces::moveToCurrent(QWidget *window)
{
    if (!window)
        return false;
    // The workspace belongs to the top-level window, not to a child widget handed in.
    window = window->window();
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    // Without the X11 native interface (Wayland, other platforms) there is no connection and
    // nothing is done.
    if (!connection)
        return false;
    const xcb_atom_t currentDesktop = existingAtom(connection, "_NET_CURRENT_DESKTOP");
    const xcb_atom_t windowDesktop = existingAtom(connection, "_NET_WM_DESKTOP");
    if (currentDesktop == XCB_ATOM_NONE || windowDesktop == XCB_ATOM_NONE)
        return false;
    const auto id = xcb_window_t(window->winId());
    const xcb_window_t root = rootOf(connection, id);
    if (root == XCB_WINDOW_NONE)
        return false;
    const std::optional<uint32_t> current = cardinal(connection, root, currentDesktop);
    if (!current)
        return false;
    const std::optional<uint32_t> on = cardinal(connection, id, windowDesktop);
    // Already on the current workspace or on every workspace, so there is nothing to move. A
    // window without _NET_WM_DESKTOP goes on and is logged as coming from -1.
    if (on && (*on == *current || *on == Workspaces::kAllWorkspaces))
        return false;
    if (!window->isVisible()) {
        // Not managed while hidden: the window says where it is to be mapped, as a new window would.
        const uint32_t desktop = *current;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, windowDesktop, XCB_ATOM_CARDINAL, 32, 1, &desktop);
    } else {
        xcb_client_message_event_t move;
        std::memset(&move, 0, sizeof move);
        move.response_type = XCB_CLIENT_MESSAGE;
        move.format = 32;
        move.window = id;
        move.type = windowDesktop;
        move.data.data32[0] = *current;
        move.data.data32[1] = 1; // asked by an application
        // Sent to the root with both substructure masks, as EWMH asks of messages meant for the
        // window manager.
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&move));
    }
    // Requests are only buffered, and nothing here waits for a reply, so they are flushed to go
    // out now.
    xcb_flush(connection);
    kWorkspacesLog.info("window moved from workspace {} to the current one, {}", on ? int(*on) : -1, int(*current));
    return true;
}

void bringWindowToUser(QWidget *window)
{
    if (!window)
        return;
    window = window->window();
    // Moved first: a window taken out of its minimised state on another workspace would stay there.
    Workspaces::moveToCurrent(window);
    // Clears only the minimised bit, so a maximised or full-screen state is kept.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace tarnel
