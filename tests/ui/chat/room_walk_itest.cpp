// The chat room as the user sees it, walked in generated sequences against prosody, the fake platform server and
// a real store: tab changes (Chat, History), pane changes (another conversation), a peer's messages and bursts,
// the user's texts and replies, main-search hits, scrolling, the details sheet, the list's own search, a
// sign-out and sign-in, and a token the platform refuses. After every step:
// - a room shown to the user has no unread message;
// - every badge (the row's, the filtered list's, the main search's, the Chat tab's, the launcher's) is the
//   store's unread count;
// - after a send the user's own newest message is in view;
// - coming back to the room keeps the reader's place, or the end when they were at the end, never an old hit;
// - every control is usable once no sheet covers it.
//
// A failure names its seed. TARNEL_ROOM_WALK_SEED=<n> replays one; TARNEL_ROOM_WALK_SEEDS=<count> and
// TARNEL_ROOM_WALK_STEPS=<steps> walk more and longer sequences than the fixed ones CI runs.
#include "account/QVXUserProfile.h"
#include "chat/MessageStanza.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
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
#include "ui/chat/list/ChatListWidgets.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/common/ScreenServices.h"
#include "ui/desktop/LauncherBadge.h"
#include "ui/main/SideMenuState.h"
#include "ui/search/MainSearch.h"
#include "ui/search/MainSearchResultModel.h"

#include <QAction>
#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

static auto *const roomWalkProsody = testing::AddGlobalTestEnvironment(new ProsodyEnvironment);

namespace {

const QString kWalkExtension = QStringLiteral("1001");
const QStringList kPeers = {QStringLiteral("2002"), QStringLiteral("2003")};
constexpr int kStoredPerPeer = 60;
// The seeds CI walks, and how far.
constexpr unsigned kFixedSeeds[] = {1, 2, 3, 4, 5};
constexpr int kFixedSteps = 60;
constexpr int kBetweenStepsMs = 30;

enum class Step {
    history,     // the History tab
    chat,        // back to the Chat tab
    openOther,   // another conversation in the list (a pane change)
    arrival,     // a peer's message
    burst,       // a peer's burst
    send,        // the user's text
    reply,       // the user's reply to a message in view
    searchHit,   // a main-search hit into a conversation
    scrollUp,    // the reader goes up
    scrollEnd,   // and back to the end
    details,     // the details sheet opens (or, when open, Esc closes it)
    filterList,  // the list's own search field filters (or is cleared)
    signOutIn,   // the session ends and a new one starts on the same store
    tokenRefused // the platform refuses the token while the user scrolls to the top
};
const char *nameOf(Step step)
{
    switch (step) {
    case Step::history: return "history";
    case Step::chat: return "chat";
    case Step::openOther: return "open-other";
    case Step::arrival: return "arrival";
    case Step::burst: return "burst";
    case Step::send: return "send";
    case Step::reply: return "reply";
    case Step::searchHit: return "search-hit";
    case Step::scrollUp: return "scroll-up";
    case Step::scrollEnd: return "scroll-end";
    case Step::details: return "details";
    case Step::filterList: return "filter-list";
    case Step::signOutIn: return "sign-out-in";
    case Step::tokenRefused: return "token-refused";
    }
    return "?";
}
// How often each step comes, out of the sum.
const std::pair<Step, int> kWeights[] = {
    {Step::history, 10}, {Step::chat, 12},     {Step::openOther, 6}, {Step::arrival, 12}, {Step::burst, 4},
    {Step::send, 8},     {Step::reply, 4},     {Step::searchHit, 5}, {Step::scrollUp, 8}, {Step::scrollEnd, 4},
    {Step::details, 5},  {Step::filterList, 4}, {Step::signOutIn, 2}, {Step::tokenRefused, 2},
};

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

// Each seed walks from the same start (a fresh store and session), so a seed alone replays what it walked.
class ChatRoomWalk : public ChatSiteTest, public testing::WithParamInterface<unsigned>
{
protected:
    void SetUp() override
    {
        ProsodyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startChatSite(server().newUser(QStringLiteral("walk"))));
        site.members = {kWalkExtension};
        installChatSite(platform, site);
        ASSERT_NO_FATAL_FAILURE(openStore(kWalkExtension));
        QVChatManager::setStanzaParserFactory(nullptr);
        answerHistory(true);
        profile = std::make_shared<QVXUserProfile>();
        profile->setServer(QStringLiteral("walk.example.com"));
        profile->setExtension(kWalkExtension);
        profile->setHasIMModule(true);
        phonebook = std::make_unique<QVXPhonebookManager>(profile);
    }
    void TearDown() override
    {
        window.reset();
        search.reset();
        menu.reset();
        badge.reset();
        phonebook.reset();
        ChatSiteTest::TearDown();
    }

