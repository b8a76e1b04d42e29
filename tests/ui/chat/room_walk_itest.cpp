// The chat room as the user sees it, walked in generated sequences against prosody, the fake platform server and
// a real store: tab changes (Chat, History), pane changes (another conversation), the window minimised and
// brought back, a peer's messages and bursts, a group's messages (from its members, through its room), members
// joining and leaving the group (the site's group and the room's notices: an invitation, a leave, an update
// command), a new peer's first message, read marks from the user's other
// device, the user's texts, drafts and replies (the message reached with Tab and Up), main-search hits (also
// from the History tab), scrolling (older pages from the store join at the top), the details sheet, the list's own search, a sign-out and sign-in, and a token the
// platform refuses. The walk keeps its own account of what the user has seen, and after every step, within what
// a user notices (kUserWaitMs from the moment the store holds what the step brought):
// - a message stays unread until its room is on screen (a tab, a pane, the window not minimised) or the user's
//   other device read it, and the store's counts are the walk's;
// - every badge (the row's, the filtered list's, the main search's, the Chat tab's, the launcher's) is the
//   store's unread count;
// - the peer and the user's other devices are told read only what was on screen, each position once in a
//   session (a stream's resend of the same mark aside), both alike, and a room on screen has told its newest
//   message from the peer;
// - a peer's message that arrives while the reader is at the end comes into view, wholly;
// - after a send the user's own newest message is in view;
// - coming back to the room keeps the reader's place, or the end when they were at the end, never an old hit;
//   a hit opened is the current message, wholly in view;
// - an older page joins at the top with the message the reader saw at the top still in view;
// - each row of the conversation list shows its conversation's newest stored message (or the draft left there)
//   and its time, newest first;
// - the group's members in the store, and in its details sheet when open, are the site's once a refresh settles,
//   and the user keeps a seat in it (its room joined, its composer open);
// - every control is usable once no sheet covers it.
//
// A failure names its seed. TARNEL_ROOM_WALK_SEED=<n> replays one; TARNEL_ROOM_WALK_SEEDS=<count> and
// TARNEL_ROOM_WALK_STEPS=<steps> walk more and longer sequences than the fixed ones CI runs.
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/MessageStanza.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/xmpp/XmppMuc.h"
#include "chat/xmpp/XmppStream.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreQueries.h"
#include "directory/QVXPhonebookManager.h"
#include "helpers/ChatSiteTest.h"
#include "helpers/SearchSources.h"
#include "helpers/XmppTestSupport.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/ScreenServices.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/main/SideMenuState.h"
#include "ui/search/MainSearch.h"
#include "ui/search/MainSearchResultModel.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMutex>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const roomWalkProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kWalkExtension = QStringLiteral("1001");
const QStringList kPeers = {QStringLiteral("2002"), QStringLiteral("2003")};
// Stored messages of each peer: the first one's more than the room lists at first, so older pages (and the hit,
// which is among the oldest) come from the store.
constexpr int kStoredOf[] = {160, 60};
// The seeds CI walks, and how far. Faults of the program these seeds are known to catch (found by the walk,
// mended since):
// - a minimised window counted as on screen, so what arrived there was read unseen;
// - opening a room told the same read position twice;
// - Tab into the message list made the oldest loaded message current, so Ctrl+R answered it; and a message chosen
//   earlier that had since gone out of view stayed chosen (seed 3604372529 in a walk of 200 steps, its step 109);
// - the details sheet open over a named group kept the members it opened with while members joined and left
//   (seeds 1, 3 and 4);
// - a failed older page left the loading row spinning in a room too short to scroll (seed 2782816125, while the
//   site had no route for a group's history);
// - a message stored the moment a list too short to scroll asked for older ones passed for an older stored page:
//   nothing was asked of the server and the loading row spun once the message joined (seed 4, its step 1, the
//   group's room left in the pass it was opened in while its members wrote; one run in a few).
// Faults planted to see a seed catch them (each planted alone in the walk as it is now, seen caught, restored):
// - a hidden group room marked its arrivals read (seeds 1 to 5);
// - a refresh's merge that keeps the members the site no longer lists, so a leave is never merged (seeds 1 to 5);
// - the read position told after a burst naming an older message of the burst (the newest marked one taken by
//   time alone, the first of a millisecond), which a comparison of told positions by time passed (seed 1);
// - a send that left the stored draft in place, the row showing the draft (the walk keeps its own account of
//   the drafts the user left; seed 5);
// - the details sheet open over the group keeping the members it opened with while members joined and left
//   (seeds 1, 3 and 4; the members change more often while the sheet is open).
// Found by the by-message comparison and mended: after a burst of one millisecond the room told the message the
// window listed first among them, not the last stored (seed 1, step 11, one run in two).
constexpr unsigned kFixedSeeds[] = {1, 2, 3, 4, 5};
constexpr int kFixedSteps = 60;
constexpr int kBetweenStepsMs = 30;
// What a user notices: a badge, a read mark, a row or the list's place still wrong this long after the store
// holds what the step brought is wrong.
// own limit: the walk's finding is a screen a user sees wrong this long, not a state it waits for.
constexpr int kUserWaitMs = 2000;
// The group the user and both peers are in: its arrivals are read by the same rules as a peer's.
const QString kGroupId = QStringLiteral("41");
// New peers write first from these numbers on.
constexpr int kFirstNewPeer = 3001;
// Who may join the group (and leave it again) besides its first members; the user and the member keeping a seat
// in its room (kPeers[0]) never leave.
const QStringList kJoiners = {QStringLiteral("2003"), QStringLiteral("2004"), QStringLiteral("2005"),
                              QStringLiteral("2006")};

// The site's group as it is now: what its group route and the sign-in reply answer, changed by the walk on the
// main thread and read on the server's.
struct SiteGroup {
    mutable QMutex lock;
    QStringList members; // user ids, the owner first
    QJsonObject json() const
    {
        const QMutexLocker locked(&lock);
        return groupJson(kGroupId, QStringLiteral("Walkers"), members);
    }
    void set(const QStringList &now)
    {
        const QMutexLocker locked(&lock);
        members = now;
    }
};

enum class Step {
    history,      // the History tab
    chat,         // back to the Chat tab
    openOther,    // another conversation in the list (a pane change)
    minimise,     // the window minimised (or, when it is, brought back)
    arrival,      // a peer's message
    burst,        // a peer's burst
    newPeer,      // the first message of someone the user never wrote with
    otherDevice,  // the user's other device read a conversation
    send,         // the user's text
    reply,        // the user's reply to a message in view, reached with Tab and Up
    searchHit,    // a main-search hit into a conversation (from whichever tab is on show)
    scrollUp,     // the reader goes up
    scrollTop,    // to the top, where an older page joins
    scrollEnd,    // and back to the end
    draft,        // the user types without sending (or, with a draft there, clears it)
    details,      // the details sheet opens (or, when open, Esc closes it)
    filterList,   // the list's own search field filters (or is cleared)
    signOutIn,    // the session ends and a new one starts on the same store
    tokenRefused, // the platform refuses the token while the user scrolls to the top
    memberJoins,  // the site adds someone to the group and a member's invitation tells the room
    memberLeaves, // someone leaves the group at the site and their leave notice reaches the room
    groupUpdated, // the site's members change (one joins, one leaves) and a member's update command tells of it
    groupAway     // the user leaves the group's room for another tab or the minimised window; its members write
};
const char *nameOf(Step step)
{
    switch (step) {
    case Step::history: return "history";
    case Step::chat: return "chat";
    case Step::openOther: return "open-other";
    case Step::minimise: return "minimise";
    case Step::arrival: return "arrival";
    case Step::burst: return "burst";
    case Step::newPeer: return "new-peer";
    case Step::otherDevice: return "other-device";
    case Step::send: return "send";
    case Step::reply: return "reply";
    case Step::searchHit: return "search-hit";
    case Step::scrollUp: return "scroll-up";
    case Step::scrollTop: return "scroll-top";
    case Step::draft: return "draft";
    case Step::scrollEnd: return "scroll-end";
    case Step::details: return "details";
    case Step::filterList: return "filter-list";
    case Step::signOutIn: return "sign-out-in";
    case Step::tokenRefused: return "token-refused";
    case Step::memberJoins: return "member-joins";
    case Step::memberLeaves: return "member-leaves";
    case Step::groupUpdated: return "group-updated";
    case Step::groupAway: return "group-away";
    }
    return "?";
}
// How often each step comes, out of the sum.
const std::pair<Step, int> kWeights[] = {
    {Step::history, 10}, {Step::chat, 12},    {Step::openOther, 6},  {Step::minimise, 4},  {Step::arrival, 14},
    {Step::burst, 4},    {Step::newPeer, 2},  {Step::otherDevice, 3}, {Step::send, 8},     {Step::reply, 4},
    {Step::searchHit, 5}, {Step::scrollUp, 8}, {Step::scrollTop, 3}, {Step::scrollEnd, 4}, {Step::draft, 3},
    {Step::details, 5},   {Step::filterList, 4}, {Step::signOutIn, 2}, {Step::tokenRefused, 2},
    {Step::memberJoins, 3}, {Step::memberLeaves, 3}, {Step::groupUpdated, 2}, {Step::groupAway, 4},
};

