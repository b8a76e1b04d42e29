// The screens' own dialogs beside a live call, in the program's main window signed in against the demo site (its
// platform server, kamailio and played extensions, run as `make demo` runs them): for each screen, its dialog is
// opened through the screen's own action (a button, the action the button runs), a desk phone calls, and the
// call is answered in its ring window; then Mute, Hold and Hang Up are clicked on the in-call screen through the
// window system, as a user's clicks come (a window a modal dialog blocks takes none of them), or the call is hung
// up with Alt+H, from the call's window or from the dialog with the keyboard in its field. The dialog stays open
// meanwhile, with what the user typed into it.
#include "calling/CallManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "shell/QVKRootManager.h"
#include "support/DemoSiteProcess.h"
#include "support/TestKit.h"
#include "helpers/DemoSiteWindowTest.h"
#include "ui/calls/CallHistoryWidgets.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/ScreenServices.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/QVKIncomingScreenViewController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/SideMenuState.h"
#include "ui/meetme/MeetMeScreens.h"
#include "ui/phonebook/PhonebookWidgets.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/QVKLoginViewController.h"
#include "ui/voicemail/VoicemailScreens.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <functional>
#include <optional>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using SipState = linphone::Call::State;

class DialogsBesideCallsTest : public DemoSiteWindowTest
{
public:
    void SetUp() override
    {
        startSite();
        if (HasFatalFailure() || IsSkipped())
            return;
        openWindow();
    }

    // As a click on the side menu's row does; the pane it shows.
    QWidget *choose(SideMenuState::MenuItem item)
    {
        QVKMenuTableView *table = mainScreen()->menuVC()->tableView();
        for (int row = 0; row < table->count(); ++row)
            if (table->item(row)->data(Qt::UserRole).toInt() == int(item)) {
                emit table->rowTriggered(row);
                drainEvents();
                return mainScreen()->currentContent();
            }
        ADD_FAILURE() << "no side menu row " << int(item);
        return nullptr;
    }

