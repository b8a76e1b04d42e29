// A user's walks through the program's main window at 1024 × 700 against the demo site (the program `make demo`
// starts beside Tarnel, run as its own process: its platform server, kamailio and the played extensions' SIP
// cores), signed in through the login form:
// - calls: the user dials 1101 on the dial pad and hears the ringback while it rings, opens the call list and
//   the transfer pane, types a number and transfers; then merges two calls into a conference the site never
//   bridges and ends it, and no call is left;
// - voicemail and phonebook: a message plays with one click on Play (downloaded first), the video message shows
//   its picture, the side menu's badge follows the reads and a delete; a contact added in the phonebook tab can
//   be edited and deleted.
// Every click lands where the control is drawn: the widget under the point is checked first, as the window
// system would find it.
//
// TARNEL_WALK_PICTURES=<folder>: the walked states are also saved there as pictures (docs/ takes them).
// TARNEL_WALK_PEOPLE=<n>: the site's phonebook holds that many people (`--people`; 20000 is the size the
// phonebook must stay smooth with).
#include "calling/CallListModel.h"
#include "calling/CallManager.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "account/QVXUserProfile.h"
#include "shell/QVKRootManager.h"
#include "support/DemoSiteProcess.h"
#include "support/TestKit.h"
#include "helpers/DemoSiteWindowTest.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/CallListPane.h"
#include "ui/calls/CallScreens.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/calls/TransferPane.h"
#include "ui/common/Theme.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/main/DesktopRootWindowController.h"
#include "ui/main/QVKMenuViewController.h"
#include "ui/main/SideMenuState.h"
#include "ui/phonebook/PhonebookSplit.h"
#include "ui/phonebook/PhonebookWidgets.h"
#include "ui/voicemail/VoicemailBox.h"
#include "ui/voicemail/VoicemailListModel.h"
#include "ui/voicemail/VoicemailScreens.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QToolButton>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <optional>
#include <sstream>
#include <vector>

#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using SipState = linphone::Call::State;

// The widget a click at the centre of `w` reaches: the topmost visible window there, then its child at that
// point, as QApplication::widgetAt finds it. (The offscreen platform's screen is 800 × 600: for a point beyond
// it widgetAt finds no screen, so the same search is made by hand; any other window of the program there, a
// dialog or the mini window, counts as above the window of `w`.)
QWidget *widgetUnder(QWidget *w, std::optional<QPoint> at = std::nullopt)
{
    const QPoint global = w->mapToGlobal(at.value_or(w->rect().center()));
    if (QGuiApplication::screenAt(global))
        return QApplication::widgetAt(global);
    QWidget *top = nullptr;
    for (QWidget *candidate : QApplication::topLevelWidgets())
        if (candidate->isVisible() && !candidate->isMinimized() && candidate->geometry().contains(global)
            && (!top || top == w->window()))
            top = candidate;
    if (!top)
        return nullptr;
    QWidget *child = top->childAt(top->mapFromGlobal(global));
    return child ? child : top;
}

// Clicks `w` where it is drawn, once the click is known to land on it.
bool clickWhereDrawn(QWidget *w)
{
    if (!w || !w->isVisible()) {
        ADD_FAILURE() << (w ? w->objectName().toStdString() : std::string("(none)")) << " is not shown";
        return false;
    }
    QWidget *under = widgetUnder(w);
    if (under != w && !(under && w->isAncestorOf(under))) {
        ADD_FAILURE() << w->objectName().toStdString() << " (" << w->metaObject()->className() << ") is covered by "
                      << (under
                              ? under->metaObject()->className() + std::string(" ") + under->objectName().toStdString()
                              : std::string("nothing"));
        return false;
    }
    QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFromGlobal(w->mapToGlobal(w->rect().center())));
    return true;
}

// The peak of 16-bit mono samples.
int peakOf(const QByteArray &pcm)
{
    int peak = 0;
    for (qsizetype at = 0; at + 1 < pcm.size(); at += 2)
        peak = std::max(peak, std::abs(int(qint16(quint16(uchar(pcm[at])) | quint16(uchar(pcm[at + 1])) << 8))));
    return peak;
}