// How much more often the group's members change while its details sheet is open.
constexpr int kMembersWhileSheetOpen = 6;
// How much more often the user sends while a draft is in the room on show.
constexpr int kSendsWithADraft = 4;

int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// The seeds walked: one to replay, or the fixed ones and as many fresh ones as asked.
std::vector<unsigned> walkSeeds()
{
    bool given = false;
    if (const uint one = qEnvironmentVariable("TARNEL_ROOM_WALK_SEED").toUInt(&given); given)
        return {one};
    std::vector<unsigned> seeds(std::begin(kFixedSeeds), std::end(kFixedSeeds));
    std::random_device fresh;
    for (int i = 0; i < envNumber("TARNEL_ROOM_WALK_SEEDS", 0); ++i)
        seeds.push_back(fresh());
    return seeds;
}

// One of n, as the seed's sequence gives it.
int pickOf(std::mt19937 &random, int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); }

// Hands on what the program's stream sent (read marks among it), on the thread it reports on.
class SentStanzas : public xmpp::XmppStreamDelegate
{
public:
    std::function<void(const MessageStanza &)> onSent;
    void xmppStreamDidSendMessage(xmpp::XmppStream *, const MessageStanza &m) override
    {
        if (onSent)
            onSent(m);
    }
};

// Each seed walks from the same start (a fresh store and session), so a seed alone replays what it walked.
class ChatRoomWalk : public ChatSiteTest, public testing::WithParamInterface<unsigned>
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("walk"))));
        site.members = {kWalkExtension};
        siteGroup->set({kWalkExtension, kPeers[0], kPeers[1]});
        site.groups = QJsonArray{siteGroup->json()};
        installChatSite(platform, site);
        // The group as the site holds it now, at sign-in and at each refresh.
        platform.rest("POST", "post/im/user/*/init", [base = site, live = siteGroup](const RecordedRequest &r) {
            FakeChatSite now = base;
            now.groups = QJsonArray{live->json()};
            return FakeResponse::json(chatInitReply(now, r.parameter(QStringLiteral("contact")) == QLatin1String("1")));
        });
        platform.rest("GET", "get/im/group/*/", [base = site, live = siteGroup](const RecordedRequest &r) {
            const QString id = r.captures.value(0);
            return FakeResponse::json(id == kGroupId ? live->json()
                                                     : groupJson(id, QStringLiteral("Group ") + id, base.members));
        });
        ASSERT_NO_FATAL_FAILURE(openStore(kWalkExtension));
        QVChatManager::setStanzaParserFactory(nullptr);
        answerHistory(true);
        profile = std::make_shared<QVXUserProfile>();
        profile->setServer(QStringLiteral("walk.example.com"));
        profile->setExtension(kWalkExtension);
        profile->setHasIMModule(true);
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
        sentStanzas.onSent = [this](const MessageStanza &m) { noteSent(m); };
    }
    void TearDown() override
    {
        unwatchStream();
        window.reset();
        search.reset();
        menu.reset();
        badge.reset();
        phonebook.reset();
        memberSeat.reset();
        member.reset();
        ChatSiteTest::TearDown();
    }

    // The platform's answer to an older page, a person's or a group's: nothing older, or the token refused.
    void answerHistory(bool accepted)
    {
        for (const char *path : {"v2/get/im/user/*/history", "v2/get/im/group/*/history"})
            platform.rest("GET", path,
                          accepted ? FakeResponse::json(QJsonObject{{"success", true}, {"fetchable", 0},
                                                                    {"history", QJsonArray{}}})
                                   : FakeResponse::status(401, QByteArrayLiteral("{\"success\":false}")));
    }

    Context *context() const { return controller->mainContext(); }
    // Each peer's conversation with stored messages (read); the first peer's 20th says "quarterly report".
    void storeConversations()
    {
        int at = 0;
        for (const QString &peer : kPeers) {
            auto remote = QVContact::contactWithUserId(peer, QString(), context(), true);
            auto c = QVConversation::conversationWith(database->localContact().get(), remote.get(), context(), true);
            const int stored = kStoredOf[peers.size()];
            for (int i = 0; i < stored; ++i) {
                auto m = context()->insert<QVMessage>();
                m->setUid(QStringLiteral("stored-%1-%2").arg(peer).arg(i));
                m->setText(peer == kPeers[0] && i == 20 ? QStringLiteral("the quarterly report is in")
                                                        : QStringLiteral("note %1 from %2").arg(i).arg(peer));
                m->setTime(QDateTime::currentDateTimeUtc().addSecs(-7200 + ++at));
                m->setIsIncoming(true);
                m->setIsRead(true);
                m->setSenderContact(remote.get());
                m->setInConversation(c.get());
                c->setLastMessage(m.get());
            }
            conversations.push_back(c);
            peers.push_back(peer);
            seen.push_back({});
            seen.back().newestIncoming = QStringLiteral("stored-%1-%2").arg(peer).arg(stored - 1);
        }
        ASSERT_TRUE(context()->save());
    }

    // The main window's parts the walk looks at: the Chat and History tabs, the side menu's badges, the
    // launcher and the main search over the same store.
    void buildWindow(QVChatManager &manager)
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        tabs = new QStackedWidget(window.get());
        layout->addWidget(tabs);
        chat = new QVKChatRootViewController;
        history = new QWidget;
        tabs->addWidget(chat);
        tabs->addWidget(history);
        connectSession(manager);
        badge = std::make_unique<LauncherBadge>(QDBusConnection(QStringLiteral("tarnel-room-walk-no-bus")));
        menu = std::make_unique<SideMenuState>();
        menu->setUserProfile(profile);
        SideMenuState::Sources counts;
        const std::weak_ptr<QVChatDatabaseManager> weak = database;
        counts.unreadChats = [weak](std::function<void(qint64)> done) {
            if (const auto d = weak.lock())
                d->getUnreadMessagesCountWithCompletion(std::move(done));
            else
                done(0);
        };
        menu->setSources(counts);
        menu->setLauncherBadge(badge.get());
        menu->observeAnnouncements();
        search = std::make_unique<MainSearch>(storeSearchSources(phonebook.get(), &addressBook, database));
        searchModel.setSearch(search.get());
        window->resize(1024, 700);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), tarnel::test::kStateWaitMs));
        menu->refreshChatBadge();
    }
    void connectSession(QVChatManager &manager)
    {
        SessionServices services;
        services.databaseManager = database;
        services.chatManager = &manager;
        services.phonebookManager = phonebook.get();
        chat->receiveServices(services);
        watchStream(manager);
    }
    // What the session's stream sends is what the peer and the user's other devices are told.
    void watchStream(QVChatManager &manager)
    {
        unwatchStream();
        watched = manager.streamManager();
        if (watched)
            watched->addStreamDelegate(&sentStanzas);
    }
    void unwatchStream()
    {
        if (watched)
            watched->removeStreamDelegate(&sentStanzas);
        watched.reset();
    }

    QVKChatRoomViewController *room() const { return chat->chatSplitVC()->chatRoomVC(); }
    QListView *messageList() const { return room()->messageOutlineView(); }
    QScrollBar *bar() const { return messageList()->verticalScrollBar(); }
    QVKChatListViewController *listPane() const { return chat->chatSplitVC()->chatListVC(); }
    bool chatShown() const { return tabs->currentWidget() == chat; }
    bool roomShown() const
    {
        return chatShown() && chat->chatSplitVC()->roomPane() == room() && room()->room().conversation();
    }
    // On screen for the user: the room shown in a window that is not minimised.
    bool userSeesRoom() const { return roomShown() && !window->isMinimized(); }
    // The walk's conversation on screen for the user (-1: none).
    int seenIndex() const { return userSeesRoom() ? indexOf(room()->room().conversation()) : -1; }
    bool sheetOver() const { return QVKChatRoomPresentAnimator::sheetsOver(room()) > 0; }
    // The user brings the window back before doing anything in it.
    void bringBack()
    {
        if (!window->isMinimized())
            return;
        window->showNormal();
        window->activateWindow();
        cameIntoView();
    }
    // The Chat tab on show: a room in it is seen from this moment (its read marks may be told at once).
    void showChat()
    {
        tabs->setCurrentWidget(chat);
        cameIntoView();
    }

    qint64 storeUnread(const QVConversationPtr &c) const
    {
        return context()->count(queries::unreadMessagesInConversation(c->objectID()));
    }
    qint64 storeUnreadTotal() const
    {
        qint64 total = 0;
        for (const auto &c : conversations)
            total += storeUnread(c);
        return total;
    }
    qint64 storedCount() const { return context()->count(QVMessage::fetchRequest()); }
    QVMessagePtr storedMessage(const QString &uid) const
    {
        return QVMessage::messageWithUid(uid, database->localContact().get(), context());
    }

    // A peer's live message, as the stream hands it to the engine. What the user does not see stays unread.
    void receive(int peer, const QString &uid, const QString &text)
    {
        QVChatManager &manager = QVChatManager::sharedManager();
        auto live = MessageStanza::create(QStringLiteral("chat"),
                                          kWalkExtension + QStringLiteral("@") + server().domain(), uid);
        if (isGroup(peer)) {
            // From one of the group's members, through the room.
            live = MessageStanza::create(QStringLiteral("groupchat"),
                                         kWalkExtension + QStringLiteral("@") + server().domain(), uid);
            const QStringList speakers = othersInGroup();
            live.setFrom(targetOf(peer) + u'/' + speakers[uids % speakers.size()] + u'@' + server().domain()
                         + QStringLiteral("/r"));
        } else {
            live.setFrom(targetOf(peer) + QStringLiteral("/r"));
        }
        live.addBody(text);
        Seen &s = seen[size_t(peer)];
        if (seenIndex() != peer) {
            ++s.unread;
            s.unseen.insert(uid);
        }
        s.newestIncoming = uid;
        manager.didReceiveMessage(manager.streamManager().get(), live);
        ++expectedStored;
    }

    // A draft typed before is sent with it.
    void typeAndSend(const QString &text)
    {
        QPlainTextEdit *composer = room()->messageTextView();
        composer->setFocus();
        QTest::keyClicks(composer, text);
        QTest::keyClick(composer, Qt::Key_Return);
        EXPECT_EQ(composer->toPlainText(), QString()) << "Return sends what was typed, in "
                                                     << room()->room().title().toStdString()
                                                     << (composer->hasFocus() ? "" : " (the composer lost the focus)");
        // What was typed went with the text: nothing is left to keep.
        draftsLeft.erase(room()->room().conversation()->objectID().row);
        ++expectedStored;
        lastSentText = text;
    }

    // The row of a conversation in the chat list (-1: none).
    int listRowOf(const QVConversationPtr &c) const
    {
        const ConversationListModel *model = listPane()->chatList().conversations();
        for (int row = 0; model && row < model->rowCount(); ++row)
            if (model->conversationAt(row)->objectID() == c->objectID())
                return row;
        return -1;
    }
    int indexOf(const QVConversationPtr &shown) const
    {
        for (size_t i = 0; i < conversations.size(); ++i)
            if (shown && conversations[i]->objectID() == shown->objectID())
                return int(i);
        return -1;
    }
    QVConversationPtr conversationOf(const QVConversationPtr &shown) const
    {
        const int i = indexOf(shown);
        return i < 0 ? nullptr : conversations[size_t(i)];
    }
    // The peer's address, where its read marks go.
    // A group's entry is its room's address already.
    QString targetOf(int peer) const
    {
        return peers[peer].contains(u'@') ? peers[peer] : peers[peer] + QStringLiteral("@") + server().domain();
    }
    bool isGroup(int peer) const { return peers[peer].contains(u'@'); }
    // A member keeps a seat in the group's room for the whole walk, as the site's rooms outlive their occupants:
    // prosody here ends a room its last occupant leaves, and the user's next join would create it anew, with
    // a "Group created" note in the group at each sign-in.
    void seatMember()
    {
        server().addUser(kPeers[0], ProsodyServer::passwordOf(kPeers[0]));
        member = std::make_unique<TestClient>(kPeers[0]);
        ASSERT_TRUE(member->connectAndWait() && member->goOnline());
        memberSeat = std::make_unique<xmpp::XmppRoom>(
            Jid::parse(kGroupId + QStringLiteral("@") + server().mucDomain()));
        memberSeat->activate(&member->stream());
        memberSeat->joinRoomUsingNickname(kPeers[0]);
        ASSERT_EVENTUALLY(memberSeat->isJoined(), true, kLongWaitMs) << "the member is in the group's room";
    }
    // The group joins the walk once sign-in's merge has stored it with its members and the user is in its room.
    void addGroup()
    {
        QVGroupConversationPtr group;
        ASSERT_EVENTUALLY((group = QVGroupConversation::groupConversationWithGroupId(
                               kGroupId, QString(), database->localContact().get(), context(), false))
                              && group->participants().size() == 3,
                          true, kLongWaitMs)
            << "the group is stored with its members";
        conversations.push_back(group);
        groupIndex = int(peers.size());
        peers << kGroupId + QStringLiteral("@") + server().mucDomain();
        seen.push_back({});
        // A message read before, so its row has one to show.
        auto m = context()->insert<QVMessage>();
        m->setUid(QStringLiteral("stored-group-0"));
        m->setText(QStringLiteral("welcome, walkers"));
        m->setTime(QDateTime::currentDateTimeUtc().addSecs(-3600));
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setSenderContact(QVContact::contactWithUserId(kPeers[1], QString(), context(), true).get());
        m->setInConversation(group.get());
        group->setLastMessage(m.get());
        ASSERT_TRUE(context()->save());
        seen.back().newestIncoming = m->uid();
    }
    int peerOfTarget(const QString &bareJid) const
    {
        for (qsizetype i = 0; i < peers.size(); ++i)
            if (bareJid.compare(targetOf(int(i)), Qt::CaseInsensitive) == 0)
                return int(i);
        return -1;
    }

    // A read mark the program sent: it names only what the user saw, and each new position once.
    void noteSent(const MessageStanza &m)
    {
        const bool toPeer = m.isReadConversationMessage();
        if (!toPeer && !m.isViewConversationMessage())
            return;
        const QString target = toPeer ? m.readConversationTarget() : m.viewConversationTarget();
        const QString last = toPeer ? m.readConversationLastMessageId() : m.viewConversationLastMessageId();
        // The stream sends a mark again, under its id, until the server acknowledges it: that is the same mark.
        if (!markIds.insert(m.elementID()).second)
            return;
        const int peer = peerOfTarget(target);
        std::ostringstream fault;
        if (peer < 0) {
            fault << "a read mark for " << target.toStdString() << ", no conversation of the walk; ";
        } else {
            Seen &s = seen[size_t(peer)];
            if (s.unseen.count(last))
                fault << (toPeer ? "the peer " : "the other devices ") << "told " << last.toStdString()
                      << " read, which arrived while the room was not on screen; ";
            std::pair<QString, int> &told = toPeer ? s.toldPeer : s.toldDevices;
            if (told.first == last && told.second == sessions)
                fault << (toPeer ? "the peer " : "the other devices ") << "told " << last.toStdString()
                      << " read twice; ";
            told = {last, sessions};
            ++(toPeer ? s.peerMarks : s.deviceMarks);
        }
        markFaults += fault.str();
    }
    // The room came into view (or another conversation into it): its messages are seen.
    void cameIntoView()
    {
        const int i = seenIndex();
        if (i < 0)
            return;
        Seen &s = seen[size_t(i)];
        s.unread = 0;
        s.unseen.clear();
    }

    // The group's members at the site besides the user (those who may write into its room).
    QStringList othersInGroup() const
    {
        QStringList others = siteMembers();
        others.removeAll(kWalkExtension);
        return others;
    }
    QStringList siteMembers() const
    {
        const QMutexLocker locked(&siteGroup->lock);
        return siteGroup->members;
    }
    // A notice of the group's room, as the stream hands it over from a member: stored as a note of the group,
    // unread unless the group is on screen.
    void receiveGroupNotice(MessageStanza notice, const QString &fromMember)
    {
        notice.setFrom(targetOf(groupIndex) + u'/' + fromMember + u'@' + server().domain() + QStringLiteral("/r"));
        notice.setTo(kWalkExtension + QStringLiteral("@") + server().domain());
        Seen &s = seen[size_t(groupIndex)];
        if (seenIndex() != groupIndex) {
            ++s.unread;
            s.unseen.insert(notice.elementID());
        }
        QVChatManager &manager = QVChatManager::sharedManager();
        manager.didReceiveMessage(manager.streamManager().get(), notice);
        ++expectedStored;
    }
    std::string membersOff() const;
    std::string sheetMembersOff() const;

    void runStep(Step step, std::mt19937 &random);
    // One function per kind of step (see Step).
    void goToHistory();
    void goToChat();
    void openOther(std::mt19937 &random);
    void minimiseOrBringBack();
    void peerArrival(std::mt19937 &random);
    void peerBurst(std::mt19937 &random);
    void newPeerWrites();
    void otherDeviceReads(std::mt19937 &random);
    void sendOrReply(Step step);
    void openSearchHit();
    void scrollUp(std::mt19937 &random);
    void scrollToTop();
    void scrollToEnd();
    void typeOrClearDraft();
    void openOrCloseDetails();
    void filterList();
    void signOutAndIn();
    void tokenRefusedAtTop();
    void openGroup();
    void groupWhileAway(std::mt19937 &random);
    void watchMembers(std::mt19937 &random);
    void memberJoins(std::mt19937 &random);
    void memberLeaves(std::mt19937 &random);
    void groupUpdated(std::mt19937 &random);
    void checkInvariants(Step step);
    void checkReadMarks();
    std::string rowsOff() const;
    std::string badgesOff() const;

    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    LocalContactList addressBook;
    std::unique_ptr<QWidget> window;
    QStackedWidget *tabs = nullptr;
    QVKChatRootViewController *chat = nullptr;
    QWidget *history = nullptr;
    std::unique_ptr<LauncherBadge> badge;
    std::unique_ptr<SideMenuState> menu;
    std::unique_ptr<MainSearch> search;
    MainSearchResultModel searchModel;
    SentStanzas sentStanzas;
    std::shared_ptr<QVChatStreamManager> watched;
    // The walk's conversations and their peers, index for index.
    std::vector<QVConversationPtr> conversations;
    QStringList peers;
    // What the walk knows of each conversation: what the user has not seen, and what the program said was read.
    struct Seen {
        qint64 unread = 0;           // the walk's count of what arrived while the room was not on screen
        std::set<QString> unseen;    // those messages
        QString newestIncoming;      // the peer's newest message
        std::pair<QString, int> toldPeer;    // the last position told to the peer, and in which session
        std::pair<QString, int> toldDevices; // the same told to the user's other devices
        int peerMarks = 0;
        int deviceMarks = 0;
    };
    std::vector<Seen> seen;
    std::string markFaults; // read marks that named what they should not, as they were sent
    std::set<QString> markIds;
    int sessions = 0; // sign-ins: a new session tells the positions again
    std::unique_ptr<TestClient> member;
    std::unique_ptr<xmpp::XmppRoom> memberSeat;
    std::shared_ptr<SiteGroup> siteGroup = std::make_shared<SiteGroup>();
    int groupIndex = -1; // the group's place among the walk's conversations
    qint64 expectedStored = 0;
    int uids = 0;
    int newPeers = 0;
    QString lastSentText;
    // The draft the user left in each conversation (by row), as the walk typed, cleared and sent it.
    std::map<qint64, QString> draftsLeft;
    // What the step before expects of the list once the room shows again.
    struct Place {
        bool atEnd = true;
        int value = 0;
        QString pendingHit;
    };
    std::optional<Place> leftAt; // the place in the room when the user left the Chat tab
    bool sent = false;           // the step sent a message of the user's
    bool cameBack = false;       // the step came back to the Chat tab from another
    bool arrivedAtEnd = false;   // a peer's message arrived in the room on screen, the reader at the end
    QString hitUid;              // the step opened a search hit
    bool groupOpened = false;    // openGroup opened the group's room (it was not on screen already)
};

