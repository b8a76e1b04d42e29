// tarnel_screen_pictures: pictures of the signed-in screens against the demo site, for docs/ and the README.
// Runs in a home the demo site prepared with --sign-in-client (scripts/screen-pictures.sh sets that up, under
// Xvfb and a bus of its own), builds the program's session as the session library does, and saves one picture
// per side-menu pane and one of a call to the answering extension.
//
//   tarnel_screen_pictures --out DIR [--only NAME[,NAME…]] [--minimum]
//
// --minimum takes the pictures at the window's minimum size and lists, per picture, every shown control a
// keyboard reaches that has no name for a screen reader (a walk of the screens as a user at a small window
// with a screen reader meets them).
//
// Names: in-call, main, phonebook, chat, chat-room, chat-gallery, chat-gallery-copying, chat-gallery-preview,
// chat-details, maps-location-picker, maps-preview, voicemail, meetme.
#include "account/StoredSecrets.h"
#include "calling/CallListModel.h"
#include "calling/CallManager.h"
#include "calling/CodecManagerChoiceSink.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "foundation/AppInfo.h"
#include "foundation/net/TlsTrust.h"
#include "shell/QVKRootManager.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/Theme.h"
#include "chatstore/QVGroupConversation.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/chat/room/FloatingDayHeader.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/TransferPane.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/session/ProgramScreens.h"
#include "ui/settings/SettingsWidgets.h"

#include <linphone++/linphone.hh>

#include <QApplication>
#include <QCommandLineParser>
#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QEventLoop>
#include <QMainWindow>
#include <QKeyEvent>
#include <QTimer>
#include <QWheelEvent>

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

// The pictures' program waits as long as the tests' default wait (test::kStateWaitMs): a busy machine's pace.
bool waitUntil(const std::function<bool()> &done, int ms = 30000)
{
    for (int waited = 0; waited < ms; waited += 100) {
        if (done())
            return true;
        waitMs(100);
    }
    return done();
}