class DemoWalk : public DemoSiteWindowTest
{
protected:
    void SetUp() override
    {
        // The icons as a desktop session's program draws them (the pictures this walk takes show them): the
        // offscreen platform looks for icon themes in the program's resources only and names no theme, so the
        // lists and buttons drew none of their icons. The installed themes' folders and the theme name the
        // generic desktop platform gives ("hicolor") are set as there, then the program's start picks its
        // fallback theme from them.
        QStringList iconFolders = QIcon::themeSearchPaths();
        for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
            if (!iconFolders.contains(data + QStringLiteral("/icons")))
                iconFolders << data + QStringLiteral("/icons");
        QIcon::setThemeSearchPaths(iconFolders);
        if (QIcon::themeName().isEmpty())
            QIcon::setThemeName(QStringLiteral("hicolor"));
        Theme::useInstalledIconThemeAsFallback();
        // TARNEL_WALK_PEOPLE=20000: the walks by hand against a phonebook of that size.
        QStringList siteArguments;
        if (const QString people = qEnvironmentVariable("TARNEL_WALK_PEOPLE"); !people.isEmpty())
            siteArguments << QStringLiteral("--people") << people;
        startSite(siteArguments);
        if (HasFatalFailure() || IsSkipped())
            return;
        SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
        openWindow();
    }

    // The states of the engine's calls, in its order.
    std::vector<SipState> callStates() const
    {
        std::vector<SipState> states;
        for (const auto &call : core()->getCalls())
            states.push_back(call->getState());
        return states;
    }
    // The engine's calls, for failure messages: "<party> <state>, …".
    std::string describeCalls() const
    {
        std::ostringstream out;
        if (const auto c = core())
            for (const auto &call : c->getCalls()) {
                out << call->getRemoteAddress()->getUsername() << ' ';
                linphone::PrintTo(call->getState(), &out);
                out << (call->getDir() == linphone::Call::Dir::Incoming ? " in; " : " out; ");
            }
        return out.str();
    }
    void picture(const char *name)
    {
        const QString folder = qEnvironmentVariable("TARNEL_WALK_PICTURES");
        if (!folder.isEmpty()) {
            EXPECT_TRUE(window()->grab().save(QDir(folder).filePath(QString::fromLatin1(name) + ".png")));
        }
    }

    // A click on the side menu's row of `item`, where the row is drawn; the pane it shows.
    QWidget *choose(SideMenuState::MenuItem item)
    {
        QVKMenuTableView *table = mainScreen()->menuVC()->tableView();
        for (int row = 0; row < table->count(); ++row)
            if (table->item(row)->data(Qt::UserRole).toInt() == int(item)) {
                clickRow(table, table->model()->index(row, 0));
                drainEvents();
                return mainScreen()->currentContent();
            }
        ADD_FAILURE() << "no side menu row " << int(item);
        return nullptr;
    }

