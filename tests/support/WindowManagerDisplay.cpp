/*
 * Runs a virtual X server (Xvfb) with a real window manager, fluxbox or openbox, for tests, and
 * reads the EWMH state the manager publishes on the root window. start() launches Xvfb and reads
 * the display number it prints, then writes a configuration for the chosen manager into a
 * temporary folder and launches the manager with that folder as its home. It then polls through an
 * X11Desktop until the manager announces itself and reports the requested number of workspaces.
 * stop() is run by the destructor and by every failed start; it ends the manager before the
 * server, then drops the display name and the folder. X11Desktop holds one xcb connection and its
 * screen's root window, and its queries give nullopt or empty when the connection failed or a
 * property is missing.
 */
#include "support/WindowManagerDisplay.h"

#include "support/PeerProcesses.h"
#include "support/TestKit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tarnel::test {
namespace {

// xcb hands each reply over as malloc'd memory that the caller frees; Reply frees it on every
// return path.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template<typename T> using Reply = std::unique_ptr<T, FreeReply>;

// Does nothing for a null process, and leaves the process null and the pid 0 afterwards. So stop()
// may run again, as the destructor does after a failed start.
void endPeer(std::unique_ptr<QProcess> &process, qint64 &pid)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        if (!process->waitForFinished(10000)) {
            process->kill();
            // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
            process->waitForFinished(5000);
        }
    }
    PeerProcesses::forgetGroup(pid);
    pid = 0;
    process.reset();
}

} // namespace

WindowManagerDisplay::WindowManagerDisplay() = default;

WindowManagerDisplay::~WindowManagerDisplay() { stop(); }

// Any manager other than fluxbox is taken to be openbox.
QString WindowManagerDisplay::nameOf(Manager manager)
{
    return manager == Manager::fluxbox ? QStringLiteral("fluxbox") : QStringLiteral("openbox");
}

// Only checks that both programs are found on PATH.
bool WindowManagerDisplay::isAvailable(Manager manager)
{
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        && !QStandardPaths::findExecutable(nameOf(manager)).isEmpty();
}

// This is meant for a child process that should show its windows on this display; DISPLAY stays
// empty until start() succeeds.
QMap<QString, QString> WindowManagerDisplay::environment() const
{
    return {{QStringLiteral("DISPLAY"), m_display}, {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}};
}

bool WindowManagerDisplay::start(const Options &options, QString *error)
{
    // Each failure stops whatever was already started, so no half-started peer outlives the call.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    m_dir = std::make_unique<QTemporaryDir>();
    // The server picks a free display number and writes it to its standard output.
    m_server = std::make_unique<QProcess>();
    m_server->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1 makes Xvfb choose a free display and write its number to fd 1, its standard
    // output; with separate channels, its messages on stderr do not mix with that number. The
    // screen size, such as 1280×800, becomes "1280x800x24", which is 24-bit depth.
    m_serverPid = PeerProcesses::start(
        *m_server, QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
         QStringLiteral("%1x%2x24").arg(options.screen.width()).arg(options.screen.height()),
         QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_server->waitForStarted(tarnel::test::kStateWaitMs))
        return fail(QStringLiteral("Xvfb did not start: ") + m_server->errorString());
    QByteArray number;
    // One deadline covers both this read and the wait for the manager below, so the whole start is
    // bounded by kStateWaitMs from here.
    const QDeadlineTimer deadline(tarnel::test::kStateWaitMs);
    // The output may arrive in pieces, so reading goes on until a newline: "99\n" becomes ":99".
    while (!number.contains('\n')) {
        if (m_server->state() == QProcess::NotRunning || deadline.hasExpired())
            return fail(QStringLiteral("Xvfb named no display: ") + QString::fromUtf8(m_server->readAllStandardError()));
        // own limit: one step of a read whose deadline is the loop's
        m_server->waitForReadyRead(100);
        number += m_server->readAllStandardOutput();
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

    const QString manager = nameOf(options.manager);
    const bool fluxbox = options.manager == Manager::fluxbox;
    // fluxbox reads a resource file named init (passed with -rc), and openbox reads an XML file
    // (passed with --config-file).
    QFile config(m_dir->filePath(fluxbox ? QStringLiteral("init") : QStringLiteral("rc.xml")));
    if (!config.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1's configuration").arg(manager));
    if (fluxbox)
        // Its defaults as a user meets them: click to focus, and new windows given the keyboard.
        config.write(QStringLiteral("session.screen0.workspaces: %1\n"
                                    "session.screen0.toolbar.visible: false\n"
                                    "session.screen0.focusModel: ClickToFocus\n"
                                    "session.screen0.focusNewWindows: true\n"
                                    "session.screen0.allowRemoteActions: true\n")
                         .arg(options.workspaces)
                         .toUtf8());
    else
        config.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                    "  <desktops><number>%1</number><firstdesk>1</firstdesk></desktops>\n"
                                    "</openbox_config>\n")
                         .arg(options.workspaces)
                         .toUtf8());
    config.close();
    m_manager = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // Its session and cache files stay in the test's folder.
    env.insert(QStringLiteral("HOME"), m_dir->path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->path());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir->path());
    m_manager->setProcessEnvironment(env);
    // The manager's stderr reaches the test's output, while its stdout is kept apart.
    m_manager->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_managerPid = PeerProcesses::start(*m_manager, manager,
                                        fluxbox ? QStringList{QStringLiteral("-rc"), config.fileName()}
                                                : QStringList{QStringLiteral("--config-file"), config.fileName()});
    if (!m_manager->waitForStarted(tarnel::test::kStateWaitMs))
        return fail(manager + QStringLiteral(" did not start: ") + m_manager->errorString());
    X11Desktop desktop(m_display);
    if (!desktop.isConnected())
        return fail(QStringLiteral("no connection to ") + m_display);
    // Both conditions must hold before returning, so callers can rely on the configured number of
    // workspaces once start() returns true.
    while (!desktop.windowManagerRuns()
           || desktop.workspaceCount() != std::optional<uint32_t>(uint32_t(options.workspaces))) {
        if (m_manager->state() == QProcess::NotRunning || deadline.hasExpired())
            return fail(manager + QStringLiteral(" did not manage the display"));
        // The xcb queries are synchronous, so a plain sleep is enough here and no event loop is
        // needed.
        QThread::msleep(20);
    }
    return true;
}

