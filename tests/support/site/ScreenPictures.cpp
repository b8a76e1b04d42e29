// tarnel_screen_pictures: pictures of the signed-in screens against the demo site, for docs/ and the README.
// Runs in a home the demo site prepared with --sign-in-client (scripts/screen-pictures.sh sets that up, under
// Xvfb and a bus of its own), builds the program's session as the session library does, and saves one picture
// per side-menu pane and one of a call to the answering extension.
//
//   tarnel_screen_pictures --out DIR [--only NAME[,NAME…]]
//
// Names: main, phonebook, chat, history, voicemail, meetme, in-call.
#include "account/StoredSecrets.h"
#include "calling/CallManager.h"
#include "calling/CodecManagerChoiceSink.h"
#include "foundation/net/TlsTrust.h"
#include "shell/QVKRootManager.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/session/ProgramScreens.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace tarnel;

namespace {

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    for (int waited = 0; waited < ms; waited += 100) {
        if (done())
            return true;
        waitMs(100);
    }
    return done();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnel"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Where the pictures go."),
                                 QStringLiteral("dir"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("Only these pictures (comma-separated)."),
                                  QStringLiteral("names"));
    parser.addOptions({out, only});
    parser.process(app);
    const QDir outDir(parser.value(out).isEmpty() ? QStringLiteral(".") : parser.value(out));
    const QStringList wanted = parser.value(only).split(QLatin1Char(','), Qt::SkipEmptyParts);
    auto wants = [&](const QString &name) { return wanted.isEmpty() || wanted.contains(name); };

    prepareStoredSecrets();
    net::prepareTrustedCertificates();
    registerProgramScreens(ScreenRegistry::shared());
    CodecManagerChoiceSink::install();

    DesktopRootWindowController controller(QVKRootManager::shared());
    QMainWindow &window = *controller.window();
    window.resize(1180, 760);
    controller.windowDidLoad();
    window.show();

    auto mainScreen = [&] { return qobject_cast<DesktopRootViewController *>(controller.rootVC()); };
    if (!waitUntil([&] { return mainScreen() != nullptr; }, 30000)) {
        std::fprintf(stderr, "screen pictures: the main screen did not come up (is the home signed in?)\n");
        return 1;
    }
    // Registration, the chat catch-up, the voicemail count and the pictures of the phonebook take a moment.
    waitMs(6000);

    int failures = 0;
    auto picture = [&](const QString &name) {
        const QString file = outDir.filePath(name + QStringLiteral(".png"));
        const bool saved = window.grab().save(file);
        std::printf("%s: %s\n", qPrintable(file), saved ? "saved" : "NOT saved");
        failures += saved ? 0 : 1;
    };
    if (wants(QStringLiteral("main")))
        picture(QStringLiteral("main"));

    const struct {
        const char *name;
        SideMenuState::MenuItem item;
    } panes[] = {{"phonebook", SideMenuState::MenuItem::phonebook},
                 {"chat", SideMenuState::MenuItem::chat},
                 {"history", SideMenuState::MenuItem::history},
                 {"voicemail", SideMenuState::MenuItem::voicemail},
                 {"meetme", SideMenuState::MenuItem::conference}};
    for (const auto &pane : panes) {
        if (!wants(QString::fromLatin1(pane.name)) || !mainScreen())
            continue;
        mainScreen()->showContentFor(pane.item);
        waitMs(3000);
        picture(QString::fromLatin1(pane.name));
    }

    if (wants(QStringLiteral("in-call"))) {
        if (mainScreen())
            mainScreen()->showContentFor(SideMenuState::MenuItem::call);
        CallManager *calls = QVKRootManager::shared().callManager();
        if (calls && calls->call(QStringLiteral("1101"))) {
            // 1101 answers after a second; the picture shows the call running.
            waitMs(5000);
            picture(QStringLiteral("in-call"));
        } else {
            std::fprintf(stderr, "screen pictures: no call could be placed\n");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