    // The platform's answer to an older page: nothing older, or the token refused.
    void answerHistory(bool accepted)
    {
        platform.rest("GET", "v2/get/im/user/*/history",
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
            for (int i = 0; i < kStoredPerPeer; ++i) {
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
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        menu->refreshChatBadge();
    }
    void connectSession(QVChatManager &manager)
    {
        SessionServices services;
        services.databaseManager = database;
        services.chatManager = &manager;
        services.phonebookManager = phonebook.get();
        chat->receiveServices(services);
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
    bool sheetOver() const { return QVKChatRoomPresentAnimator::sheetsOver(room()) > 0; }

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

    // A peer's live message, as the stream hands it to the engine.
    void receive(const QString &peer, const QString &uid, const QString &text)
    {
        QVChatManager &manager = QVChatManager::sharedManager();
        auto live = MessageStanza::create(QStringLiteral("chat"),
                                          kWalkExtension + QStringLiteral("@") + server().domain(), uid);
        live.setFrom(peer + QStringLiteral("@") + server().domain() + QStringLiteral("/r"));
        live.addBody(text);
        manager.didReceiveMessage(manager.streamManager().get(), live);
        ++expectedStored;
    }

    void typeAndSend(const QString &text)
    {
        QPlainTextEdit *composer = room()->messageTextView();
        composer->setFocus();
        QTest::keyClicks(composer, text);
        QTest::keyClick(composer, Qt::Key_Return);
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
    QVConversationPtr conversationOf(const QVConversationPtr &shown) const
    {
        for (const auto &c : conversations)
            if (shown && c->objectID() == shown->objectID())
                return c;
        return nullptr;
    }

    void runStep(Step step, std::mt19937 &random);
    void checkInvariants(Step step);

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
    std::vector<QVConversationPtr> conversations;
    qint64 expectedStored = 0;
    int uids = 0;
    QString lastSentText;
    // What the step before expects of the list once the room shows again.
    struct Place {
        bool atEnd = true;
        int value = 0;
        QString pendingHit;
    };
    std::optional<Place> leftAt; // the place in the room when the user left the Chat tab
    bool sent = false;           // the step sent a message of the user's
    bool cameBack = false;       // the step came back to the Chat tab from another
    QString hitUid;              // the step opened a search hit
};

void ChatRoomWalk::runStep(Step step, std::mt19937 &random)
{
    // A moment between two actions, as between a user's: what the last one queued (a layout, a fade) runs.
    processEventsFor(kBetweenStepsMs);
    sent = false;
    cameBack = false;
    hitUid.clear();
    const auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    switch (step) {
    case Step::history:
        // A hit opened and not placed yet (the list's first layout still to come) is what the user finds back.
        if (chatShown() && roomShown())
            leftAt = Place{bar()->value() >= bar()->maximum() - 4, bar()->value(),
                           room()->room().targetMessageUid()};
        else
            leftAt.reset();
        tabs->setCurrentWidget(history);
        break;
    case Step::chat:
        cameBack = tabs->currentWidget() != chat;
        tabs->setCurrentWidget(chat);
        break;
    case Step::openOther: {
        tabs->setCurrentWidget(chat);
        leftAt.reset();
        const QVConversationPtr next = conversations[size_t(pick(int(conversations.size())))];
        listPane()->searchField()->clear();
        const int row = listRowOf(next);
        ASSERT_GE(row, 0);
        listPane()->chatList().activateConversationRow(row);
        break;
    }
    case Step::arrival:
        receive(kPeers[pick(int(kPeers.size()))], QStringLiteral("walk-%1").arg(++uids), QStringLiteral("hi there"));
        break;
    case Step::burst: {
        const QString peer = kPeers[pick(int(kPeers.size()))];
        for (int i = 0; i < 40; ++i)
            receive(peer, QStringLiteral("walk-%1").arg(++uids), QStringLiteral("burst %1").arg(i));
        break;
    }
    case Step::send:
    case Step::reply:
        if (!roomShown() || sheetOver())
            return;
        if (step == Step::reply) {
            QListView *list = messageList();
            list->setFocus();
            list->setCurrentIndex(QModelIndex());
            QTest::keyClick(list, Qt::Key_Up);
            for (QAction *action : list->actions())
                if (action->text() == chatText(QStringLiteral("com.corvanta.chat.room.reply")))
                    action->trigger();
            ASSERT_TRUE(room()->room().replyMessage()) << "Up, then Reply, in view";
        }
        typeAndSend(QStringLiteral("mine %1").arg(++uids));
        sent = true;
        break;
    case Step::searchHit: {
        search->setText(QStringLiteral("quarterly"));
        ASSERT_EVENTUALLY(search->isSearchingMessages(), false, kLongWaitMs);
        searchModel.reload();
        QVMessagePtr found;
        for (const auto &m : search->messageResults())
            if (m->text().contains(QStringLiteral("quarterly")))
                found = m;
        ASSERT_TRUE(found);
        // As the main window opens a hit: the Chat tab, then the conversation at the message.
        tabs->setCurrentWidget(chat);
        leftAt.reset();
        chat->showConversation(conversationOf(found->inConversation()), found);
        hitUid = found->uid();
        break;
    }
    case Step::scrollUp:
        if (!roomShown() || sheetOver() || bar()->maximum() < 200)
            return;
        bar()->setValue(bar()->maximum() / 4 + pick(bar()->maximum() / 2));
        break;
    case Step::scrollEnd:
        if (!roomShown() || sheetOver())
            return;
        bar()->triggerAction(QAbstractSlider::SliderToMaximum);
        break;
    case Step::details:
        if (!roomShown())
            return;
        if (QWidget *sheet = room()->presentedSheet()) {
            QPointer<QWidget> gone = sheet;
            QWidget *focus = sheet->focusWidget() ? sheet->focusWidget() : sheet;
            QTest::keyClick(focus, Qt::Key_Escape);
            ASSERT_EVENTUALLY(gone.isNull(), true, 3000) << "Esc closes the details";
        } else {
            room()->presentDetails();
            ASSERT_TRUE(room()->presentedSheet());
        }
        break;
    case Step::filterList: {
        QLineEdit *field = listPane()->searchField();
        if (field->text().isEmpty())
            QTest::keyClicks(field, QStringLiteral("20"));
        else
            field->clear();
        ASSERT_EVENTUALLY(listPane()->chatList().isSearchingMessages(), false, kLongWaitMs);
        break;
    }
    case Step::signOutIn: {
        QVChatManager::sharedManager().stop();
        chat->receiveServices(SessionServices{});
        drainEvents();
        QVChatManager &manager = startOnline(QStringLiteral("tok-walk"));
        connectSession(manager);
        leftAt.reset();
        break;
    }
    case Step::tokenRefused: {
        if (!roomShown() || sheetOver())
            return;
        answerHistory(false);
        const QString historyPath = QStringLiteral("/RESTful/index.php/v2/get/im/user/*/history");
        const qsizetype asked = platform.requests(historyPath).size();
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
        if (room()->room().hasMoreMessagesOnServer()) {
            EXPECT_EVENTUALLY(platform.requests(historyPath).size() > asked && !room()->room().isLoadingMessage(),
                              true, kLongWaitMs)
                << "the refused page ends the loading";
        }
        answerHistory(true);
        break;
    }
    }
}

void ChatRoomWalk::checkInvariants(Step step)
{
    // What the step sent or received is stored first.
    ASSERT_EVENTUALLY(storedCount(), expectedStored, kLongWaitMs);

    if (roomShown()) {
        const QVConversationPtr shown = room()->room().conversation();
        EXPECT_EVENTUALLY(storeUnread(shown), 0, kLongWaitMs) << "the shown room has nothing unread";
    }

    // Every badge counts what the store holds.
    const auto badgesOff = [&] {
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
            out << "the Chat tab shows " << menu->badge(SideMenuState::MenuItem::chat) << ", the store " << total
                << "; ";
        if (badge->count() != total)
            out << "the launcher shows " << badge->count() << ", the store " << total << "; ";
        return out.str();
    };
    EXPECT_EVENTUALLY(badgesOff(), std::string(), kLongWaitMs) << "every badge is the store's count";

    if (cameBack && leftAt && roomShown() && !leftAt->pendingHit.isEmpty()) {
        EXPECT_EVENTUALLY(messageList()->currentIndex().data(MessageWindowModel::UidRole).toString(),
                          leftAt->pendingHit, kLongWaitMs)
            << "the hit not shown before the user left is shown on return";
        EXPECT_EQ(room()->room().targetMessageUid(), QString()) << "and then held no longer";
    } else if (cameBack && leftAt && roomShown()) {
        if (leftAt->atEnd) {
            EXPECT_EVENTUALLY(bar()->maximum() - bar()->value(), 0, kLongWaitMs)
                << "back at the end, where the reader was";
        } else {
            // Nothing moves the list from the reader's place meanwhile.
            processEventsFor(30);
            EXPECT_EQ(bar()->value(), leftAt->value) << "back at the reader's place, not an old hit";
        }
    }
    if (step == Step::chat)
        leftAt.reset();
    if (roomShown() && !sheetOver()) {
        processEventsFor(30);
        if (sent) {
            // The user's own newest message joined the list, and the list is at its end with it.
            const auto ownAtEnd = [&] {
                MessageListModel *messages = room()->room().messages();
                const int last = messages ? messages->rowCount() - 1 : -1;
                return last >= 0
                    && messages->index(last, 0).data(Qt::DisplayRole).toString().contains(lastSentText)
                    && bar()->value() == bar()->maximum();
            };
            EXPECT_EVENTUALLY(ownAtEnd(), true, kLongWaitMs) << "the user's message in view at the end";
        } else if (!hitUid.isEmpty()) {
            // Placed once the list's first layout of the reloaded rows is done.
            EXPECT_EVENTUALLY(messageList()->currentIndex().data(MessageWindowModel::UidRole).toString(), hitUid,
                              kLongWaitMs)
                << "the hit is the current";
            const QModelIndex current = messageList()->currentIndex();
            EXPECT_TRUE(messageList()->viewport()->rect().intersects(messageList()->visualRect(current)))
                << "the hit in view: its row at " << messageList()->visualRect(current).y() << ", the list at "
                << bar()->value() << " of " << bar()->maximum() << ", " << messageList()->viewport()->height()
                << " high";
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
    QVChatManager &manager = startOnline(QStringLiteral("tok-walk"));
    ASSERT_NO_FATAL_FAILURE(buildWindow(manager));
    const int steps = envNumber("TARNEL_ROOM_WALK_STEPS", kFixedSteps);
    int weightSum = 0;
    for (const auto &[step, weight] : kWeights)
        weightSum += weight;

    std::mt19937 random(seed);
    // The walk starts in the first conversation, at its end, on the Chat tab.
    tabs->setCurrentWidget(chat);
    chat->showConversation(conversations.front());
    std::ostringstream walked;
    for (int i = 0; i < steps; ++i) {
        int roll = std::uniform_int_distribution<int>(0, weightSum - 1)(random);
        Step step = kWeights[0].first;
        for (const auto &[candidate, weight] : kWeights) {
            if (roll < weight) {
                step = candidate;
                break;
            }
            roll -= weight;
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
