// A peer's group notice sized by the peer: one invitation naming 20,000 members (all new to the store) into a
// group that already holds 20,000, parsed on the worker's child context and saved to the file. Beside it the
// removal of one member from that 40,000-member group, and bursts of 200 removals and 200 leaves from it: notices
// that name one member each and cost a look-up or a change of that one membership.
#include "chat/ChatStanzas.h"
#include "chat/QVXParseXmppOperation.h"
#include "chatstore/Context.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"

#include "helpers/TwoSites.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

constexpr int kExisting = 20000;
constexpr int kInvited = 20000;
const QString kRoom = QStringLiteral("8@conference.xmpp.local");

void waitFor(const bool &done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

int g_run = 0;

struct Site
{
    std::shared_ptr<QVXPersistenceController> controller;
    QVContactPtr local;
    std::unique_ptr<QVXParseXmppOperation> parser;

    // The store with the local contact and the group of kExisting members (the local contact among them).
    Site()
    {
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("group-notice-bench-%1").arg(++g_run));
        Context *main = controller->mainContext();
        local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), main, true);
        auto group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("8"), QString(), local.get(),
                                                                       main, true);
        std::vector<QVContactPtr> members{local};
        for (int i = 1; i < kExisting; ++i)
            members.push_back(QVContact::contactWithUserId(QString::number(100000 + i), QString(), main, true));
        group->setParticipants(members);
        main->save();
        parser = std::make_unique<QVXParseXmppOperation>(local->objectID(), controller);
    }
    ~Site()
    {
        parser.reset();
        local.reset();
        controller.reset();
        QCoreApplication::processEvents();
    }
    void parse(const MessageStanza &stanza)
    {
        bool done = false;
        parser->parseMessages({stanza}, 256, controller->backgroundContext(), [&] { done = true; });
        waitFor(done);
    }
    qsizetype members()
    {
        auto group = QVGroupConversation::groupConversationWithRoomJIDString(kRoom, local.get(),
                                                                             controller->mainContext(), false);
        return group ? qsizetype(group->participants().size()) : 0;
    }
};

MessageStanza invitation()
{
    QList<InvitedMember> invited;
    for (int i = 0; i < kInvited; ++i)
        invited.append({QStringLiteral("%1@xmpp.local").arg(200000 + i), QString()});
    MessageStanza m = groupInvitation(kRoom, QStringLiteral("big-invite"), invited, QStringLiteral("site-a"),
                                      1700000000000);
    m.setFrom(kRoom + QStringLiteral("/100001@xmpp.local/r"));
    m.setTo(QStringLiteral("1001@xmpp.local"));
    return m;
}

void BM_InviteTwentyThousandIntoTwentyThousand(benchmark::State &state)
{
    configureTwoSites();
    const MessageStanza stanza = invitation();
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<Site>();
        state.ResumeTiming();

        site->parse(stanza);

        state.PauseTiming();
        if (site->controller->mainContext()->hasChanges() || site->members() != kExisting + kInvited)
            state.SkipWithError("not every member reached the file");
        site.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kInvited);
}

void BM_KickOneFromForty(benchmark::State &state)
{
    configureTwoSites();
    const MessageStanza stanza = invitation();
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<Site>();
        site->parse(stanza);
        MessageStanza kick = kickMessage(kRoom, QStringLiteral("kick-1"), QStringLiteral("200005@xmpp.local"),
                                         QString());
        kick.setFrom(kRoom + QStringLiteral("/100001@xmpp.local/r"));
        kick.setTo(QStringLiteral("1001@xmpp.local"));
        state.ResumeTiming();

        site->parse(kick);

        state.PauseTiming();
        if (site->members() != kExisting + kInvited - 1)
            state.SkipWithError("the member was not removed");
        site.reset();
        state.ResumeTiming();
    }
}

// A burst of notices from members of the 40,000-member group, parsed as the stream hands a burst over.
QList<MessageStanza> memberNotices(int count, bool kicks)
{
    QList<MessageStanza> notices;
    for (int i = 0; i < count; ++i) {
        const QString member = QStringLiteral("%1@xmpp.local").arg(200000 + 3 * i);
        MessageStanza m = kicks ? kickMessage(kRoom, QStringLiteral("kick-%1").arg(i), member, QString())
                                : groupActionMessage(kRoom, QStringLiteral("leave-%1").arg(i), QStringLiteral("leave"),
                                                     QString(), 1700000000000 + i);
        m.setFrom(kRoom + (kicks ? QStringLiteral("/100001@xmpp.local/r") : u'/' + member + QStringLiteral("/r")));
        m.setTo(QStringLiteral("1001@xmpp.local"));
        notices.append(m);
    }
    return notices;
}

// Two hundred kick notices (each removes one member) and two hundred leave notices (each asks whether the member
// is still listed) into the group of 40,000: each costs what it names, so the 200 together stay well under 1 s.
void BM_TwoHundredNoticesIntoForty(benchmark::State &state)
{
    configureTwoSites();
    const bool kicks = state.range(0) == 1;
    state.SetLabel(kicks ? "kicks" : "leaves");
    constexpr int kNotices = 200;
    const MessageStanza stanza = invitation();
    const QList<MessageStanza> notices = memberNotices(kNotices, kicks);
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<Site>();
        site->parse(stanza);
        state.ResumeTiming();

        bool done = false;
        site->parser->parseMessages(notices, 256, site->controller->backgroundContext(), [&] { done = true; });
        waitFor(done);

        state.PauseTiming();
        if (site->members() != kExisting + kInvited - (kicks ? kNotices : 0))
            state.SkipWithError("the members are not what the notices left");
        site.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNotices);
}

} // namespace

BENCHMARK(BM_InviteTwentyThousandIntoTwentyThousand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KickOneFromForty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TwoHundredNoticesIntoForty)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