void ChatRoomWalk::runStep(Step step, std::mt19937 &random)
{
    // A moment between two actions, as between a user's: what the last one queued (a layout, a fade) runs.
    processEventsFor(kBetweenStepsMs);
    sent = false;
    cameBack = false;
    arrivedAtEnd = false;
    hitUid.clear();
    const int seenBefore = seenIndex();
    switch (step) {
    case Step::history:
        goToHistory();
        break;
    case Step::chat:
        goToChat();
        break;
    case Step::openOther:
        openOther(random);
        break;
    case Step::minimise:
        minimiseOrBringBack();
        break;
    case Step::arrival:
        peerArrival(random);
        break;
    case Step::burst:
        peerBurst(random);
        break;
    case Step::newPeer:
        newPeerWrites();
        break;
    case Step::otherDevice:
        otherDeviceReads(random);
        break;
    case Step::send:
    case Step::reply:
        sendOrReply(step);
        break;
    case Step::searchHit:
        openSearchHit();
        break;
    case Step::scrollUp:
        scrollUp(random);
        break;
    case Step::scrollTop:
        scrollToTop();
        break;
    case Step::scrollEnd:
        scrollToEnd();
        break;
    case Step::draft:
        typeOrClearDraft();
        break;
    case Step::details:
        openOrCloseDetails();
        break;
    case Step::filterList:
        filterList();
        break;
    case Step::signOutIn:
        signOutAndIn();
        break;
    case Step::tokenRefused:
        tokenRefusedAtTop();
        break;
    case Step::memberJoins:
        memberJoins(random);
        break;
    case Step::memberLeaves:
        memberLeaves(random);
        break;
    case Step::groupUpdated:
        groupUpdated(random);
        break;
    case Step::groupAway:
        groupWhileAway(random);
        break;
    }
    if (testing::Test::HasFatalFailure())
        return;
    // A room that came into view, or another conversation in it, is seen from now on (a sign-in shows it anew).
    if (const int now = seenIndex(); now >= 0 && (now != seenBefore || step == Step::signOutIn || step == Step::openOther
                                                   || step == Step::searchHit))
        cameIntoView();
}