    // A click as the window system delivers it: to the window under it, which a modal dialog may block.
    static void clickThroughWindow(QWidget *button)
    {
        QWidget *top = button->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, button->mapTo(top, button->rect().center()));
    }

    // The ring window of the call ringing now, once it shows.
    QVKIncomingScreenViewController *ringWindow() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *ring = qobject_cast<QVKIncomingScreenViewController *>(w); ring && ring->isVisible())
                return ring;
        return nullptr;
    }

    // How the user hangs up.
    enum class HangUp {
        click,
        // Alt+H in the window answering brought forward.
        altHInCallWindow,
        // Alt+H back in the dialog, the keyboard in the field the user typed into.
        altHInDialog,
    };

    // The desk phone calls; the user answers in the ring window, then mutes, holds and hangs up on the in-call
    // screen, each a click through the window system (or hangs up with Alt+H).
    void answerMuteHoldAndHangUp(HangUp hangUp, QWidget *dialog)
    {
        core()->enableMic(true);
        ASSERT_TRUE(deskPhone->core()->invite(
            QStringLiteral("sip:1000@127.0.0.1:%1").arg(sipPort()).toStdString()));
        QVKIncomingScreenViewController *ring = nullptr;
        ASSERT_EVENTUALLY((ring = ringWindow()) != nullptr, true) << "no ring window";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(ring, tarnel::test::kStateWaitMs));
        clickThroughWindow(ring->answerButton());
        std::shared_ptr<linphone::Call> call;
        const auto streams = [&] {
            call = core()->getCurrentCall();
            return call && call->getState() == SipState::StreamsRunning && inCallShown();
        };
        ASSERT_EVENTUALLY(streams(), true) << "Answer in the ring window did nothing";
        QVKInCallViewController *screen = inCallWindow()->inCallVC();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen->window(), tarnel::test::kStateWaitMs));
        clickThroughWindow(screen->muteButton());
        EXPECT_EVENTUALLY(core()->micEnabled(), false) << "Mute did nothing";
        clickThroughWindow(screen->pauseButton());
        EXPECT_EVENTUALLY(call->getState(), SipState::Paused) << "Hold did nothing";
        if (hangUp == HangUp::altHInCallWindow) {
            EXPECT_EVENTUALLY(QApplication::activeWindow() == window(), true)
                << "answering left the call's window behind";
            QTest::keyClick(window()->windowHandle(), Qt::Key_H, Qt::AltModifier);
        } else if (hangUp == HangUp::altHInDialog) {
            QLineEdit *typedInto = nullptr;
            for (QLineEdit *field : dialog->findChildren<QLineEdit *>())
                if (!typedInto && !field->text().isEmpty())
                    typedInto = field;
            ASSERT_NE(typedInto, nullptr) << "nothing typed into the dialog";
            dialog->activateWindow();
            typedInto->setFocus(Qt::MouseFocusReason);
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog, tarnel::test::kStateWaitMs));
            QTest::keyClick(dialog->windowHandle(), Qt::Key_H, Qt::AltModifier);
        } else {
            clickThroughWindow(screen->hangUpButton());
        }
        EXPECT_EVENTUALLY(liveCalls(), 0) << "Hang Up did nothing";
        if (liveCalls() > 0)
            core()->terminateAllCalls();
        ASSERT_EVENTUALLY(liveCalls() == 0 && onMainScreen(), true);
        // The desk phone has heard the hang-up too before it calls again: calling while it still held this call,
        // it would first put this one on hold, a re-INVITE crossing the hang-up (which the SIP library, given
        // it for a call it ended, reads into streams it has freed).
        ASSERT_EVENTUALLY(deskPhone->core()->getCallsNb(), 0);
        core()->enableMic(true);
    }

    // The demo's group conversation, shown in the chat pane; its room screen.
    QVKChatRoomViewController *showDemoTeam()
    {
        choose(SideMenuState::MenuItem::chat);
        auto *presenting = dynamic_cast<ConversationPresenting *>(mainScreen()->currentContent());
        const auto database = root().databaseManager();
        chatstore::QVConversationPtr team;
        const auto found = [&] {
            for (const chatstore::QVConversationPtr &c : database->allConversations())
                if (std::dynamic_pointer_cast<chatstore::QVGroupConversation>(c))
                    team = c;
            return team != nullptr;
        };
        EXPECT_EVENTUALLY(presenting && database && found(), true) << "no group conversation";
        if (!team)
            return nullptr;
        presenting->showConversation(team);
        drainEvents();
        return mainScreen()->findChild<QVKChatRoomViewController *>();
    }

    // The room 800's screen, opened from the meet-me pane's list.
    QVKConferenceControlViewController *openRoom()
    {
        auto *rooms = qobject_cast<QVKConferenceRootViewController *>(choose(SideMenuState::MenuItem::conference));
        if (!rooms)
            return nullptr;
        auto *list = rooms->findChild<QListView *>(QStringLiteral("QVKConferencesViewController"));
        EXPECT_EVENTUALLY(list && list->model() && list->model()->rowCount() > 0, true) << "no rooms";
        rooms->openRoom(0);
        drainEvents();
        QVKConferenceControlViewController *room = rooms->controlScreen();
        EXPECT_EVENTUALLY(room && room->pinButton()->isVisible() && room->inviteButton()->isVisible(), true)
            << "the room offers no PIN and invite";
        return room;
    }

    // The top window of `type` named `name` that shows now.
    template<typename T> static T *shownWindow(const QString &name = QString())
    {
        for (QWidget *w : QApplication::allWidgets())
            if (auto *found = qobject_cast<T *>(w);
                found && found->isWindow() && found->isVisible() && (name.isEmpty() || found->objectName() == name))
                return found;
        return nullptr;
    }
};

