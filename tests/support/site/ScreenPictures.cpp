// tarnel_screen_pictures: pictures of the signed-in screens against the demo site, for docs/ and the README.
// Runs in a home the demo site prepared with --sign-in-client (scripts/screen-pictures.sh sets that up, under
// Xvfb and a bus of its own), builds the program's session as the session library does, and saves one picture
// per side-menu pane and one of a call to the answering extension.
//
//   tarnel_screen_pictures --out DIR [--only NAME[,NAME…]]
//
// Names: in-call, main, phonebook, chat, chat-room, chat-gallery, chat-details, voicemail, meetme.
#include "account/StoredSecrets.h"
#include "calling/CallManager.h"
#include "calling/CodecManagerChoiceSink.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "foundation/net/TlsTrust.h"
#include "shell/QVKRootManager.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "chatstore/QVGroupConversation.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/MainWindowControlling.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/session/ProgramScreens.h"

#include <linphone++/linphone.hh>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QMainWindow>
#include <QKeyEvent>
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
    tarnel::Theme::useInstalledIconThemeAsFallback();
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
    int failures = 0;
    auto picture = [&](const QString &name) {
        const QString file = outDir.filePath(name + QStringLiteral(".png"));
        const bool saved = window.grab().save(file);
        std::printf("%s: %s\n", qPrintable(file), saved ? "saved" : "NOT saved");
        failures += saved ? 0 : 1;
    };
    if (wants(QStringLiteral("in-call"))) {
        // 1102 calls once the user is registered: the picture is of that call answered. When its call has
        // come and gone already, the user calls 1101, who answers after a second.
        CallManager *calls = QVKRootManager::shared().callManager();
        auto ringing = [&]() -> std::shared_ptr<linphone::Call> {
            if (!calls || !calls->core())
                return nullptr;
            for (const auto &call : calls->core()->getCalls())
                if (call->getState() == linphone::Call::State::IncomingReceived)
                    return call;
            return nullptr;
        };
        waitUntil([&] { return ringing() != nullptr; }, 15000);
        if (auto call = ringing())
            calls->accept(call, false);
        else if (calls)
            calls->call(QStringLiteral("1101"));
        if (waitUntil([&] { return calls && calls->core() && calls->core()->getCallsNb() > 0; }, 10000)) {
            waitMs(4000);
            picture(QStringLiteral("in-call"));
            calls->core()->terminateAllCalls();
            waitUntil([&] { return mainScreen() && controller.contentViewController() == mainScreen(); }, 10000);
        } else {
            std::fprintf(stderr, "screen pictures: no call to show\n");
            ++failures;
        }
    }
    // The chat catch-up, the voicemail count and the pictures of the phonebook take a moment.
    waitMs(5000);
    if (wants(QStringLiteral("main")))
        picture(QStringLiteral("main"));

    // As a click on the side menu's row does: the row is selected and its pane shown.
    auto choose = [&](SideMenuState::MenuItem item) {
        QVKMenuTableView *table = mainScreen()->menuVC()->tableView();
        for (int row = 0; row < table->count(); ++row)
            if (table->item(row)->data(Qt::UserRole).toInt() == int(item))
                emit table->rowTriggered(row);
    };
    const struct {
        const char *name;
        SideMenuState::MenuItem item;
    } panes[] = {{"phonebook", SideMenuState::MenuItem::phonebook},
                 {"chat", SideMenuState::MenuItem::chat},
                 {"voicemail", SideMenuState::MenuItem::voicemail},
                 {"history", SideMenuState::MenuItem::history},
                 {"meetme", SideMenuState::MenuItem::conference}};
    for (const auto &pane : panes) {
        if (!wants(QString::fromLatin1(pane.name)) || !mainScreen())
            continue;
        choose(pane.item);
        waitMs(3000);
        picture(QString::fromLatin1(pane.name));
    }

    // The answering extension's conversation in the chat room: its older page brings the seeded picture, PDF,
    // voice note and place as bubbles.
    if ((wants(QStringLiteral("chat-room")) || wants(QStringLiteral("chat-gallery"))
         || wants(QStringLiteral("chat-details")))
        && mainScreen()) {
        choose(SideMenuState::MenuItem::chat);
        waitMs(1000);
        auto *presenting = dynamic_cast<ConversationPresenting *>(mainScreen()->currentContent());
        const auto database = QVKRootManager::shared().databaseManager();
        chatstore::QVConversationPtr nora;
        if (database)
            for (const chatstore::QVConversationPtr &c : database->allConversations())
                if (c->remoteContact() && c->remoteContact()->userId() == QLatin1String("1101"))
                    nora = c;
        if (presenting && nora) {
            presenting->showConversation(nora);
            waitMs(5000);
            if (wants(QStringLiteral("chat-room")))
                picture(QStringLiteral("chat-room"));
            // The media gallery of the conversation, as its shortcut opens it from the message list.
            auto *room = mainScreen()->findChild<QVKChatRoomViewController *>();
            if (room && wants(QStringLiteral("chat-gallery"))) {
                for (QAction *action : room->messageOutlineView()->actions())
                    if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M))
                        action->trigger();
                waitMs(3000);
                picture(QStringLiteral("chat-gallery"));
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : room, &escape);
                waitMs(1000);
            }
            // The team's group details.
            chatstore::QVConversationPtr team;
            if (database)
                for (const chatstore::QVConversationPtr &c : database->allConversations())
                    if (std::dynamic_pointer_cast<chatstore::QVGroupConversation>(c))
                        team = c;
            if (room && team && wants(QStringLiteral("chat-details"))) {
                presenting->showConversation(team);
                waitMs(3000);
                room->presentDetails();
                waitMs(3000);
                picture(QStringLiteral("chat-details"));
            }
        } else {
            std::fprintf(stderr, "screen pictures: no conversation with 1101 to show\n");
            ++failures;
        }
    }

    return failures == 0 ? 0 : 1;
}