void ChatRoomWalk::goToHistory()
{
    bringBack();
    // A hit opened and not placed yet (the list's first layout still to come) is what the user finds back.
    if (chatShown() && roomShown())
        leftAt = Place{bar()->value() >= bar()->maximum() - 4, bar()->value(),
                       room()->room().targetMessageUid()};
    else
        leftAt.reset();
    tabs->setCurrentWidget(history);
}

void ChatRoomWalk::goToChat()
{
    bringBack();
    cameBack = tabs->currentWidget() != chat;
    showChat();
}

void ChatRoomWalk::openOther(std::mt19937 &random)
{
    bringBack();
    showChat();
    leftAt.reset();
    const QVConversationPtr next = conversations[size_t(pickOf(random, int(conversations.size())))];
    listPane()->searchField()->clear();
    ASSERT_EVENTUALLY(listRowOf(next) >= 0, true, kUserWaitMs) << "the conversation is listed";
    listPane()->chatList().activateConversationRow(listRowOf(next));
    cameIntoView();
}

void ChatRoomWalk::minimiseOrBringBack()
{
    if (window->isMinimized()) {
        bringBack();
        // What the room showed before is where it was: the place is kept as for a tab change.
        cameBack = leftAt.has_value();
    } else {
        if (roomShown())
            leftAt = Place{bar()->value() >= bar()->maximum() - 4, bar()->value(),
                           room()->room().targetMessageUid()};
        window->showMinimized();
    }
}