// A screen's dialog, opened through the screen's own action; the dialog's window, with text typed into it
// where it takes text.
struct DialogRow {
    const char *name;
    std::function<QWidget *(DialogsBesideCallsTest &)> open;
    DialogsBesideCallsTest::HangUp hangUp = DialogsBesideCallsTest::HangUp::click;
};

TEST_F(DialogsBesideCallsTest, ACallIsAnsweredMutedHeldAndHungUpBesideEachScreensDialog)
{
    signInThroughTheForm();
    takeTheSitesGreetingCall();
    registerDeskPhone(false);
    ASSERT_FALSE(HasFatalFailure());

    const DialogRow rows[] = {
        {"the keypad's Add to Phonebook form",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             auto *pad = t.mainScreen()->findChild<QVKKeyPadViewController *>();
             t.choose(SideMenuState::MenuItem::call);
             QTest::keyClicks(pad->numberInputField(), QStringLiteral("4711"));
             pad->addContactButton()->click();
             QVKEditContactViewController *form = pad->editContactForm();
             if (form)
                 QTest::keyClicks(form->field(QVContactInputField::firstName), QStringLiteral("Ines"));
             return form;
         },
         DialogsBesideCallsTest::HangUp::altHInDialog},
        {"the meet-me room's Change PIN… form",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             QVKConferenceControlViewController *room = t.openRoom();
             if (!room)
                 return nullptr;
             room->pinButton()->click();
             if (room->pinForm())
                 QTest::keyClicks(room->pinForm()->field(0), QStringLiteral("2468"));
             return room->pinForm();
         }},
        {"the meet-me room's Invite form",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             QVKConferenceControlViewController *room = t.openRoom();
             if (!room)
                 return nullptr;
             room->inviteButton()->click();
             if (room->inviteForm())
                 QTest::keyClicks(room->inviteForm()->numberField(), QStringLiteral("1101"));
             return room->inviteForm();
         }},
        {"the meet-me room's alert (the PIN changed)",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             QVKConferenceControlViewController *room = t.openRoom();
             if (!room)
                 return nullptr;
             room->pinButton()->click();
             QVKConferenceChangePasswordViewController *form = room->pinForm();
             if (!form)
                 return nullptr;
             for (int i = 0; i < 4; ++i)
                 QTest::keyClicks(form->field(i), i < 2 ? QStringLiteral("9753") : QStringLiteral("2468"));
             form->submitButton()->click();
             EXPECT_EVENTUALLY(room->alertBox() != nullptr, true) << "no alert";
             form->close();
             return room->alertBox();
         }},
        {"the call history's Clear All question",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             auto *history = qobject_cast<QVKCallHistoryViewController *>(t.choose(SideMenuState::MenuItem::history));
             if (!history)
                 return nullptr;
             EXPECT_EVENTUALLY(history->clearButton()->isEnabled(), true);
             history->clearButton()->click();
             return history->clearQuestion();
         }},
        {"the phonebook's Add Contact form",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             auto *phonebook = qobject_cast<QVKPhonebookViewController *>(t.choose(SideMenuState::MenuItem::phonebook));
             if (!phonebook)
                 return nullptr;
             phonebook->addContactButton()->click();
             if (phonebook->editForm())
                 QTest::keyClicks(phonebook->editForm()->field(QVContactInputField::lastName), QStringLiteral("Walker"));
             return phonebook->editForm();
         },
         DialogsBesideCallsTest::HangUp::altHInCallWindow},
        {"voicemail's Greetings window",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             auto *voicemail = qobject_cast<QVKVoicemailViewController *>(t.choose(SideMenuState::MenuItem::voicemail));
             if (!voicemail)
                 return nullptr;
             voicemail->findChild<QPushButton *>(QStringLiteral("greetingsButton"))->click();
             return voicemail->findChild<QDialog *>(QStringLiteral("greetingsDialog"));
         }},
        {"the chat room's file chooser",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             QVKChatRoomViewController *room = t.showDemoTeam();
             if (!room)
                 return nullptr;
             room->attachmentButton()->click();
             return room->findChild<QFileDialog *>(QStringLiteral("attachChooser"));
         }},
        {"the group details' Leave question",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             QVKChatRoomViewController *room = t.showDemoTeam();
             if (!room)
                 return nullptr;
             room->presentDetails();
             auto *details = qobject_cast<QVKChatDetailsViewController *>(room->presentedSheet());
             if (!details)
                 return nullptr;
             details->exitGroupButton()->click();
             return details->leaveQuestion();
         }},
        {"the group details' member card",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             QVKChatRoomViewController *room = t.showDemoTeam();
             if (!room)
                 return nullptr;
             room->presentDetails();
             auto *details = qobject_cast<QVKChatDetailsViewController *>(room->presentedSheet());
             if (!details)
                 return nullptr;
             // The members are read off the main thread.
             EXPECT_EVENTUALLY(details->details().participants().empty(), false);
             details->showContact(0);
             return details->contactWindow();
         }},
        {"the side menu's picture chooser",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             t.mainScreen()->menuVC()->editAvatarButtonDidClick();
             return shownWindow<QFileDialog>(QStringLiteral("avatarChooser"));
         }},
        {"the logging settings' question",
         [](DialogsBesideCallsTest &t) -> QWidget * {
             t.controller->showSettingsWindow();
             auto *settings = qobject_cast<QVKSettingsWindow *>(t.controller->settingsWindow());
             if (!settings || !settings->settingsList())
                 return nullptr;
             QVKSettingsViewController *list = settings->settingsList();
             for (int row = 0; row < list->tableView()->count(); ++row)
                 if (list->tableView()->item(row)->text().contains(QStringLiteral("Logging"), Qt::CaseInsensitive))
                     list->openRow(row);
             QVKLoggingSettingsViewController *logging = nullptr;
             EXPECT_EVENTUALLY((logging = qobject_cast<QVKLoggingSettingsViewController *>(list->presentedScreen()))
                                   != nullptr,
                               true);
             if (!logging)
                 return nullptr;
             logging->offButton()->click();
             return logging->confirmation();
         }},
    };

    for (const DialogRow &row : rows) {
        SCOPED_TRACE(row.name);
        QPointer<QWidget> dialog = row.open(*this);
        ASSERT_TRUE(dialog) << "the screen's action opened nothing";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, tarnel::test::kStateWaitMs));
        // The modality as Qt holds it, however the code set it (scripts/check-dialog-modality.py reads only its
        // spellings): no window shown now blocks another.
        const auto expectNoWindowModal = [](const char *when) {
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << when;
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->isVisible()) {
                    EXPECT_EQ(w->windowModality(), Qt::NonModal)
                        << when << ": " << w->metaObject()->className() << " " << w->windowTitle().toStdString();
                }
            }
        };
        expectNoWindowModal("the dialog open");
        // What the user typed into a form before the call came.
        QMap<QLineEdit *, QString> typed;
        for (QLineEdit *field : dialog->findChildren<QLineEdit *>())
            if (!field->text().isEmpty())
                typed.insert(field, field->text());

        answerMuteHoldAndHangUp(row.hangUp, dialog);
        expectNoWindowModal("the call over");

        EXPECT_TRUE(dialog && dialog->isVisible()) << "the dialog went with the call";
        if (dialog) {
            for (auto field = typed.cbegin(); field != typed.cend(); ++field)
                EXPECT_EQ(field.key()->text(), field.value()) << "the form lost its text";
            dialog->close();
            drainEvents();
        }
        if (QWidget *settings = controller->settingsWindow())
            settings->close();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w != window() && w->isVisible() && qobject_cast<QDialog *>(w))
                w->close();
        drainEvents();
        if (HasFatalFailure())
            return;
    }
}

} // namespace
