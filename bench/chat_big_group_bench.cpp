// A big group on the real path: the chat manager, its store and the main loop, the fake platform site over TLS
// answering the init reply and the group refreshes, and each cause's stanzas handed to the manager as its
// stream hands them over. One row per cause a member or the server can send into a group of 40,000
// (TARNEL_BENCH_MEMBERS changes the size): sign-in with the group new to the store, an `updateGroup` command,
// 20 leaves, an invitation, 20 kicks, a blanked title then 10 texts (a stand-in for the desktop notifications
// reads the group's shown title per arrival, as they do), and a batch of 200 receipts. Each row reports the main
// loop's longest stall and how long a one-to-one text handed over right after the cause took to be stored.
// Goal per row at 40,000: no stall over 100 ms, the text within 500 ms on a quiet machine; and the group whole
// in the file (every merge the cause asked for announced) within 60 s. A missed row fails the bench.
//
// Figures, 8 cores beside other builds (load 6), RelWithDebInfo, 40,000 members — stall ms / text ms / whole ms:
//   sign-in, group new to the store   40.8 / 2.5 / 733     updateGroup command        4.7 / 7.1 / 454
//   20 leaves (2 refreshes)            0.3 / 3.0 / 917     invitation of one          0.0 / 1.4
//   20 kicks                           0.1 / 2.0           200 receipts               0.0 / 3.8
//   blanked title, 10 texts           44.7 / 46.4  (a second run, after the sign-in merge claims its group:
//                                                 sign-in 64.1 / 7.1 / 1119, blanked title 62.9 / 66.6)
// With every member loaded for the blanked group's title (its first build on the main thread): 334 / 340, MISSED.
// With one look-up per missing member put back in setupOccupants: the sign-in row's group is not whole after
// 60 s (MISSED), where it takes under 1 s with the one-pass look-up.
#include "account/QVXUserProfile.h"
#include "chat/ChatStanzas.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "chat/QVXXmppDomainManager.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/TlsTrust.h"
#include "support/FakeChatSite.h"
#include "support/FakePlatformServer.h"
#include "support/MainLoopStallMeter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

const QString kRoom = QStringLiteral("8@conference.xmpp.local");
const QString kMe = QStringLiteral("1001@xmpp.local");

int memberCount()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("TARNEL_BENCH_MEMBERS", &ok);
    return ok && n > 10 ? n : 40000;
}

QString memberJid(int i) { return QStringLiteral("%1@xmpp.local").arg(100000 + i); }

MessageStanza parsed(const QString &xml)
{
    return MessageStanza::parse(xml).value_or(MessageStanza());
}

MessageStanza fromMember(MessageStanza m, int member)
{
    m.setFrom(kRoom + u'/' + memberJid(member) + QStringLiteral("/r"));
    m.setTo(kMe);
    return m;
}

MessageStanza groupText(const QString &id, int member)
{
    return parsed(QStringLiteral("<message xmlns='jabber:client' type='groupchat' id='%1' from='%2/%3/r' to='%4'>"
                                 "<body>hello all</body></message>")
                      .arg(id, kRoom, memberJid(member), kMe));
}

MessageStanza oneToOneText(const QString &id)
{
    return parsed(QStringLiteral("<message xmlns='jabber:client' type='chat' id='%1' from='2001@xmpp.local/r' "
                                 "to='%2'><body>right after</body></message>")
                      .arg(id, kMe));
}

struct Row {
    const char *cause;
    std::function<QList<MessageStanza>(int members)> stanzas;
    int merges = 0; // announcements of the group the cause leads to at least (a refresh merged, sign-in's list)
    double stallMs = 0;
    double textMs = 0;
    int refreshes = 0; // group replies asked for and merged
    double wholeMs = 0; // until the last merge the cause asked for was announced (the group whole in the file)
};

void spinFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void BM_BigGroupOnTheRealPath(benchmark::State &state)
{
    const int members = memberCount();
    QVXXmppDomainManager::sharedInstance().configureWithLocalServerDomain(QStringLiteral("xmpp.local"), {});
    FakePlatformServer platform;
    if (!platform.start()) {
        state.SkipWithError("the fake platform server did not start");
        return;
    }
    platform.useAsSharedAgentSite();
    tarnel::net::prepareTrustedCertificates();
    QThreadPool::globalInstance()->waitForDone();
    FakeChatSite site;
    QStringList ids;
    ids.reserve(members);
    ids << QStringLiteral("100000") << QStringLiteral("1001");
    for (int i = 1; i < members - 1; ++i)
        ids << QString::number(100000 + i);
    site.groups = QJsonArray{groupJson(QStringLiteral("8"), QStringLiteral("Everyone"), ids)};
    installChatSite(platform, site);

    static int run = 0;
    bench::MainLoopStallMeter meter;
    std::vector<Row> rows = {
        {"sign-in, group new to the store", nullptr, 1},
        {"updateGroup command", [](int) {
             return QList<MessageStanza>{fromMember(commandMessage(CommandType::UpdateGroup, kRoom, "upd-1"), 5)};
         }, 1},
        {"20 leaves", [](int) {
             QList<MessageStanza> out;
             for (int i = 0; i < 20; ++i)
                 out << fromMember(groupActionMessage(kRoom, QStringLiteral("leave-%1").arg(i), "leave", QString(),
                                                      1700000000000 + i),
                                   10 + i);
             return out;
         }, 1},
        {"invitation of one", [](int) {
             return QList<MessageStanza>{fromMember(
                 groupInvitation(kRoom, "inv-1", {{QStringLiteral("900001@xmpp.local"), QString()}}, QString(),
                                 1700000001000),
                 0)};
         }},
        {"20 kicks", [](int) {
             QList<MessageStanza> out;
             for (int i = 0; i < 20; ++i)
                 out << fromMember(kickMessage(kRoom, QStringLiteral("kick-%1").arg(i), memberJid(100 + i), QString()),
                                   0);
             return out;
         }},
        {"blanked title, 10 texts", [](int) {
             QList<MessageStanza> out{fromMember(titleChange(kRoom, "title-1", QString(), QString(), 1700000002000), 7)};
             for (int i = 0; i < 10; ++i)
                 out << groupText(QStringLiteral("gt-%1").arg(i), 200 + i);
             return out;
         }},
        {"200 receipts", [](int) {
             QList<MessageStanza> out;
             for (int i = 0; i < 200; ++i)
                 out << parsed(QStringLiteral("<message xmlns='jabber:client' type='groupchat' id='rc-%1' "
                                              "from='%2/%3/r' to='%4'><received xmlns='urn:xmpp:receipts' "
                                              "id='ours-1'/></message>")
                                   .arg(QString::number(i), kRoom, memberJid(300 + i), kMe));
             return out;
         }},
    };

    const char *failure = nullptr;
    auto report = [&] {
        std::printf("\n%-34s %10s %10s %10s %10s %6s   (%d members)\n", "cause", "stall ms", "text ms", "refreshes",
                    "whole ms", "goal", members);
        bool met = true;
        for (const Row &row : rows) {
            const bool rowMet = row.stallMs <= 100 && row.textMs <= 500 && row.wholeMs < 60000;
            met = met && rowMet;
            std::printf("%-34s %10.1f %10.1f %10d %10.1f %6s\n", row.cause, row.stallMs, row.textMs, row.refreshes,
                        row.wholeMs, rowMet ? "met" : "MISSED");
            const QString name = QString::fromLatin1(row.cause).replace(u' ', u'_').replace(u',', u'_');
            state.counters[(name + QStringLiteral("_stall_ms")).toStdString()] = row.stallMs;
            state.counters[(name + QStringLiteral("_text_ms")).toStdString()] = row.textMs;
            state.counters[(name + QStringLiteral("_whole_ms")).toStdString()] = row.wholeMs;
        }
        std::fflush(stdout);
        if (!met && !failure)
            failure = "a row missed its goal (stall over 100 ms, text over 500 ms, or the group not whole in 60 s)";
    };
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = std::make_shared<QVXPersistenceController>(QStringLiteral("big-group-%1").arg(++run));
        auto database = std::make_shared<QVChatDatabaseManager>(controller, QStringLiteral("1001"));
        auto profile = std::make_shared<QVXUserProfile>();
        profile->setNetworkToken(QStringLiteral("tok-bench"));
        profile->setServerVersion(QStringLiteral("5.1"));
        auto stream = std::make_shared<QVChatStreamManager>(QStringLiteral("1001"), QStringLiteral("pw"),
                                                            QStringLiteral("xmpp.local"), QStringLiteral("127.0.0.1"),
                                                            quint16(9), QStringLiteral("5.1"));
        QVChatManager &manager = QVChatManager::sharedManager();
        manager.start(database, stream, nullptr, profile);
        QCoreApplication::processEvents();

        // What the desktop does per arrival: the notification names the group by its shown title.
        QObject observers;
        QString stored;
        int merges = 0;
        qint64 lastMergeNs = 0;
        QElapsedTimer sinceStart;
        sinceStart.start();
        NotificationCenter::defaultCenter().addObserver(
            QVChatManager::kMessageThroughSocketParsedNotification, &observers, [&](const Notification &n) {
                const QVMessagePtr m = n.object.value<QVMessagePtr>();
                if (!m)
                    return;
                if (auto group = std::dynamic_pointer_cast<QVGroupConversation>(m->inConversation()))
                    benchmark::DoNotOptimize(group->displayGroupName());
                stored = m->uid();
            });
        NotificationCenter::defaultCenter().addObserver(QLatin1String(kConversationDidUpdateNotification), &observers,
                                                        [&](const Notification &) {
                                                            ++merges;
                                                            lastMergeNs = sinceStart.nsecsElapsed();
                                                        });
        state.ResumeTiming();

        for (size_t r = 0; r < rows.size(); ++r) {
            Row &row = rows[r];
            const QString textId = QStringLiteral("after-%1-%2").arg(run).arg(r);
            const int requestsBefore = platform.requests().size();
            const int mergesBefore = merges;
            QElapsedTimer clock;
            meter.start();
            clock.start();
            if (!row.stanzas) {
                manager.sendInitRequest();
            } else {
                for (const MessageStanza &s : row.stanzas(members))
                    manager.didReceiveMessage(stream.get(), s);
            }
            const qint64 sentAt = clock.nsecsElapsed();
            const qint64 rowStartNs = sinceStart.nsecsElapsed() - sentAt;
            manager.didReceiveMessage(stream.get(), oneToOneText(textId));
            qint64 storedAt = -1;
            for (;;) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                if (storedAt < 0 && stored == textId)
                    storedAt = clock.nsecsElapsed();
                const bool signedIn = row.stanzas || manager.isInitSuccess();
                if (storedAt >= 0 && signedIn)
                    break;
            }
            // The cause settled: every refresh it asked for is merged, and nothing more is asked for a while.
            const QString groupRoute = FakePlatformServer::restPath("get/im/group/*/");
            const int groupRequestsBefore = platform.requests(groupRoute).size() - (row.stanzas ? 0 : 0);
            // A merge that takes longer than this is a miss whatever the stalls say (the old look-up per member
            // took minutes at 40,000).
            constexpr qint64 kWholeLimitNs = 60'000'000'000;
            bool whole = true;
            for (int quiet = 0; quiet < 3;) {
                const int requests = platform.requests(groupRoute).size();
                spinFor(100);
                const int asked = platform.requests(groupRoute).size();
                const bool settled = asked == requests && merges - mergesBefore >= row.merges
                    && merges - mergesBefore >= asked - groupRequestsBefore;
                quiet = settled ? quiet + 1 : 0;
                if (!settled && clock.nsecsElapsed() > kWholeLimitNs) {
                    whole = false;
                    break;
                }
            }
            row.wholeMs = std::max(row.wholeMs, !whole ? 60000.0
                                                : merges > mergesBefore ? double(lastMergeNs - rowStartNs) / 1e6
                                                                        : 0.0);
            row.refreshes = merges - mergesBefore;
            (void)requestsBefore;
            row.stallMs = std::max(row.stallMs, meter.stopMs());
            row.textMs = std::max(row.textMs, double(storedAt - sentAt) / 1e6);
            if (r == 0) {
                // Our own message in the group, for the receipts row.
                Context *main = controller->mainContext();
                auto group = QVGroupConversation::groupConversationWithRoomJIDString(kRoom, database->localContact().get(),
                                                                                     main, false);
                if (!group || int(group->participants().size()) != members) {
                    failure = "the group did not reach the store whole";
                    break;
                }
                QVMessage::newMessageWithUid(QStringLiteral("ours-1"), QStringLiteral("to all"), nullptr,
                                             database->localContact().get(), false,
                                             QDateTime::currentDateTimeUtc(), true, MessageState::Sent, QString(),
                                             group.get(), main, false);
                controller->save();
                spinFor(200);
            }
        }

        // Printed before the teardown, which waits for a merge still under way.
        report();
        state.PauseTiming();
        QVChatManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        platform.useAsSharedAgentSite();
        stream.reset();
        database.reset();
        controller.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    if (failure)
        state.SkipWithError(failure);
}

} // namespace

BENCHMARK(BM_BigGroupOnTheRealPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