void ChatRoomWalk::peerArrival(std::mt19937 &random)
{
    // Half of them into the conversation the room holds (shown or not), where reading is decided.
    const int open = indexOf(room()->room().conversation());
    const int peer = open >= 0 && pickOf(random, 2) == 0 ? open : pickOf(random, int(peers.size()));
    arrivedAtEnd = peer == seenIndex() && !sheetOver() && bar()->value() == bar()->maximum();
    const int n = ++uids;
    receive(peer, QStringLiteral("walk-%1").arg(n), QStringLiteral("hi there (%1)").arg(n));
}

void ChatRoomWalk::peerBurst(std::mt19937 &random)
{
    const int peer = pickOf(random, int(peers.size()));
    arrivedAtEnd = peer == seenIndex() && !sheetOver() && bar()->value() == bar()->maximum();
    for (int i = 0; i < 40; ++i)
        receive(peer, QStringLiteral("walk-%1").arg(++uids), QStringLiteral("burst (%1)").arg(i));
}

void ChatRoomWalk::newPeerWrites()
{
    // Someone the user never wrote with: the conversation is made by the message, and joins the walk once
    // stored.
    const QString peer = QString::number(kFirstNewPeer + newPeers++);
    peers << peer;
    seen.push_back({});
    const int index = int(peers.size()) - 1;
    const int n = ++uids;
    receive(index, QStringLiteral("walk-%1").arg(n), QStringLiteral("hello, new here (%1)").arg(n));
    ASSERT_EVENTUALLY(storedCount(), expectedStored, kLongWaitMs);
    auto remote = QVContact::contactWithUserId(peer, QString(), context(), false);
    ASSERT_TRUE(remote) << "the new peer is stored";
    auto c = QVConversation::conversationWith(database->localContact().get(), remote.get(), context(), false);
    ASSERT_TRUE(c) << "the new peer's conversation is stored";
    conversations.push_back(c);
}

void ChatRoomWalk::otherDeviceReads(std::mt19937 &random)
{
    // The user read a conversation on their phone: its newest message is read here too.
    const int peer = pickOf(random, int(peers.size()));
    if (isGroup(peer))
        return;
    Seen &s = seen[size_t(peer)];
    QVChatManager &manager = QVChatManager::sharedManager();
    // The user's own account is the local contact's address.
    const QString own = kWalkExtension + QStringLiteral("@") + server().domain();
    auto marker = viewConversation(own, QStringLiteral("device-%1").arg(++uids), targetOf(peer), s.newestIncoming,
                                   false);
    marker.setFrom(own + QStringLiteral("/phone"));
    manager.didReceiveMessage(manager.streamManager().get(), marker);
    s.unread = 0;
    s.unseen.clear();
}

void ChatRoomWalk::sendOrReply(Step step)
{
    if (!userSeesRoom() || sheetOver() || room()->room().noMessageInput())
        return;
    if (step == Step::reply) {
        // From the keyboard: Tab from the title bar to the list, Up to a message, Ctrl+R.
        QListView *list = messageList();
        if (!QTest::qWaitForWindowActive(window.get(), kUserWaitMs))
            return; // a window the desktop did not give the keys to takes none
        QWidget *from = room()->findChild<QToolButton *>(QStringLiteral("showMediaGallery"));
        ASSERT_TRUE(from);
        from->setFocus(Qt::OtherFocusReason);
        for (int i = 0; i < 12 && QApplication::focusWidget() != list; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : from, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), list) << "Tab reaches the message list";
        QTest::keyClick(list, Qt::Key_Up);
        const QModelIndex chosen = list->currentIndex();
        ASSERT_TRUE(chosen.isValid()) << "Up chooses a message";
        QTest::keyClick(list, Qt::Key_R, Qt::ControlModifier);
        ASSERT_TRUE(room()->room().replyMessage()) << "Up, then Ctrl+R";
        EXPECT_EQ(room()->room().replyMessage()->uid(), chosen.data(MessageWindowModel::UidRole).toString());
        const QRect row = list->visualRect(list->currentIndex());
        EXPECT_TRUE(list->viewport()->rect().intersects(row))
            << "the answered message is one in view: its row at " << row.y() << ", the list "
            << list->viewport()->height() << " high";
    }
    typeAndSend(QStringLiteral("mine %1").arg(++uids));
    sent = true;
}

void ChatRoomWalk::openSearchHit()
{
    bringBack();
    search->setText(QStringLiteral("quarterly"));
    ASSERT_EVENTUALLY(search->isSearchingMessages(), false, kLongWaitMs);
    searchModel.reload();
    QVMessagePtr found;
    for (const auto &m : search->messageResults())
        if (m->text().contains(QStringLiteral("quarterly")))
            found = m;
    ASSERT_TRUE(found);
    // As the main window opens a hit, also from another tab: the Chat tab, then the conversation at the
    // message.
    leftAt.reset();
    showChat();
    chat->showConversation(conversationOf(found->inConversation()), found);
    cameIntoView();
    hitUid = found->uid();
}

void ChatRoomWalk::scrollUp(std::mt19937 &random)
{
    if (!userSeesRoom() || sheetOver() || bar()->maximum() < 200)
        return;
    bar()->setValue(bar()->maximum() / 4 + pickOf(random, bar()->maximum() / 2));
}

void ChatRoomWalk::scrollToTop()
{
    if (!userSeesRoom() || sheetOver())
        return;
    // The oldest message listed, at the top once the reader is there: it stays in view while the older page
    // joins above it.
    QListView *list = messageList();
    QString top;
    for (int row = 0; list->model() && row < list->model()->rowCount() && top.isEmpty(); ++row)
        top = list->model()->index(row, 0).data(MessageWindowModel::UidRole).toString();
    const bool storeHasMore = room()->room().window()->hasMoreMessagesInLocalStorageToFetch();
    const int listed = room()->room().messages()->rowCount();
    bar()->triggerAction(QAbstractSlider::SliderToMinimum);
    if (!storeHasMore || top.isEmpty())
        return;
    EXPECT_EVENTUALLY(room()->room().messages()->rowCount() > listed, true, kUserWaitMs)
        << "an older page from the store joins at the top";
    const auto topInView = [&] {
        MessageRowsModel *rows = room()->room().rows();
        const int row = rows ? rows->rowOfUid(top) : -1;
        return row >= 0 && list->viewport()->rect().intersects(list->visualRect(rows->index(row, 0)));
    };
    EXPECT_EVENTUALLY(topInView(), true, kUserWaitMs)
        << "the message at the top before the page joined (" << top.toStdString() << ") still in view";
}

void ChatRoomWalk::scrollToEnd()
{
    if (!userSeesRoom() || sheetOver())
        return;
    bar()->triggerAction(QAbstractSlider::SliderToMaximum);
}

void ChatRoomWalk::typeOrClearDraft()
{
    if (!userSeesRoom() || sheetOver() || room()->room().noMessageInput())
        return;
    QPlainTextEdit *composer = room()->messageTextView();
    const qint64 shown = room()->room().conversation()->objectID().row;
    if (!composer->toPlainText().isEmpty()) {
        composer->clear();
        draftsLeft.erase(shown);
        return;
    }
    composer->setFocus();
    const QString typed = QStringLiteral("unsent (%1)").arg(++uids);
    QTest::keyClicks(composer, typed);
    draftsLeft[shown] = typed;
    // The user pauses: the room keeps what was typed.
    EXPECT_EVENTUALLY(room()->room().conversation()->draftText(), typed, kUserWaitMs) << "the draft is kept";
}