// Shown controls a keyboard reaches with no name a screen reader can say, printed; their count.
int unnamedControls(QWidget &window, const QString &picture)
{
    int unnamed = 0;
    for (QWidget *w : window.findChildren<QWidget *>()) {
        if (!w->isVisibleTo(&window) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        if (face && !face->text(QAccessible::Name).trimmed().isEmpty())
            continue;
        std::printf("%s: unnamed %s \"%s\" at %dx%d\n", qPrintable(picture), w->metaObject()->className(),
                    qPrintable(w->objectName()), w->mapTo(&window, QPoint()).x(), w->mapTo(&window, QPoint()).y());
        ++unnamed;
    }
    return unnamed;
}

// The bubble of a row of the room's list.
bubbles::BubbleContent bubbleAt(QVKChatRoomViewController &room, int row)
{
    return room.room().rows()->index(row, 0).data(MessageWindowModel::BubbleRole).value<bubbles::BubbleContent>();
}

int rowWhere(QVKChatRoomViewController &room, const std::function<bool(const bubbles::BubbleContent &)> &test)
{
    MessageRowsModel *rows = room.room().rows();
    for (int row = rows ? rows->rowCount() - 1 : -1; row >= 0; --row)
        if (test(bubbleAt(room, row)))
            return row;
    return -1;
}

// One of the demo's everyday paths, as the user takes it in the room: said on standard error, a failure counted.
int check(const char *what, bool passed)
{
    std::fprintf(stderr, "demo check: %s: %s\n", what, passed ? "yes" : "NO");
    return passed ? 0 : 1;
}

// In the answering extension's room: the PDF the user sent downloads and its bubble offers it; a file chosen with
// the paper clip in Qt's own dialog reaches the extension; a text shows sent, then read (the extension confirms);
// the team room lists both of its unread messages.
int checkChatRoom(QVKChatRoomViewController &room, ConversationPresenting &presenting,
                  const std::shared_ptr<chatstore::QVChatDatabaseManager> &database)
{
    int failures = 0;
    const int pdf = rowWhere(room, [](const bubbles::BubbleContent &c) { return c.fileName == "Team agenda.pdf"; });
    if (pdf >= 0 && !bubbleAt(room, pdf).downloaded()) {
        RoomBubbleActions::of(room).handle(bubbles::BubbleAction::download, bubbleAt(room, pdf).uid);
        failures += check("the received PDF downloads and its bubble offers it",
                          waitUntil([&] { return bubbleAt(room, pdf).downloaded(); }));
    } else {
        failures += check("the PDF is listed and not on disk before", false);
    }

    QTemporaryDir folder;
    const QString notes = folder.filePath(QStringLiteral("meeting notes.txt"));
    QFile file(notes);
    if (file.open(QIODevice::WriteOnly))
        file.write("Notes of the harbour office move.\n");
    file.close();
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    room.attachmentButton()->click();
    waitMs(500);
    if (auto *dialog = room.findChild<QFileDialog *>()) {
        dialog->setDirectory(folder.path());
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
            name->setText(QFileInfo(notes).fileName());
            QTest::keyClick(name, Qt::Key_Return);
        }
    }
    waitMs(500);
    failures += check("the paper clip attaches the chosen file", room.room().attachmentURLs().size() == 1);
    room.room().send();
    const auto notesRow = [&] {
        return rowWhere(room, [](const bubbles::BubbleContent &c) { return c.fileName == "meeting notes.txt"; });
    };
    failures += check("the attached file is sent and the extension reads it", waitUntil([&] {
                          const int row = notesRow();
                          return row >= 0 && bubbleAt(room, row).delivery == bubbles::QVKMessageDeliveryState::read;
                      }));

    // An answer to Nora's note: its bubble quotes the note, with her picture and name.
    const int noteRow =
        rowWhere(room, [](const bubbles::BubbleContent &c) { return c.text == "Call me on 1101, I always pick up."; });
    if (noteRow >= 0)
        room.room().setReplyMessage(room.room().window()->messageWith(bubbleAt(room, noteRow).uid));
    room.room().setText(QStringLiteral("See you at the stand-up."));
    room.room().send();
    failures += check("the answer quotes the note it answers", waitUntil([&] {
                          const int row = rowWhere(room, [](const bubbles::BubbleContent &c) {
                              return c.text == "See you at the stand-up.";
                          });
                          return row >= 0 && bubbleAt(room, row).hasReply && !bubbleAt(room, row).replyName.isEmpty();
                      }));
    // A web address in a message is a link.
    room.room().setText(QStringLiteral("The minutes are at https://zelvo.example/minutes"));
    room.room().send();
    failures += check("a web address in a text is a link", waitUntil([&] {
                          const int row = rowWhere(room, [](const bubbles::BubbleContent &c) {
                              return c.text.startsWith("The minutes are at");
                          });
                          return row >= 0
                              && room.bubbleParts().delegate->linksOf(room.room().rows()->index(row, 0))
                              == QStringList{"https://zelvo.example/minutes"};
                      }));
    const auto textRow = [&] {
        return rowWhere(room, [](const bubbles::BubbleContent &c) { return c.text == "See you at the stand-up."; });
    };
    QList<bubbles::QVKMessageDeliveryState> seen;
    waitUntil([&] {
        const int row = textRow();
        if (row >= 0 && (seen.isEmpty() || seen.last() != bubbleAt(room, row).delivery))
            seen << bubbleAt(room, row).delivery;
        return !seen.isEmpty() && seen.last() == bubbles::QVKMessageDeliveryState::read;
    });
    failures += check("an own text shows read by the extension", !seen.isEmpty() && seen.last() == bubbles::QVKMessageDeliveryState::read);
    std::fprintf(stderr, "demo check: the text's states in order:");
    for (bubbles::QVKMessageDeliveryState state : seen)
        std::fprintf(stderr, " %d", int(state));
    std::fprintf(stderr, "\n");

    chatstore::QVConversationPtr team;
    if (database)
        for (const chatstore::QVConversationPtr &c : database->allConversations())
            if (std::dynamic_pointer_cast<chatstore::QVGroupConversation>(c))
                team = c;
    const chatstore::QVConversationPtr back = room.room().conversation();
    if (team) {
        presenting.showConversation(team);
        const auto listed = [&](const char *text) {
            return rowWhere(room, [text](const bubbles::BubbleContent &c) { return c.text == text; }) >= 0;
        };
        failures +=
            check("the team room lists both unread messages",
                  waitUntil([&] { return listed("Stand-up moved to 10:30.") && listed("OK, see you at stand-up."); }));
        presenting.showConversation(back);
        waitMs(2000);
    } else {
        failures += check("the team room is there", false);
    }
    return failures;
}

