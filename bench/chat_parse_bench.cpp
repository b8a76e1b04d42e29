// Received history from stanza to committed row: 100,000 one-to-one history stanzas (100 partners, their
// contacts new to the store) parsed by the stanza parser in batches of 256 in the child context, each batch
// saved into the main context and from there to the file. Beside it, in the same run, the store-only figure:
// the same number of messages made directly through the store layer in the child context, batches of 256,
// each pushed to the main context and saved (what the chat store's insert benchmark measures).
#include "support/ChatStoreBenchData.h"

#include "chat/QVXParseXmppOperation.h"
#include "chatstore/Context.h"
#include "chatstore/PersistentContainer.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"

#include "helpers/TwoSites.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimeZone>

#include <benchmark/benchmark.h>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

constexpr int kMessages = 100000;
constexpr int kPartners = 100;
constexpr int kBatch = 256;

// History as the conversion of server replies shapes it: a partner's message to us with the server's
// receive time and provenance "old".
QList<MessageStanza> historyStanzas()
{
    QList<MessageStanza> out;
    out.reserve(kMessages);
    for (qint64 n = 1; n <= kMessages; ++n) {
        MessageStanza m =
            MessageStanza::create(QStringLiteral("chat"), QStringLiteral("1001@xmpp.local"), benchdata::uidFor(n));
        m.setFrom(QStringLiteral("%1@xmpp.local/%2").arg(2000 + n % kPartners).arg(benchdata::uidFor(n)));
        m.addBody(benchdata::textFor(n));
        m.addReceivedByServerTime(QString::number((benchdata::kBaseTime + n * 1000) / 1000));
        m.addIsReadElsewhere(n % 10 != 0);
        m.addSourceWithType(MessageSourceType::Old);
        out << m;
    }
    return out;
}

void waitFor(const bool &done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

int g_run = 0;

void BM_ParseHistoryStanzasToCommittedRows(benchmark::State &state)
{
    configureTwoSites();
    const QList<MessageStanza> stanzas = historyStanzas();
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = std::make_shared<QVXPersistenceController>(QStringLiteral("parse-bench-%1").arg(++g_run));
        Context *main = controller->mainContext();
        auto local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), main, true);
        main->save();
        auto parser = std::make_unique<QVXParseXmppOperation>(local->objectID(), controller);
        Context *child = controller->backgroundContext();
        bool done = false;
        state.ResumeTiming();

        parser->parseMessages(stanzas, kBatch, child, [&] { done = true; });
        waitFor(done);

        state.PauseTiming();
        if (main->hasChanges() || main->count(QVMessage::fetchRequest()) != kMessages)
            state.SkipWithError("not every message reached the file");
        parser.reset();
        local.reset();
        controller.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

// The store layer alone, the same way the chat store's insert benchmark does it.
void BM_StoreOnlyInsertChildThenMain(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = QDir(benchdata::homeDir()).filePath(QStringLiteral("store-only-%1").arg(++g_run));
        QString error;
        auto container = PersistentContainer::open(QStringLiteral("bench"), path, &error);
        Context &main = *container->viewContext();
        auto me = main.insert<QVContact>();
        me->setUserId(QStringLiteral("1001"));
        std::vector<ObjectId> conversationIds, remoteIds;
        for (int i = 0; i < kPartners; ++i) {
            auto r = main.insert<QVContact>();
            r->setUserId(QString::number(2000 + i));
            auto conv = main.insert<QVConversation>();
            conv->setLocalContact(me.get());
            conv->setRemoteContact(r.get());
            conversationIds.push_back(conv->objectID());
            remoteIds.push_back(r->objectID());
        }
        main.save();
        auto child = Context::createChild(main, QStringLiteral("bench.child"));
        state.ResumeTiming();
        benchdata::insertInChildBatches(main, *child, conversationIds, remoteIds, kMessages, kBatch);
        state.PauseTiming();
        child.reset();
        me.reset();
        container.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

} // namespace

BENCHMARK(BM_StoreOnlyInsertChildThenMain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseHistoryStanzasToCommittedRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