void ChatRoomWalk::openOrCloseDetails()
{
    if (!userSeesRoom())
        return;
    if (QWidget *sheet = room()->presentedSheet()) {
        QPointer<QWidget> gone = sheet;
        QWidget *focus = sheet->focusWidget() ? sheet->focusWidget() : sheet;
        QTest::keyClick(focus, Qt::Key_Escape);
        ASSERT_EVENTUALLY(gone.isNull(), true) << "Esc closes the details";
    } else {
        room()->presentDetails();
        ASSERT_TRUE(room()->presentedSheet());
    }
}

void ChatRoomWalk::filterList()
{
    bringBack();
    QLineEdit *field = listPane()->searchField();
    if (field->text().isEmpty())
        QTest::keyClicks(field, QStringLiteral("20"));
    else
        field->clear();
    ASSERT_EVENTUALLY(listPane()->chatList().isSearchingMessages(), false, kLongWaitMs);
}

void ChatRoomWalk::signOutAndIn()
{
    bringBack();
    QVChatManager::sharedManager().stop();
    chat->receiveServices(SessionServices{});
    drainEvents();
    QVChatManager &manager = startOnline(QStringLiteral("tok-walk"));
    ++sessions;
    connectSession(manager);
    cameIntoView();
    leftAt.reset();
}

void ChatRoomWalk::tokenRefusedAtTop()
{
    if (!userSeesRoom() || sheetOver())
        return;
    answerHistory(false);
    const QString historyPath = isGroup(seenIndex()) ? QStringLiteral("/RESTful/index.php/v2/get/im/group/*/history")
                                                     : QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history");
    const qsizetype asked = platform.requests(historyPath).size();
    const bool scrollable = bar()->maximum() > 0;
    // The reader goes to the top, again and again: the store's older pages come first, then the server is
    // asked (with the token it refuses).
    for (int i = 0; i < 20; ++i) {
        const bool storeHasMore = room()->room().window()->hasMoreMessagesInLocalStorageToFetch();
        bar()->setValue(bar()->maximum() / 2);
        bar()->triggerAction(QAbstractSlider::SliderToMinimum);
        processEventsFor(20);
        if (!storeHasMore)
            break;
    }
    if (scrollable && room()->room().hasMoreMessagesOnServer()) {
        EXPECT_EVENTUALLY(platform.requests(historyPath).size() > asked && !room()->room().isLoadingMessage(),
                          true, kLongWaitMs)
            << "the refused page ends the loading";
    }
    // A list too short to scroll asks nothing by a scroll; what it asked before has ended. Either way no loading
    // row is left claiming a page is on its way.
    if (!scrollable || platform.requests(historyPath).size() > asked) {
        EXPECT_EVENTUALLY(!room()->room().isLoadingMessage() && !room()->loadingRowShown(), true, kLongWaitMs)
            << "nothing loads, and no loading row says it does";
    }
    answerHistory(true);
}

// The group's room on screen, opened from the list when another conversation is there.
void ChatRoomWalk::openGroup()
{
    bringBack();
    showChat();
    if (seenIndex() == groupIndex)
        return;
    leftAt.reset();
    listPane()->searchField()->clear();
    const QVConversationPtr group = conversations[size_t(groupIndex)];
    ASSERT_EVENTUALLY(listRowOf(group) >= 0, true, kUserWaitMs) << "the group is listed";
    listPane()->chatList().activateConversationRow(listRowOf(group));
    groupOpened = true;
    cameIntoView();
}

// The user steps away from the group's room (to the History tab, or the window minimised) and its members write
// meanwhile: what arrives stays unread until the room is on screen again.
void ChatRoomWalk::groupWhileAway(std::mt19937 &random)
{
    groupOpened = false;
    ASSERT_NO_FATAL_FAILURE(openGroup());
    if (pickOf(random, 2) == 0)
        goToHistory();
    else
        minimiseOrBringBack();
    // Left in the pass the room was opened in, before the list's first layout: the bar still held the place of
    // the conversation shown before. The user comes back to the room as an opening places it: at its end.
    if (groupOpened && leftAt)
        leftAt = Place{true, 0, room()->room().targetMessageUid()};
    for (int i = 1 + pickOf(random, 3); i > 0; --i) {
        const int n = ++uids;
        receive(groupIndex, QStringLiteral("walk-%1").arg(n), QStringLiteral("while you were away (%1)").arg(n));
    }
}

// Half the time the user watches the members change: the group's room on screen with its details over it.
void ChatRoomWalk::watchMembers(std::mt19937 &random)
{
    if (pickOf(random, 2) != 0)
        return;
    ASSERT_NO_FATAL_FAILURE(openGroup());
    if (!room()->presentedSheet()) {
        room()->presentDetails();
        ASSERT_TRUE(room()->presentedSheet());
    }
}

// Someone not in the group joins it: the site lists them, and the member who added them invites them in the room.
void ChatRoomWalk::memberJoins(std::mt19937 &random)
{
    ASSERT_NO_FATAL_FAILURE(watchMembers(random));
    QStringList members = siteMembers();
    QStringList out;
    for (const QString &joiner : kJoiners)
        if (!members.contains(joiner))
            out << joiner;
    if (out.isEmpty())
        return;
    const QString joiner = out[pickOf(random, int(out.size()))];
    members << joiner;
    siteGroup->set(members);
    const QString uid = QStringLiteral("walk-%1").arg(++uids);
    receiveGroupNotice(groupInvitation(targetOf(groupIndex), uid, {{joiner + u'@' + server().domain(), QString()}},
                                       QString()),
                       kPeers[0]);
}

// A member leaves: the site lists them no more, and their leave notice reaches the room.
void ChatRoomWalk::memberLeaves(std::mt19937 &random)
{
    ASSERT_NO_FATAL_FAILURE(watchMembers(random));
    QStringList members = siteMembers();
    QStringList may;
    for (const QString &m : std::as_const(members))
        if (m != kWalkExtension && m != kPeers[0])
            may << m;
    if (may.isEmpty())
        return;
    const QString leaver = may[pickOf(random, int(may.size()))];
    members.removeAll(leaver);
    siteGroup->set(members);
    const QString uid = QStringLiteral("walk-%1").arg(++uids);
    receiveGroupNotice(groupActionMessage(targetOf(groupIndex), uid, QStringLiteral("leave"), QString()), leaver);
}

// The site's members change without a notice of their own (one joins, one leaves, as drawn), and a member's
// client tells the room to fetch the group again. A command is no note: nothing is stored.
void ChatRoomWalk::groupUpdated(std::mt19937 &random)
{
    ASSERT_NO_FATAL_FAILURE(watchMembers(random));
    QStringList members = siteMembers();
    QStringList out;
    for (const QString &joiner : kJoiners)
        if (!members.contains(joiner))
            out << joiner;
    QStringList may;
    for (const QString &m : std::as_const(members))
        if (m != kWalkExtension && m != kPeers[0])
            may << m;
    const int change = pickOf(random, 3); // 0: one joins, 1: one leaves, 2: both
    if (change != 1 && !out.isEmpty())
        members << out[pickOf(random, int(out.size()))];
    if (change != 0 && !may.isEmpty())
        members.removeAll(may[pickOf(random, int(may.size()))]);
    siteGroup->set(members);
    auto command = commandMessage(CommandType::UpdateGroup, targetOf(groupIndex), QStringLiteral("walk-%1").arg(++uids));
    command.setFrom(targetOf(groupIndex) + u'/' + kPeers[0] + u'@' + server().domain() + QStringLiteral("/r"));
    command.setTo(kWalkExtension + QStringLiteral("@") + server().domain());
    QVChatManager &manager = QVChatManager::sharedManager();
    manager.didReceiveMessage(manager.streamManager().get(), command);
}

// The group's members as the store holds them, the details sheet over its room lists them, and the user's seat,
// against the site's.
std::string ChatRoomWalk::membersOff() const
{
    std::ostringstream out;
    QStringList site = siteMembers();
    std::sort(site.begin(), site.end());
    const auto group = std::dynamic_pointer_cast<QVGroupConversation>(conversations[size_t(groupIndex)]);
    QStringList stored;
    for (const QVContactPtr &member : group->participants())
        stored << member->userId();
    std::sort(stored.begin(), stored.end());
    if (stored != site)
        out << "the store's members are " << stored.join(u',').toStdString() << ", the site's "
            << site.join(u',').toStdString() << "; ";
    if (seenIndex() == groupIndex && room()->room().noMessageInput())
        out << "the group's room on screen takes no text, the user is a member; ";
    if (QVChatRoomManager *rooms = QVChatManager::sharedManager().roomManager()) {
        xmpp::XmppRoom *xmppRoom = rooms->XMPPRoomWithJIDString(targetOf(groupIndex));
        if (!xmppRoom || !xmppRoom->isJoined())
            out << "the user is not in the group's room; ";
    }
    return out.str();
}