    // A click on a list's row where it is drawn.
    static void clickRow(QAbstractItemView *list, const QModelIndex &index)
    {
        list->scrollTo(index);
        const QPoint at = list->visualRect(index).center();
        QWidget *under = widgetUnder(list->viewport(), at);
        EXPECT_TRUE(under == list->viewport() || list->viewport()->isAncestorOf(under))
            << "the row is covered by " << (under ? under->metaObject()->className() : "nothing");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    // Clicks each key of `number` on a keypad where it is drawn.
    template<typename Pad> void clickKeys(Pad *pad, const QString &number)
    {
        for (QChar key : number)
            ASSERT_TRUE(clickWhereDrawn(pad->keyButton(key))) << QString(key).toStdString();
    }
};

TEST_F(DemoWalk, DialTransferAndEndAConferenceTheSiteNeverBridgesAtTheWindowsRealSize)
{
    signInThroughTheForm();
    takeTheSitesGreetingCall();
    registerDeskPhone(true);
    ASSERT_EQ(window()->size(), QSize(1024, 700));

    // 1. 1101 dialled on the dial pad; while it rings the caller hears the ringback: what the engine plays into
    // the speaker (the null sink's monitor) while the call rings is the tone, not silence.
    auto *pad = mainScreen()->findChild<QVKKeyPadViewController *>();
    ASSERT_NE(pad, nullptr);
    ASSERT_TRUE(pad->isVisible());
    QProcess speaker;
    speaker.start(QStringLiteral("parec"),
                  {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                   QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20"), QStringLiteral("-d"),
                   PulseAudioNullSource::sinkName() + ".monitor"});
    ASSERT_TRUE(speaker.waitForStarted(tarnel::test::kStateWaitMs));
    // Quiet first (the greeting call's last sounds gone): a tenth of a second of silence.
    QByteArray heard;
    // The peak of the last tenth of a second heard; -1 before a tenth of a second came.
    const auto lastTenthsPeak = [&] {
        heard += speaker.readAllStandardOutput();
        if (heard.size() < 3200)
            return -1;
        heard = heard.right(3200);
        return peakOf(heard);
    };
    ASSERT_EVENTUALLY(lastTenthsPeak(), testing::AllOf(testing::Ge(0), testing::Lt(100)))
        << "the speaker never fell silent";
    clickKeys(pad, QStringLiteral("1101"));
    EXPECT_EQ(pad->numberInputField()->text(), QStringLiteral("1101"));
    ASSERT_TRUE(clickWhereDrawn(pad->callButton()));
    std::shared_ptr<linphone::Call> toNora;
    // The engine's current call, kept in toNora, and its state; none without a current call.
    const auto currentCallState = [&]() -> std::optional<SipState> {
        toNora = core()->getCurrentCall();
        return toNora ? std::optional(toNora->getState()) : std::nullopt;
    };
    ASSERT_EVENTUALLY(currentCallState(), std::optional(SipState::OutgoingRinging));
    QByteArray whileRinging;
    speaker.readAllStandardOutput();
    // The call's state, with what the speaker played meanwhile kept.
    const auto stateWhileListening = [&] {
        whileRinging += speaker.readAllStandardOutput();
        return toNora->getState();
    };
    ASSERT_EVENTUALLY(stateWhileListening(), testing::Ne(SipState::OutgoingRinging));
    speaker.terminate();
    // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
    speaker.waitForFinished(5000);
    EXPECT_GT(whileRinging.size(), 3200) << "less than 0.1 s heard while ringing";
    EXPECT_GT(peakOf(whileRinging), 3000) << "the caller heard silence while the other side rang";

    ASSERT_EVENTUALLY(toNora->getState(), SipState::StreamsRunning);
    ASSERT_EVENTUALLY(inCallShown(), true);
    QVKRootInCallViewController *callWindow = inCallWindow();
    QVKInCallViewController *screen = callWindow->inCallVC();

    // 2. The call list and the transfer pane open side by side; the number is typed and clicked in, and the
    // call transferred to the desk phone, which 1101 then rings.
    ASSERT_TRUE(clickWhereDrawn(screen->moreButton()));
    ASSERT_TRUE(clickWhereDrawn(screen->callListButton()));
    ASSERT_TRUE(clickWhereDrawn(screen->transferButton()));
    drainEvents();
    QVKTransferCallViewController *transfer = callWindow->transferVC();
    ASSERT_TRUE(transfer->isVisible());
    ASSERT_TRUE(callWindow->callListPane()->isVisible());
    // Every key column and the field take clicks.
    for (QChar key : {u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u'*', u'0', u'#'}) {
        QWidget *button = transfer->keyButton(key);
        QWidget *under = widgetUnder(button);
        EXPECT_TRUE(under == button || button->isAncestorOf(under)) << "key " << QString(key).toStdString();
    }
    // The user's click in the window brings it forward (the site's greeting call had a window of its own).
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window(), tarnel::test::kStateWaitMs));
    ASSERT_TRUE(clickWhereDrawn(transfer->numberField()));
    ASSERT_TRUE(transfer->numberField()->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("11"));
    clickKeys(transfer, QStringLiteral("04"));
    EXPECT_EQ(transfer->numberField()->text(), QStringLiteral("1104"));
    picture("in-call-transfer");
    ASSERT_TRUE(clickWhereDrawn(transfer->blindTransferButton()));
    ASSERT_EVENTUALLY(deskPhone->lastCall != nullptr, true) << "the desk phone never rang";
    EXPECT_EQ(deskPhone->lastCall->getRemoteAddress()->getUsername(), "1101");
    EXPECT_EVENTUALLY(liveCalls(), 0);
    EXPECT_EVENTUALLY(onMainScreen(), true);
    deskPhone->lastCall->terminate();
    ASSERT_EVENTUALLY(deskPhone->lastCall->getState(), SipState::Released);
    deskPhone->clearObserved();

    // 3. 1101 again, then the desk phone added from the add-call pane; the two merged from the call list. The
    // site never bridges them: ending the conference ends both calls, and nothing is left live or hidden.
    ASSERT_TRUE(pad->isVisible());
    clickKeys(pad, QStringLiteral("1101"));
    ASSERT_TRUE(clickWhereDrawn(pad->callButton()));
    ASSERT_EVENTUALLY(currentCallState(), std::optional(SipState::StreamsRunning));
    ASSERT_EVENTUALLY(inCallShown(), true);
    callWindow = inCallWindow();
    screen = callWindow->inCallVC();
    ASSERT_TRUE(clickWhereDrawn(screen->moreButton()));
    ASSERT_TRUE(clickWhereDrawn(screen->addCallButton()));
    drainEvents();
    QVKAddCallViewController *addCall = callWindow->addCallVC();
    ASSERT_TRUE(addCall->isVisible());
    clickKeys(addCall, QStringLiteral("1104"));
    EXPECT_EQ(addCall->numberField()->text(), QStringLiteral("1104"));
    ASSERT_TRUE(clickWhereDrawn(addCall->callButton()));
    ASSERT_EVENTUALLY(deskPhone->lastCall && deskPhone->lastCall->getState() == SipState::StreamsRunning, true);
    ASSERT_EVENTUALLY(toNora->getState(), SipState::Paused);

    ASSERT_TRUE(clickWhereDrawn(screen->callListButton()));
    drainEvents();
    QVKCallListTableViewController *list = callWindow->callListVC();
    ASSERT_TRUE(list->isVisible());
    CallListModel *calls = callWindow->callList();
    ASSERT_EVENTUALLY(calls->rowCount(), 2) << describeCalls();
    int noraRow = -1;
    for (int row = 0; row < calls->rowCount(); ++row)
        if (calls->callAt(row)->sipCall() == toNora)
            noraRow = row;
    ASSERT_GE(noraRow, 0);
    QListView *rows = list->outlineView();
    const QRect rowRect = rows->visualRect(rows->model()->index(noraRow, 0));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, Qt::NoModifier, rowRect.center());
    ASSERT_TRUE(clickWhereDrawn(list->mergeButton()));
    ASSERT_EVENTUALLY(list->conferenceToolRow()->isVisible(), true);
    // Every live call is a row or a participant the screen shows. (While the site has not bridged them, the
    // merged calls come back as rows at the next call event, as the call center rebuilds its list from the
    // engine's calls: shown twice then, never hidden.)
    EXPECT_LE(liveCalls(), calls->rowCount() + calls->conferenceParticipantCount());
    EXPECT_EQ(calls->conferenceParticipantCount(), 2);
    // The conference's line names each participant in full, one a line (once the pane is laid out anew).
    drainEvents();
    QLabel *names = list->participantNamesLabel();
    EXPECT_EQ(names->text(), QStringLiteral("1104\nNora Quill"));
    EXPECT_GE(names->height(), names->heightForWidth(names->width())) << "the participants' names are cut";
    EXPECT_LE(liveCalls(), calls->rowCount() + calls->conferenceParticipantCount());
    picture("in-call-conference");
    auto *endConference = list->findChild<QPushButton *>(QStringLiteral("conferenceHangUp"));
    ASSERT_NE(endConference, nullptr);
    ASSERT_TRUE(clickWhereDrawn(endConference));

    EXPECT_EVENTUALLY(liveCalls(), 0) << liveCalls() << " calls still live";
    EXPECT_EVENTUALLY(deskPhone->lastCall->getState(), SipState::Released);
    EXPECT_EVENTUALLY(onMainScreen(), true);
    EXPECT_TRUE(toNora->getState() == SipState::End || toNora->getState() == SipState::Released);
    EXPECT_EQ(inCallWindow(), nullptr);
}