// The room as the picture shows it: a reply begun to the harbour picture (its thumbnail in the composer's reply
// panel) and the list just scrolled by the wheel, so the day floats over it.
void stageChatRoomPicture(QVKChatRoomViewController &room)
{
    const int picture = rowWhere(room, [](const bubbles::BubbleContent &c) { return c.fileName == "harbour.jpg"; });
    if (picture >= 0)
        room.room().setReplyMessage(room.room().window()->messageWith(bubbleAt(room, picture).uid));
    room.messageOutlineView()->scrollToBottom();
    waitMs(1500);
    room.floatingDayHeader()->hideTimer().setInterval(60 * 1000);
    QWidget *viewport = room.messageOutlineView()->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 40), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
    waitMs(500);
    check("the day floats over the scrolled list", room.floatingDayHeader()->isShown());
}

void unstageChatRoomPicture(QVKChatRoomViewController &room)
{
    room.floatingDayHeader()->hideTimer().setInterval(FloatingDayHeader::kHideDelayMs);
    room.floatingDayHeader()->hide();
    room.room().setReplyMessage(nullptr);
}

// Forward… from a message's context menu: the picker opens, the copy goes to the calling extension's
// conversation, and the room shows that conversation.
int checkForward(QVKChatRoomViewController &room)
{
    const int row = rowWhere(room, [](const bubbles::BubbleContent &c) { return c.text == "See you at the stand-up."; });
    if (row < 0)
        return check("a message to forward", false);
    room.messageOutlineView()->setCurrentIndex(room.room().rows()->index(row, 0));
    for (QAction *action : room.messageOutlineView()->actions())
        if (action->text() == chatText(QStringLiteral("com.corvanta.chat.room.forward")))
            action->trigger();
    waitMs(1000);
    auto *picker = qobject_cast<QVKForwardMessageChatListViewController *>(room.presentedSheet());
    int failures = check("Forward... opens the picker", picker != nullptr);
    if (!picker)
        return failures;
    int target = -1;
    const auto &rows = picker->picker().rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].conversation && rows[i].conversation->remoteContact()
            && rows[i].conversation->remoteContact()->userId() == QLatin1String("1102"))
            target = int(i);
    if (target < 0)
        return failures + check("the calling extension's conversation is offered", false);
    picker->picker().chooseRow(target);
    failures += check("the room shows the forward's target", waitUntil([&] {
                          const auto c = room.room().conversation();
                          return c && c->remoteContact() && c->remoteContact()->userId() == QLatin1String("1102");
                      }));
    failures += check("the forwarded text is sent there", waitUntil([&] {
                          const int sent = rowWhere(room, [](const bubbles::BubbleContent &c) {
                              return c.text == "See you at the stand-up." && c.forwarded;
                          });
                          return sent >= 0 && bubbleAt(room, sent).delivery != bubbles::QVKMessageDeliveryState::sending;
                      }));
    return failures;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    tarnel::Theme::useInstalledIconThemeAsFallback();
    QCoreApplication::setApplicationName(QStringLiteral("tarnel"));
    // The about window shows the build number: the same in every picture, whichever commit took them.
    tarnel::app::setBuildVersionString(QStringLiteral("1000"));
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Where the pictures go."),
                                 QStringLiteral("dir"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("Only these pictures (comma-separated)."),
                                  QStringLiteral("names"));
    const QCommandLineOption minimum(QStringLiteral("minimum"),
                                     QStringLiteral("At the window's minimum size, listing unnamed controls."));
    parser.addOptions({out, only, minimum});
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
    const bool atMinimum = parser.isSet(minimum);
    window.resize(1180, 760);
    controller.windowDidLoad();
    window.show();
    if (atMinimum)
        window.resize(window.minimumSize());

    auto mainScreen = [&] { return qobject_cast<DesktopRootViewController *>(controller.rootVC()); };
    if (!waitUntil([&] { return mainScreen() != nullptr; }, 30000)) {
        std::fprintf(stderr, "screen pictures: the main screen did not come up (is the home signed in?)\n");
        return 1;
    }
    int failures = 0;
    auto picture = [&](const QString &name) {
        if (atMinimum) {
            window.resize(window.minimumSize());
            waitMs(300);
            failures += unnamedControls(window, name);
        }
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
        waitUntil([&] { return ringing() != nullptr; });
        if (auto call = ringing())
            calls->accept(call, false);
        else if (calls)
            calls->call(QStringLiteral("1101"));
        if (waitUntil([&] { return calls && calls->core() && calls->core()->getCallsNb() > 0; })) {
            waitMs(4000);
            picture(QStringLiteral("in-call"));
            calls->core()->terminateAllCalls();
            waitUntil([&] { return mainScreen() && controller.contentViewController() == mainScreen(); });
        } else {
            std::fprintf(stderr, "screen pictures: no call to show\n");
            ++failures;
        }
    }
    // A call to 1101 with the call list and the transfer pane open (1103 typed), at the window's smallest usual
    // size; then 1103 called as well and the two merged, which the site bridges as the PBX does.
    if (wants(QStringLiteral("in-call-transfer")) || wants(QStringLiteral("in-call-conference"))) {
        CallManager *calls = QVKRootManager::shared().callManager();
        const QSize sizeBefore = window.size();
        if (!atMinimum)
            window.resize(1024, 700);
        using SipState = linphone::Call::State;
        // Registered first; 1102's greeting call (unless the first picture took it) is declined.
        waitUntil(
            [&] {
                const auto core = calls ? calls->core() : nullptr;
                return core && core->getDefaultAccount()
                    && core->getDefaultAccount()->getState() == linphone::RegistrationState::Ok;
            },
            30000);
        if (calls && calls->core() && !wants(QStringLiteral("in-call"))) {
            auto ringing = [&]() -> std::shared_ptr<linphone::Call> {
                for (const auto &call : calls->core()->getCalls())
                    if (call->getState() == SipState::IncomingReceived)
                        return call;
                return nullptr;
            };
            waitUntil([&] { return ringing() != nullptr; });
            if (const auto call = ringing())
                call->decline(linphone::Reason::Declined);
            waitUntil([&] { return calls->core()->getCallsNb() == 0; });
            waitUntil([&] { return mainScreen() && controller.contentViewController() == mainScreen(); });
        }
        const auto to1101 = calls ? calls->call(QStringLiteral("1101")) : nullptr;
        auto callWindow = [&] { return qobject_cast<QVKRootInCallViewController *>(controller.rootInCallVC()); };
        const bool up = to1101 && waitUntil([&] { return to1101->getState() == SipState::StreamsRunning; })
            && waitUntil([&] { return callWindow() && callWindow()->isVisible(); });
        if (up) {
            QVKInCallViewController *screen = callWindow()->inCallVC();
            screen->moreButton()->click();
            screen->callListButton()->click();
            if (wants(QStringLiteral("in-call-transfer"))) {
                screen->transferButton()->click();
                for (const QChar key : QStringLiteral("1103"))
                    callWindow()->transferVC()->keyButton(key)->click();
                waitMs(1500);
                picture(QStringLiteral("in-call-transfer"));
                callWindow()->transferVC()->closeButton()->click();
            }
            if (wants(QStringLiteral("in-call-conference"))) {
                const auto to1103 = calls->call(QStringLiteral("1103"));
                CallListModel *list = callWindow()->callList();
                int row1101 = -1;
                const bool both =
                    to1103 && waitUntil([&] {
                        return to1103->getState() == SipState::StreamsRunning && to1101->getState() == SipState::Paused;
                    })
                    && waitUntil([&] {
                           row1101 = -1;
                           for (int row = 0; row < list->rowCount(); ++row)
                               row1101 = list->callAt(row)->sipCall() == to1101 ? row : row1101;
                           return row1101 >= 0 && list->rowCount() == 2;
                       });
                if (both && callWindow()->callListVC()->logic()->merge(list->callAt(row1101))
                    && waitUntil([&] { return list->conferenceConfirmed(); })) {
                    waitMs(4000);
                    picture(QStringLiteral("in-call-conference"));
                } else {
                    std::fprintf(stderr, "screen pictures: 1101 and 1103 were not bridged into a conference\n");
                    ++failures;
                }
            }
        } else {
            std::fprintf(stderr, "screen pictures: no call to 1101\n");
            ++failures;
        }
        if (calls && calls->core())
            calls->core()->terminateAllCalls();
        waitUntil([&] { return mainScreen() && controller.contentViewController() == mainScreen(); });
        window.resize(sizeBefore);
    }
    // The chat catch-up, the voicemail count and the pictures of the phonebook take a moment.
    waitMs(5000);
    if (wants(QStringLiteral("main")))
        picture(QStringLiteral("main"));

    // The settings window as the preferences item opens it, its logging entry opened over the list, and the
    // about window of the help menu: each a window of its own, in its default size.
    auto windowPicture = [&](QWidget *shown, const QString &name) {
        if (!shown) {
            std::fprintf(stderr, "screen pictures: no window for %s\n", qPrintable(name));
            ++failures;
            return;
        }
        waitMs(500);
        const QString file = outDir.filePath(name + QStringLiteral(".png"));
        const bool saved = shown->grab().save(file);
        std::printf("%s: %s\n", qPrintable(file), saved ? "saved" : "NOT saved");
        failures += saved ? 0 : 1;
    };
    if (!atMinimum && (wants(QStringLiteral("settings-window")) || wants(QStringLiteral("settings-logging")))) {
        controller.showSettingsWindow();
        auto *settings = qobject_cast<QVKSettingsWindow *>(controller.settingsWindow());
        if (wants(QStringLiteral("settings-window")))
            windowPicture(settings, QStringLiteral("settings-window"));
        if (settings && settings->settingsList() && wants(QStringLiteral("settings-logging"))) {
            QVKSettingsViewController *list = settings->settingsList();
            for (int row = 0; row < list->tableView()->count(); ++row)
                if (qobject_cast<QVKLoggingSettingsViewController *>(list->presentedScreen()) == nullptr
                    && list->tableView()->item(row)->text().contains(QStringLiteral("Logging"), Qt::CaseInsensitive))
                    list->openRow(row);
            waitUntil([&] { return qobject_cast<QVKLoggingSettingsViewController *>(list->presentedScreen()); });
            waitMs(700); // the opening's slide
            windowPicture(qobject_cast<QVKLoggingSettingsViewController *>(list->presentedScreen()) ? settings
                                                                                                      : nullptr,
                          QStringLiteral("settings-logging"));
        }
        if (settings)
            settings->close();
    }
    if (!atMinimum && wants(QStringLiteral("settings-about"))) {
        controller.showAboutWindow();
        windowPicture(controller.aboutWindow(), QStringLiteral("settings-about"));
        if (controller.aboutWindow())
            controller.aboutWindow()->close();
    }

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
         || wants(QStringLiteral("chat-gallery-preview")) || wants(QStringLiteral("chat-gallery-copying"))
         || wants(QStringLiteral("chat-details")) || wants(QStringLiteral("maps-location-picker"))
         || wants(QStringLiteral("maps-preview")))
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
            auto *room = mainScreen()->findChild<QVKChatRoomViewController *>();
            if (room && wants(QStringLiteral("chat-room")))
                failures += checkChatRoom(*room, *presenting, database);
            if (room && wants(QStringLiteral("chat-room")))
                stageChatRoomPicture(*room);
            if (wants(QStringLiteral("chat-room")))
                picture(QStringLiteral("chat-room"));
            if (room && wants(QStringLiteral("chat-room")))
                unstageChatRoomPicture(*room);
            if (room && wants(QStringLiteral("chat-room")))
                failures += checkForward(*room);
            // The media gallery of the conversation, as its title-bar button opens it, and its preview panel on
            // the first picture (else the last file on disk).
            const bool galleryPreview = wants(QStringLiteral("chat-gallery-preview"));
            const bool galleryCopying = wants(QStringLiteral("chat-gallery-copying"));
            if (room && (wants(QStringLiteral("chat-gallery")) || galleryPreview || galleryCopying)) {
                // Nora's conversation again (the forward check may have left another one open), then its
                // gallery as the title bar's Media button opens it.
                presenting->showConversation(nora);
                waitMs(3000);
                RoomBubbleActions::of(*room).presentGallery();
                waitMs(3000);
                if (wants(QStringLiteral("chat-gallery")))
                    picture(QStringLiteral("chat-gallery"));
                QVKMediaGalleryViewController *gallery = RoomBubbleActions::of(*room).gallery();
                if (galleryCopying && gallery && gallery->collectionView()->model()) {
                    // Download all of every item, caught a third of the way: a copy held at that point (a real
                    // one of the demo's small files would be over before the picture).
                    QAbstractItemModel *items = gallery->collectionView()->model();
                    for (int r = 0; r < items->rowCount(); ++r)
                        items->setData(items->index(r, 0), Qt::Checked, Qt::CheckStateRole);
                    auto copy = std::make_shared<CopyProgress>(std::max(items->rowCount(), 2));
                    FileWorkProgress::shared().track(copy);
                    copy->setBytesTotal(3'000'000);
                    copy->wrote(1'150'000);
                    copy->fileDone();
                    FileWorkProgress::shared().refresh();
                    waitMs(500);
                    picture(QStringLiteral("chat-gallery-copying"));
                    copy->finish();
                    FileWorkProgress::shared().refresh();
                    for (int r = 0; r < items->rowCount(); ++r)
                        items->setData(items->index(r, 0), Qt::Unchecked, Qt::CheckStateRole);
                    waitMs(300);
                }
                if (galleryPreview && gallery && gallery->collectionView()->model()) {
                    const QAbstractItemModel *items = gallery->collectionView()->model();
                    int row = -1;
                    for (int r = items->rowCount() - 1; r >= 0; --r) {
                        const QModelIndex index = items->index(r, 0);
                        const bool picture = index.data(MediaGalleryModel::KindRole).toString() == QLatin1String("image")
                            && !index.data(MediaGalleryModel::ThumbnailPathRole).toString().isEmpty();
                        if (picture || (row < 0 && index.data(MediaGalleryModel::DownloadedRole).toBool()))
                            row = r;
                    }
                    gallery->openPreview(std::max(row, 0));
                    waitMs(2000);
                    if (!gallery->previewPanel()) {
                        std::fprintf(stderr, "screen pictures: the gallery's preview did not open\n");
                        ++failures;
                    }
                    picture(QStringLiteral("chat-gallery-preview"));
                    if (QWidget *panel = gallery->previewPanel()) {
                        QKeyEvent close(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                        QApplication::sendEvent(panel, &close);
                        waitMs(500);
                    }
                } else if (galleryPreview) {
                    std::fprintf(stderr, "screen pictures: no gallery to preview\n");
                    ++failures;
                }
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : room, &escape);
                waitMs(1000);
            }
            // The location picker as the composer's place button opens it over the room, then the map of the place
            // Nora's conversation holds, as a click on its bubble opens it (a window of its own).
            if (room && wants(QStringLiteral("maps-location-picker"))) {
                presenting->showConversation(nora);
                waitMs(3000);
                room->presentLocationPicker();
                waitMs(4000);
                picture(QStringLiteral("maps-location-picker"));
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : room, &escape);
                waitMs(1000);
            }
            if (room && wants(QStringLiteral("maps-preview"))) {
                presenting->showConversation(nora);
                waitMs(3000);
                const int place = rowWhere(*room, [](const bubbles::BubbleContent &bubble) {
                    return bubble.kind == bubbles::BubbleKind::location;
                });
                QWidget *map = nullptr;
                if (place >= 0 && RoomBubbleActions::of(*room).handle(bubbles::BubbleAction::showMap,
                                                                      bubbleAt(*room, place).uid)) {
                    waitMs(4000);
                    for (QWidget *top : QApplication::topLevelWidgets())
                        if (top->isVisible() && top->inherits("tarnel::maps::QVKMapPreviewViewController"))
                            map = top;
                }
                if (map) {
                    const QString file = outDir.filePath(QStringLiteral("maps-preview.png"));
                    const bool saved = map->grab().save(file);
                    std::printf("%s: %s\n", qPrintable(file), saved ? "saved" : "NOT saved");
                    failures += saved ? 0 : 1;
                    map->close();
                    waitMs(500);
                } else {
                    std::fprintf(stderr, "screen pictures: the map of Nora's place did not open\n");
                    ++failures;
                }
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
