#pragma once

#include <QMap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QProcess;
struct xcb_connection_t;

namespace tarnel::test {

// An X display of the test's own (Xvfb) managed by a real window manager with workspaces (openbox or fluxbox,
// whose ways of giving new windows the keyboard differ), for what only a window manager shows: the workspace a window is on, the frame around it, which window has the keyboard. Both are
// peers (they end with the test program). The test program itself stays on the offscreen platform: the windows
// under test run in a child of it (support/ChildProcess.h) started with environment(). Main thread.
class WindowManagerDisplay
{
public:
    enum class Manager { openbox, fluxbox };
    struct Options {
        QSize screen{1600, 1000};
        int workspaces = 2;
        Manager manager = Manager::openbox;
    };

    WindowManagerDisplay();
    ~WindowManagerDisplay();
    WindowManagerDisplay(const WindowManagerDisplay &) = delete;
    WindowManagerDisplay &operator=(const WindowManagerDisplay &) = delete;

    // Whether Xvfb and the window manager are installed.
    static bool isAvailable(Manager manager = Manager::openbox);
    static QString nameOf(Manager manager);
    // Starts the display, then the window manager, and waits until it manages the screen with its workspaces;
    // false (with the reason in `error`) when either does not come up.
    bool start(const Options &options, QString *error = nullptr);
    bool start(QString *error = nullptr) { return start(Options(), error); }
    void stop();

    // ":<n>"
    QString display() const { return m_display; }
    // What a child process needs to put its windows on this display.
    QMap<QString, QString> environment() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_manager;
    qint64 m_serverPid = 0;
    qint64 m_managerPid = 0;
    QString m_display;
};

// The window manager's workspaces and frames as a pager sees them (EWMH), over an X connection of the caller's
// own: what the test reads, and the user's own moves (switching workspace, taking a window to another one).
class X11Desktop
{
public:
    explicit X11Desktop(const QString &display);
    ~X11Desktop();
    X11Desktop(const X11Desktop &) = delete;
    X11Desktop &operator=(const X11Desktop &) = delete;

    bool isConnected() const;
    // A window manager that speaks EWMH runs (its check window is up).
    bool windowManagerRuns();
    std::optional<uint32_t> workspaceCount();
    std::optional<uint32_t> currentWorkspace();
    std::optional<uint32_t> workspaceOf(uint32_t window);
    // The frame the window manager drew around the window, on the root: none while it has none.
    std::optional<QRect> frameOf(uint32_t window);
    // The managed windows, bottom to top, as the window manager stacks them (_NET_CLIENT_LIST_STACKING).
    std::vector<uint32_t> stacking();
    // As the user does with a pager or the window manager's keys.
    void switchTo(uint32_t workspace);
    void moveWindow(uint32_t window, uint32_t workspace);

private:
    uint32_t atom(const char *name);
    std::optional<uint32_t> cardinal(uint32_t window, const char *property);
    void sendToRoot(uint32_t window, const char *type, uint32_t first, uint32_t second);

    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
};

} // namespace tarnel::test