TEST_F(DemoWalk, VoicemailPlaysWithOneClickAndAnAddedContactCanBeEditedAndDeleted)
{
    signInThroughTheForm();
    takeTheSitesGreetingCall();
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window(), tarnel::test::kStateWaitMs));
    SideMenuState &menu = mainScreen()->menuVC()->state();
    const auto badge = [&] { return menu.badge(SideMenuState::MenuItem::voicemail); };
    // The mailbox announces its three new messages once the phone is reached.
    ASSERT_EVENTUALLY(badge(), 3) << badge();

    // 1. Voicemail: each message plays with one click on Play, downloaded first; the video shows its picture.
    auto *voicemail = qobject_cast<QVKVoicemailViewController *>(choose(SideMenuState::MenuItem::voicemail));
    ASSERT_NE(voicemail, nullptr);
    ASSERT_EVENTUALLY(voicemail->model()->rowCount(), 4);
    auto *play = voicemail->findChild<QPushButton *>(QStringLiteral("playButton"));
    ASSERT_NE(play, nullptr);
    const auto playerWindow = [&]() -> QVKVoicemailAVPlayerViewController * {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *player = qobject_cast<QVKVoicemailAVPlayerViewController *>(w); player && player->isVisible())
                return player;
        return nullptr;
    };
    const struct {
        const char *id;
        bool video;
        qint64 badgeAfter;
    } messages[] = {{"31", false, 2}, {"34", true, 1}};
    for (const auto &message : messages) {
        SCOPED_TRACE(message.id);
        const int row = voicemail->box().rowOf(QString::fromLatin1(message.id));
        ASSERT_GE(row, 0);
        ASSERT_FALSE(voicemail->box().row(row).hasFile);
        clickRow(voicemail->tableView(), voicemail->model()->index(row, 0));
        ASSERT_TRUE(play->isEnabled());
        ASSERT_TRUE(clickWhereDrawn(play));
        QVKVoicemailAVPlayerViewController *player = nullptr;
        ASSERT_EVENTUALLY((player = playerWindow()) != nullptr, true) << "no player window";
        QSize frameSize;
        QObject::connect(player->videoView(), &VideoPictureView::pictureChanged, player, [&] {
            if (!player->videoView()->picture().isNull())
                frameSize = player->videoView()->picture().size();
        });
        ASSERT_EVENTUALLY(player->player()->playbackState(), QMediaPlayer::PlayingState)
            << player->player()->errorString().toStdString();
        EXPECT_EVENTUALLY(player->player()->position() > 0, true) << "the message stands still";
        EXPECT_TRUE(voicemail->box().row(row).hasFile);
        if (message.video) {
            EXPECT_EVENTUALLY(frameSize.isValid(), true) << "no picture reached the window";
            EXPECT_EQ(frameSize, QSize(320, 240));
            EXPECT_TRUE(player->player()->hasVideo());
            EXPECT_TRUE(player->videoView()->isVisible());
            const QString folder = qEnvironmentVariable("TARNEL_WALK_PICTURES");
            if (!folder.isEmpty()) {
                EXPECT_TRUE(player->grab().save(QDir(folder).filePath(QStringLiteral("voicemail-video.png"))));
            }
        } else {
            EXPECT_FALSE(player->videoView()->isVisible());
        }
        EXPECT_EVENTUALLY(badge(), message.badgeAfter) << badge() << "; the tab lists " << voicemail->box().count()
                                                       << " messages, " << voicemail->box().unreadCount() << " new";
        player->close();
        drainEvents();
    }
    // A new message deleted: the badge counts it off at once.
    const int unheard = voicemail->box().rowOf(QStringLiteral("32"));
    ASSERT_GE(unheard, 0);
    clickRow(voicemail->tableView(), voicemail->model()->index(unheard, 0));
    ASSERT_TRUE(clickWhereDrawn(voicemail->findChild<QPushButton *>(QStringLiteral("rowDeleteButton"))));
    QMessageBox *question = voicemail->deleteConfirmation();
    ASSERT_NE(question, nullptr);
    for (QAbstractButton *b : question->buttons())
        if (question->buttonRole(b) == QMessageBox::AcceptRole
            || question->buttonRole(b) == QMessageBox::DestructiveRole
            || question->buttonRole(b) == QMessageBox::YesRole) {
            b->click();
            break;
        }
    EXPECT_EVENTUALLY(voicemail->box().rowOf(QStringLiteral("32")) < 0, true);
    EXPECT_EVENTUALLY(badge(), 0) << badge();

    // 2. Phonebook: a contact added through the tab's form shows Edit and Delete, takes an edit and goes.
    auto *phonebook = qobject_cast<QVKPhonebookViewController *>(choose(SideMenuState::MenuItem::phonebook));
    ASSERT_NE(phonebook, nullptr);
    QVXPhonebookManager *records = root().phonebookManager();
    ASSERT_EVENTUALLY(records->recordCount() >= site.info.value("people").toInt() + 3, true);
    const auto type = [&](QVContactInputField field, const QString &text) {
        QLineEdit *edit = phonebook->editForm()->field(field);
        ASSERT_TRUE(clickWhereDrawn(edit));
        edit->selectAll();
        QTest::keyClicks(edit, text);
        EXPECT_EQ(edit->text(), text);
    };
    ASSERT_TRUE(clickWhereDrawn(phonebook->addContactButton()));
    ASSERT_NE(phonebook->editForm(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(phonebook->editForm(), tarnel::test::kStateWaitMs));
    type(QVContactInputField::firstName, QStringLiteral("Ines"));
    type(QVContactInputField::lastName, QStringLiteral("Walker"));
    type(QVContactInputField::phoneNumber, QStringLiteral("4711"));
    ASSERT_TRUE(clickWhereDrawn(phonebook->editForm()->saveButton()));
    ASSERT_EVENTUALLY(phonebook->split().requestsInFlight(), 0);
    const QVXPhonebookRecordPtr added = phonebook->split().detailRecord();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->displayName(), QStringLiteral("Ines Walker"));
    EXPECT_TRUE(phonebook->split().indexOfRecord(added).isValid());
    QVKContactDetailViewController *detail = phonebook->recordDetail();
    ASSERT_TRUE(detail->editButton()->isVisible()) << "no Edit for an added contact";
    ASSERT_TRUE(detail->deleteButton()->isVisible()) << "no Delete for an added contact";
    picture("phonebook-added");

    ASSERT_TRUE(clickWhereDrawn(detail->editButton()));
    ASSERT_NE(phonebook->editForm(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(phonebook->editForm(), tarnel::test::kStateWaitMs));
    EXPECT_EQ(phonebook->editForm()->field(QVContactInputField::lastName)->text(), QStringLiteral("Walker"));
    type(QVContactInputField::lastName, QStringLiteral("Walker-Berg"));
    ASSERT_TRUE(clickWhereDrawn(phonebook->editForm()->saveButton()));
    ASSERT_EVENTUALLY(phonebook->split().requestsInFlight(), 0);
    EXPECT_EVENTUALLY(detail->displayNameLabel()->text(), QStringLiteral("Ines Walker-Berg"))
        << detail->displayNameLabel()->text().toStdString();
    const QString id = added->recordId();
    EXPECT_EQ(records->recordWithId(id)->lastName(), QStringLiteral("Walker-Berg"));

    ASSERT_TRUE(clickWhereDrawn(detail->deleteButton()));
    QMessageBox *sheet = nullptr;
    for (auto *box : phonebook->findChildren<QMessageBox *>())
        if (box->isVisible())
            sheet = box;
    ASSERT_NE(sheet, nullptr);
    for (QAbstractButton *b : sheet->buttons())
        if (b->text() == QStringLiteral("Delete")) {
            ASSERT_TRUE(clickWhereDrawn(b));
        }
    ASSERT_EVENTUALLY(phonebook->split().requestsInFlight(), 0);
    EXPECT_EQ(phonebook->lastFailureMessage(), QString());
    EXPECT_FALSE(records->recordWithId(id)) << "the same record object: " << (records->recordWithId(id) == added);
    EXPECT_FALSE(phonebook->split().indexOfRecord(added).isValid());
}

} // namespace
