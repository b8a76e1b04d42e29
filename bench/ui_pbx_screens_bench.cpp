// The PBX screens' main-thread work, offscreen:
//   BM_VoicemailListFirstShown: the main thread's part of a mailbox reply of 1,000 messages: the rows (read by
//     a worker beforehand) replace the list, the model resets and the tab is painted once. Goal: 30 ms or less.
//   BM_VoicemailRowsRead: the worker's part (records read, their folders made, their files looked for).
//   BM_PanelEventReachesRoomControl: one panel event (a mute) of a room with 50 callers, from the frame's text
//     to the room control screen's rows changed. Goal: 2 ms or less.
#include "account/QVXUserProfile.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/QVGetUserMailboxRequest.h"
#include "ui/meetme/MeetMeScreens.h"
#include "ui/voicemail/VoicemailScreens.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QListView>

#include <benchmark/benchmark.h>

using namespace tarnel;

namespace {

// Every benchmark in this file uses a profile with this server, extension, network token and
// server version.
std::shared_ptr<QVXUserProfile> benchProfile()
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("bench.example.com"));
    profile->setExtension(QStringLiteral("1001"));
    profile->setNetworkToken(QStringLiteral("tok-bench"));
    profile->setServerVersion(QStringLiteral("5.0"));
    return profile;
}

// Builds a compact JSON reply holding "success" and a "list" of `messages` records. For example,
// record i = 5 has id "1000+5" = "1005", caller number "2005", duration "10" and time "2024-06-03
// 10:05".
QByteArray mailboxReply(int messages)
{
    QJsonArray list;
    // Caller fields repeat every 300 records. vm_type is "mail" for every third index (334 of
    // 1,000) and "mail_read" for the rest.
    for (int i = 0; i < messages; ++i)
        list.append(QJsonObject{{"id", QString::number(1000 + i)},
                                {"callerid_num", QString::number(2000 + i % 300)},
                                {"callerid_name", QStringLiteral("Caller %1").arg(i % 300)},
                                {"duration", QString::number(5 + i % 200)},
                                {"time", QStringLiteral("2024-06-03 10:%1").arg(i % 60, 2, 10, QLatin1Char('0'))},
                                {"vm_type", i % 3 ? "mail_read" : "mail"},
                                {"isVideo", false}});
    return QJsonDocument(QJsonObject{{"success", true}, {"list", list}}).toJson(QJsonDocument::Compact);
}

// Only replaceRows and the single grab are timed. The tab, its services, the parsed reply and the
// rows are all made while the clock is paused.
void BM_VoicemailListFirstShown(benchmark::State &state)
{
    const QByteArray body = mailboxReply(1000);
    const auto profile = benchProfile();
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<QVKVoicemailViewController>();
        SessionServices services;
        services.userProfile = profile;
        tab->receiveServices(services);
        tab->resize(900, 600);
        // The body is fed in with status 200 and no network use. A refusal skips the benchmark
        // with an error.
        QVGetUserMailboxRequest reply(profile->networkToken(), profile->extension());
        if (!reply.takeReplyForTesting(200, body))
            state.SkipWithError("the mailbox reply was refused");
        // The rows are read in advance here, as the worker would read them, so that reading them
        // stays out of this measurement.
        const QList<VoicemailBox::Row> rows = VoicemailBox::readRows(reply.responseJSON(), tab->box().mailboxFolder());
        state.ResumeTiming();
        tab->box().replaceRows(rows);
        // The cache key goes to DoNotOptimize so the paint cannot be dropped as unused.
        const QPixmap shown = tab->grab();
        benchmark::DoNotOptimize(shown.cacheKey());
        // The count check and the tab's destruction are untimed, so teardown cost stays out of the
        // result.
        state.PauseTiming();
        if (tab->box().count() != 1000)
            state.SkipWithError("the list is not complete");
        tab.reset();
        state.ResumeTiming();
    }
}

// The reply is parsed once outside the loop, so each iteration times readRows alone over the same
// JSON and folder.
void BM_VoicemailRowsRead(benchmark::State &state)
{
    const QByteArray body = mailboxReply(1000);
    const auto profile = benchProfile();
    QVGetUserMailboxRequest reply(profile->networkToken(), profile->extension());
    if (!reply.takeReplyForTesting(200, body))
        state.SkipWithError("the mailbox reply was refused");
    // The folder comes from the profile's server and extension, as the tab's own box would give
    // it.
    const QString folder = QVVoicemailRecord::mailboxFolder(profile->server(), profile->extension());
    for (auto _ : state)
        benchmark::DoNotOptimize(VoicemailBox::readRows(reply.responseJSON(), folder).size());
}

// Times the handling of one panel event, from its text to the room control screen's rows changing.
void BM_PanelEventReachesRoomControl(benchmark::State &state)
{
    const auto profile = benchProfile();
    MMConferenceManager manager(nullptr, nullptr, profile);
    QJsonObject room;
    // The room has 50 callers with usernum 100 to 149, each unmuted and able to listen and talk.
    for (int i = 0; i < 50; ++i)
        room.insert(QStringLiteral("p%1").arg(i),
                    QJsonObject{{"usernum", QString::number(100 + i)},
                                {"calleridname", QStringLiteral("Caller %1").arg(i)},
                                {"calleridnum", QString::number(3000 + i)},
                                {"muted", "No"},
                                {"listen", "Yes"},
                                {"talk", "Yes"},
                                {"jointime", 1700000000 + i}});
    // The room is keyed "800" under data.m. The event's "Meetme" field must name this key for the
    // event to match it.
    manager.qvx_updateConferenceListWithResponse(QJsonObject{{"data", QJsonObject{{"m", QJsonObject{{"800", room}}}}}});
    QVKConferenceControlViewController screen(&manager, QStringLiteral("800"));
    screen.resize(700, 500);
    screen.show();
    // The screen's first show and paint are flushed here, before the loop, so they are not timed.
    QCoreApplication::processEvents();
    bool mute = true;
    for (auto _ : state) {
        // Usernum 125 is the caller at i = 25 in the room.
        const QJsonObject event{{"e", "Meetme"},
                                {"Meetme", "800"},
                                {"Event", "MeetmeMute"},
                                {"Usernum", "125"},
                                {"Status", mute ? "on" : "off"}};
        const QString text = QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
        manager.webSocketDidReceiveMessage(text);
        // The mute status alternates between "on" and "off", so every event asks for a change from
        // the state the last one left.
        mute = !mute;
    }
}

} // namespace

BENCHMARK(BM_VoicemailListFirstShown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoicemailRowsRead)->Unit(benchmark::kMillisecond);
// This one reports in microseconds because its goal is 2 ms, against 30 ms for the voicemail list.
BENCHMARK(BM_PanelEventReachesRoomControl)->Unit(benchmark::kMicrosecond);