// The details sheet over the group's room lists the site's members, each once.
std::string ChatRoomWalk::sheetMembersOff() const
{
    if (seenIndex() != groupIndex || !sheetOver())
        return {};
    QWidget *sheet = room()->presentedSheet();
    auto *details = sheet ? qobject_cast<QVKChatDetailsViewController *>(sheet) : nullptr;
    if (!details && sheet)
        details = sheet->findChild<QVKChatDetailsViewController *>();
    if (!details)
        return {};
    QStringList site = siteMembers();
    std::sort(site.begin(), site.end());
    QStringList listed;
    const QAbstractItemModel *rows = details->outlineView()->model();
    for (int row = 0; rows && row < rows->rowCount(); ++row)
        listed << rows->index(row, 0).data(GroupMemberModel::UserIdRole).toString();
    std::sort(listed.begin(), listed.end());
    if (listed == site)
        return {};
    std::ostringstream out;
    out << "the details list " << listed.join(u',').toStdString() << ", the site's members are "
        << site.join(u',').toStdString();
    return out.str();
}

// Every badge counts what the store holds.
std::string ChatRoomWalk::badgesOff() const
{
    std::ostringstream out;
    const ConversationListModel *rows = listPane()->chatList().conversations();
    for (int row = 0; rows && row < rows->rowCount(); ++row) {
        const QVConversationPtr c = rows->conversationAt(row);
        const qint64 shown = rows->index(row).data(ConversationListModel::UnreadCountRole).toLongLong();
        if (shown != storeUnread(c))
            out << "row " << row << " shows " << shown << ", the store " << storeUnread(c) << "; ";
    }
    const ChatSearchResultModel *filtered = listPane()->chatList().searchResults();
    for (int row = 0; row < filtered->rowCount(); ++row)
        if (const QVConversationPtr c = filtered->kindAt(row) == ChatSearchResultModel::RowKind::section
                                           ? nullptr
                                           : filtered->conversationAt(row)) {
            const qint64 shown = filtered->index(row).data(ChatSearchResultModel::UnreadCountRole).toLongLong();
            if (shown != storeUnread(c))
                out << "filtered row " << row << " shows " << shown << ", the store " << storeUnread(c) << "; ";
        }
    for (int section = 0; section < searchModel.rowCount(); ++section) {
        const QModelIndex parent = searchModel.index(section, 0);
        for (int row = 0; row < searchModel.rowCount(parent); ++row) {
            const QModelIndex hit = searchModel.index(row, 0, parent);
            const int kind = hit.data(MainSearchResultModel::KindRole).toInt();
            if (kind != int(MainSearchResultModel::RowKind::message)
                && kind != int(MainSearchResultModel::RowKind::conversation))
                continue;
            const qint64 shown = hit.data(MainSearchResultModel::UnreadCountRole).toLongLong();
            const QVConversationPtr c = kind == int(MainSearchResultModel::RowKind::message)
                ? search->messageResults()[size_t(row)]->inConversation()
                : search->conversationResults()[size_t(row)];
            if (shown != storeUnread(c))
                out << "main search row " << row << " shows " << shown << ", the store " << storeUnread(c) << "; ";
        }
    }
    const qint64 total = storeUnreadTotal();
    if (menu->badge(SideMenuState::MenuItem::chat) != total)
        out << "the Chat tab shows " << menu->badge(SideMenuState::MenuItem::chat) << ", the store " << total << "; ";
    if (badge->count() != total)
        out << "the launcher shows " << badge->count() << ", the store " << total << "; ";
    return out.str();
}

// Each row of the conversation list shows its conversation's newest stored message (its text and its time,
// as the store holds them), newest first.
std::string ChatRoomWalk::rowsOff() const
{
    std::ostringstream out;
    const ConversationListModel *rows = listPane()->chatList().conversations();
    QDateTime above;
    for (int row = 0; rows && row < rows->rowCount(); ++row) {
        const QVConversationPtr c = rows->conversationAt(row);
        const auto newest = context()->fetchAs<QVMessage>(queries::newestMessagesInConversation(c->objectID(), 1));
        if (newest.empty()) {
            out << "row " << row << " lists a conversation without messages; ";
            continue;
        }
        const QVMessagePtr last = newest.front();
        const QModelIndex index = rows->index(row);
        const QString preview = index.data(ConversationListModel::PreviewRole).toString();
        // A conversation with a draft shows the draft (the room stores what is typed once typing pauses): the
        // one the walk left there, never one a send took with it.
        const auto left = draftsLeft.find(c->objectID().row);
        const QString draft = left == draftsLeft.end() ? QString() : left->second;
        if (c->draftText() != draft)
            out << "row " << row << ": the store keeps the draft \"" << c->draftText().toStdString()
                << "\", the user left \"" << draft.toStdString() << "\"; ";
        if (!draft.isEmpty() && !preview.contains(draft))
            out << "row " << row << " shows \"" << preview.toStdString() << "\", the draft is \"" << draft.toStdString()
                << "\"; ";
        else if (draft.isEmpty() && !preview.contains(last->text()))
            out << "row " << row << " shows \"" << preview.toStdString() << "\", the newest message is \""
                << last->text().toStdString() << "\"; ";
        const QString time = last->time().toLocalTime().toString(QStringLiteral("dd/MM/yy HH:mm"));
        if (!index.data(ConversationListModel::TimeRole).toString().startsWith(time))
            out << "row " << row << " shows the time " << index.data(ConversationListModel::TimeRole).toString().toStdString()
                << ", the newest message's is " << time.toStdString() << "; ";
        if (above.isValid() && last->time() > above)
            out << "row " << row << " (newest at " << last->time().toString(Qt::ISODateWithMs).toStdString()
                << ") below an older one (" << above.toString(Qt::ISODateWithMs).toStdString() << "); ";
        above = last->time();
    }
    if (rows && rows->rowCount() < int(conversations.size()))
        out << "the list shows " << rows->rowCount() << " conversations, the walk has " << conversations.size() << "; ";
    return out.str();
}

void ChatRoomWalk::checkReadMarks()
{
    // Told as the marks went out (the stream reports them on the loop).
    EXPECT_EQ(std::exchange(markFaults, std::string()), std::string()) << "read marks name only what was seen, once";
    const auto pending = [&] {
        std::ostringstream out;
        for (size_t i = 0; i < seen.size(); ++i) {
            const Seen &s = seen[i];
            if (s.peerMarks != s.deviceMarks)
                out << peers[int(i)].toStdString() << ": " << s.peerMarks << " marks to the peer, " << s.deviceMarks
                    << " to the other devices; ";
        }
        // The room on screen has told the peer its newest message (or a newer one of the user's), by message: a
        // burst's messages share their millisecond, so a time names none of them.
        if (const int i = seenIndex(); i >= 0 && !isGroup(i)) {
            const Seen &s = seen[size_t(i)];
            const QVMessagePtr newest = storedMessage(s.newestIncoming);
            const QVMessagePtr told = s.toldPeer.first.isEmpty() ? nullptr : storedMessage(s.toldPeer.first);
            const bool ownAfter = told && newest && !told->isIncoming().boolValue()
                && (told->time() > newest->time()
                    || (told->time() == newest->time() && told->objectID().row > newest->objectID().row));
            if (newest && (!told || (told->uid() != newest->uid() && !ownAfter)))
                out << "the room on screen told the peer " << s.toldPeer.first.toStdString() << " read, not "
                    << s.newestIncoming.toStdString() << "; ";
        }
        return out.str();
    };
    EXPECT_EVENTUALLY(pending(), std::string(), kUserWaitMs) << "the peer and the other devices told what was read";
}

