#pragma once

#include <QUrl>

#include <functional>
#include <memory>

class QMainWindow;
class QSystemTrayIcon;

class QWidget;

namespace tarnel {

class QVXUserProfile;
class ScreenRegistry;

// The seam between the program's front (the sign-in screens, up before anything else) and the signed-in
// session (the SIP engine, chat, the address book, the main screen), which lives in a library of its own that
// the front opens when the start needs it (SessionLibrary, StartWindow). The front owns these declarations; the
// session library implements them and exports one C function, kSessionFactoryEntry, that returns its factory.

// What the front hands over when the session starts.
struct SessionStart {
    // The program's one main window, shown, with the login screen or the signed-in frame on display. The
    // session owns it from now on and keeps its frame: a login screen on display stays, with what is typed.
    std::unique_ptr<QMainWindow> window;
    // A sign-in that the login screen completed before the session was there: the session goes on with it.
    std::shared_ptr<QVXUserProfile> signedIn;
    // For a start that showed the signed-in frame: the stored record with its sealed values opened, which the
    // front did on a worker while the library loaded. The session takes it over rather than opening them again.
    std::shared_ptr<QVXUserProfile> storedRecord;
    // The application's tray icon (none where the desktop has no tray).
    QSystemTrayIcon *trayIcon = nullptr;
    // The user asked to quit (the window's Quit item).
    std::function<void()> quit;
};

// A running session: the window's controller and the desktop services it uses.
class Session
{
public:
    virtual ~Session() = default;
    // A URL of the program's scheme, as the application delegate hands it over.
    virtual void receiveURL(const QUrl &url) = 0;
    // The program is to quit: what the session's windows hold (a typed forwarding number) is asked about once;
    // `answer(true)` when the quit goes on, `answer(false)` when the user keeps the program.
    virtual void askToQuit(std::function<void(bool proceed)> answer) { answer(true); }
    // The quit goes on, its windows hidden: `done` once the session's own threads have ended (the media
    // thread may be loading its back end, which cannot be cut short), on the main thread.
    virtual void finishBeforeQuit(std::function<void()> done) { done(); }
    // The user asked for the program's window (a second start, the tray's Show, a link): it comes to the user as
    // an answered call does, onto the workspace they are on. False when the session cannot move it.
    virtual bool bringToUser(QWidget *window)
    {
        (void)window;
        return false;
    }
};

class SessionFactory
{
public:
    virtual ~SessionFactory() = default;
    // Every screen family of the program (the session's and the front's), into `registry`.
    virtual void registerScreens(ScreenRegistry &registry) = 0;
    // Called a turn of the event loop before startSession(): what the session's start would make first and
    // that takes long on its own is made here, so the two share no turn.
    virtual void prepareSession() {}
    virtual std::unique_ptr<Session> startSession(SessionStart start) = 0;
    // The libraries the session opens on their first call rather than with it (the SIP stack, the address
    // book's client, FFmpeg): opened from now on, off the main thread. The front asks once the session has
    // started, that is once its first screen is painted.
    virtual void loadDeferredLibraries() = 0;
};

// The session library's one exported symbol: extern "C" SessionFactory *tarnel_session_factory(), returning a
// factory that lives as long as the library.
inline constexpr char kSessionFactoryEntry[] = "tarnel_session_factory";
using SessionFactoryEntry = SessionFactory *(*)();

} // namespace tarnel