void WindowManagerDisplay::stop()
{
    // The manager is a client of the server, so it is ended first.
    endPeer(m_manager, m_managerPid);
    endPeer(m_server, m_serverPid);
    m_display.clear();
    m_dir.reset();
}

X11Desktop::X11Desktop(const QString &display)
{
    int screen = 0;
    // screen receives the screen number named in the display string.
    m_connection = xcb_connect(display.toLocal8Bit().constData(), &screen);
    // A failed connection must still be disconnected to free it; m_connection is then null, and
    // every query answers as unconnected.
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    // Walks the list of screens to the one xcb_connect named; m_root stays 0 if there is no such
    // screen.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    m_root = it.data ? it.data->root : 0;
}

X11Desktop::~X11Desktop()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11Desktop::isConnected() const { return m_connection && m_root; }

// Interns the name, creating the atom if it does not exist yet, with one round trip per call;
// failure gives 0.
uint32_t X11Desktop::atom(const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : 0;
}

// Reads the first 32-bit item of the property, of any type. A property that is absent, or shorter
// than 4 bytes, gives nullopt.
std::optional<uint32_t> X11Desktop::cardinal(uint32_t window, const char *property)
{
    if (!isConnected())
        return std::nullopt;
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, atom(property), XCB_ATOM_ANY, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
}

bool X11Desktop::windowManagerRuns() { return cardinal(m_root, "_NET_SUPPORTING_WM_CHECK").has_value(); }

std::optional<uint32_t> X11Desktop::workspaceCount() { return cardinal(m_root, "_NET_NUMBER_OF_DESKTOPS"); }

std::optional<uint32_t> X11Desktop::currentWorkspace() { return cardinal(m_root, "_NET_CURRENT_DESKTOP"); }

std::optional<uint32_t> X11Desktop::workspaceOf(uint32_t window) { return cardinal(window, "_NET_WM_DESKTOP"); }

// Combines the client area's position on the root with _NET_FRAME_EXTENTS (left, right, top,
// bottom). A client at (100, 50) sized 300×200 with extents 1, 1, 20, 1 gives QRect(99, 30, 302,
// 221). The result is nullopt until the manager has set the extents.
std::optional<QRect> X11Desktop::frameOf(uint32_t window)
{
    if (!isConnected())
        return std::nullopt;
    const Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (!extents || extents->format != 32 || xcb_get_property_value_length(extents.get()) < 16)
        return std::nullopt;
    const auto *e = static_cast<const uint32_t *>(xcb_get_property_value(extents.get())); // left, right, top, bottom
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
    if (!geometry || !origin)
        return std::nullopt;
    return QRect(origin->dst_x - int(e[0]), origin->dst_y - int(e[2]), geometry->width + int(e[0] + e[1]),
                 geometry->height + int(e[2] + e[3]));
}

// This is EWMH's stacking order, bottom to top, read up to 1024 window ids; the value length is in
// bytes, so it is divided by 4.
std::vector<uint32_t> X11Desktop::stacking()
{
    std::vector<uint32_t> windows;
    if (!isConnected())
        return windows;
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 1024),
        nullptr));
    if (!reply || reply->format != 32)
        return windows;
    const auto *ids = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    windows.assign(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
    return windows;
}

// EWMH requests go to the root window with the substructure masks; without them the window manager
// would not receive the message.
void X11Desktop::sendToRoot(uint32_t window, const char *type, uint32_t first, uint32_t second)
{
    if (!isConnected())
        return;
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(type);
    message.data.data32[0] = first;
    message.data.data32[1] = second;
    xcb_send_event(m_connection, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(m_connection);
}

// Source 2: the user's own request (a pager), which the window manager always carries out.
void X11Desktop::switchTo(uint32_t workspace) { sendToRoot(m_root, "_NET_CURRENT_DESKTOP", workspace, 0); }

// The second data field is the source indication, 2, as in switchTo.
void X11Desktop::moveWindow(uint32_t window, uint32_t workspace)
{
    sendToRoot(window, "_NET_WM_DESKTOP", workspace, 2);
}

} // namespace tarnel::test