void ChatRoomWalk::checkInvariants(Step step)
{
    // What the step sent or received is stored first: the user-facing checks count from here.
    ASSERT_EVENTUALLY(storedCount(), expectedStored, kLongWaitMs);
    // What the program does about it in the passes that follow (the marks of what the room shows, made in the
    // next pass) is done before the counts are compared: a mark made wrongly is there to be seen. A moment on
    // the loop besides, for what comes through the store's writer.
    drainEvents();
    drainEvents();
    processEventsFor(kBetweenStepsMs);

    // What the user did not see stays unread, the rest is read.
    const auto unreadOff = [&] {
        std::ostringstream out;
        for (size_t i = 0; i < conversations.size(); ++i)
            if (const qint64 stored = storeUnread(conversations[i]); stored != seen[i].unread)
                out << peers[int(i)].toStdString() << ": the store has " << stored << " unread, the user did not see "
                    << seen[i].unread << "; ";
        return out.str();
    };
    EXPECT_EVENTUALLY(unreadOff(), std::string(), kUserWaitMs) << "unread is what the user has not seen";
    EXPECT_EVENTUALLY(badgesOff(), std::string(), kUserWaitMs) << "every badge is the store's count";
    EXPECT_EVENTUALLY(rowsOff(), std::string(), kUserWaitMs) << "the rows show the store's newest messages";
    checkReadMarks();
    // A refresh of the group is a round to the site and a merge off the main thread: waited for, then what the
    // user sees of it within what a user notices.
    EXPECT_EVENTUALLY(membersOff(), std::string(), kLongWaitMs)
        << "the group's members are the site's once its refresh settles, and the user keeps a seat";
    EXPECT_EVENTUALLY(sheetMembersOff(), std::string(), kUserWaitMs) << "the details list the group's members";

    if (cameBack && leftAt && userSeesRoom() && !leftAt->pendingHit.isEmpty()) {
        EXPECT_EVENTUALLY(messageList()->currentIndex().data(MessageWindowModel::UidRole).toString(),
                          leftAt->pendingHit, kUserWaitMs)
            << "the hit not shown before the user left is shown on return";
        EXPECT_EQ(room()->room().targetMessageUid(), QString()) << "and then held no longer";
    } else if (cameBack && leftAt && userSeesRoom()) {
        if (leftAt->atEnd) {
            EXPECT_EVENTUALLY(bar()->maximum() - bar()->value(), 0, kUserWaitMs)
                << "back at the end, where the reader was";
        } else {
            tarnel::test::nothingHappensFor(30, "Nothing moves the list from the reader's place meanwhile",
                                            [&] { return bar()->value() == leftAt->value; });
            EXPECT_EQ(bar()->value(), leftAt->value) << "back at the reader's place, not an old hit";
        }
    }
    // A list too short to scroll asks for its older messages by itself, also when it was out of view as it opened:
    // a loading row there has a page on its way.
    if (userSeesRoom()) {
        EXPECT_EVENTUALLY(bar()->maximum() > 0 || !room()->loadingRowShown() || room()->room().isLoadingMessage(), true,
                          kUserWaitMs)
            << "no loading row in a list too short to scroll without a page on its way";
    }
    if (step == Step::chat || (step == Step::minimise && !window->isMinimized()))
        leftAt.reset();
    if (userSeesRoom() && !sheetOver()) {
        processEventsFor(30);
        // The newest row wholly in the list's view, at its end.
        const auto newestInView = [&](const QString &text) {
            QAbstractItemModel *rows = messageList()->model();
            const int last = rows ? rows->rowCount() - 1 : -1;
            if (last < 0)
                return false;
            const QModelIndex index = rows->index(last, 0);
            return (text.isEmpty() || index.data(Qt::DisplayRole).toString().contains(text))
                && bar()->value() == bar()->maximum()
                && messageList()->viewport()->rect().contains(messageList()->visualRect(index));
        };
        if (sent) {
            EXPECT_EVENTUALLY(newestInView(lastSentText), true, kUserWaitMs) << "the user's message in view at the end";
        } else if (arrivedAtEnd) {
            const QVMessagePtr newest = storedMessage(seen[size_t(seenIndex())].newestIncoming);
            EXPECT_EVENTUALLY(newestInView(newest ? newest->text() : QString()), true, kUserWaitMs)
                << "the peer's message, arrived while the reader was at the end, in view";
        } else if (!hitUid.isEmpty()) {
            // Placed once the list's first layout of the reloaded rows is done.
            EXPECT_EVENTUALLY(messageList()->currentIndex().data(MessageWindowModel::UidRole).toString(), hitUid,
                              kUserWaitMs)
                << "the hit is the current";
            const QModelIndex current = messageList()->currentIndex();
            EXPECT_TRUE(messageList()->viewport()->rect().contains(messageList()->visualRect(current)))
                << "the hit wholly in view: its row at " << messageList()->visualRect(current).y() << ", "
                << messageList()->visualRect(current).height() << " high, the list at " << bar()->value() << " of "
                << bar()->maximum() << ", " << messageList()->viewport()->height() << " high";
        }
        // Usable: the list takes input; where the user may write, the composer does.
        EXPECT_TRUE(messageList()->isEnabled());
        if (!room()->room().noMessageInput()) {
            EXPECT_TRUE(room()->messageTextView()->isVisible());
            EXPECT_TRUE(room()->messageTextView()->isEnabled());
        }
    }
    EXPECT_TRUE(listPane()->outlineView()->isEnabled());
    EXPECT_TRUE(listPane()->searchField()->isEnabled());
}

TEST_P(ChatRoomWalk, GeneratedSequencesKeepWhatTheUserSeesReadCountedAndInPlace)
{
    const unsigned seed = GetParam();
    ASSERT_NO_FATAL_FAILURE(storeConversations());
    expectedStored = storedCount();
    ASSERT_NO_FATAL_FAILURE(seatMember());
    QVChatManager &manager = startOnline(QStringLiteral("tok-walk"));
    ASSERT_NO_FATAL_FAILURE(addGroup());
    expectedStored = storedCount();
    ASSERT_NO_FATAL_FAILURE(buildWindow(manager));
    const int steps = envNumber("TARNEL_ROOM_WALK_STEPS", kFixedSteps);

    std::mt19937 random(seed);
    // The walk starts in the first conversation, at its end, on the Chat tab.
    tabs->setCurrentWidget(chat);
    chat->showConversation(conversations.front());
    cameIntoView();
    std::ostringstream walked;
    for (int i = 0; i < steps; ++i) {
        // With the details sheet open over the group, its members change more often: what the sheet lists then
        // is what a user reads there.
        const bool sheetOverGroup = sheetOver() && seenIndex() >= 0 && isGroup(seenIndex());
        // With a draft in the room on show, the user sends more often: the draft goes with the text.
        const bool draftShown = seenIndex() >= 0 && !sheetOver() && !room()->room().noMessageInput()
            && !room()->messageTextView()->toPlainText().isEmpty();
        const auto weightOf = [&](Step candidate, int weight) {
            const bool members =
                candidate == Step::memberJoins || candidate == Step::memberLeaves || candidate == Step::groupUpdated;
            if (draftShown && candidate == Step::send)
                return weight * kSendsWithADraft;
            return sheetOverGroup && members ? weight * kMembersWhileSheetOpen : weight;
        };
        int sum = 0;
        for (const auto &[candidate, weight] : kWeights)
            sum += weightOf(candidate, weight);
        int roll = std::uniform_int_distribution<int>(0, sum - 1)(random);
        Step step = kWeights[0].first;
        for (const auto &[candidate, weight] : kWeights) {
            if (roll < weightOf(candidate, weight)) {
                step = candidate;
                break;
            }
            roll -= weightOf(candidate, weight);
        }
        walked << nameOf(step) << ' ';
        SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay: TARNEL_ROOM_WALK_SEED=" << seed << "), step "
                                        << i << ": " << walked.str());
        ASSERT_NO_FATAL_FAILURE(runStep(step, random));
        ASSERT_NO_FATAL_FAILURE(checkInvariants(step));
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChatRoomWalk, testing::ValuesIn(walkSeeds()),
                         [](const testing::TestParamInfo<unsigned> &info) {
                             return "seed" + std::to_string(info.param);
                         });

} // namespace
