// One keystroke of the main search over 20,000 phonebook records, 5,000 address-book contacts, 1,000
// conversations and 200,000 messages, through the screen (offscreen) as the user types it:
//   BM_KeystrokeOnTheMainThread: the keystroke's own work on the main thread (the contact and conversation
//     sections and the outline rebuilt); the message search is running elsewhere meanwhile. Goal: 16 ms or less.
//   BM_KeystrokeToAllResults: from the keystroke until the message section is on screen too. Goal: 100 ms or
//     less.
//   BM_MessageAnswerOnTheMainThread: the main thread's part when the message answer arrives (the section
//     filled and the outline rebuilt). Goal: 16 ms or less.
//   BM_FirstKeystroke: the session's first keystroke ("given123"): a main screen made over the same sources, as
//     at sign-in, left until its contact lists and search texts are prepared behind it, then typed into. The
//     time is the keystroke's wall time; keystroke_cpu_ms its main-thread CPU (the worst iteration; goal: 16 ms
//     or less), prepare_longest_pass_ms the main thread's longest pass while the lists were prepared (goal:
//     16 ms or less).
// Keywords: a name a few records share ("given123": 111 records, 11 contacts) and a word that only some
// messages hold ("zürich": 100 messages). Half of the "given123" records have a cached picture, which their
// rows show; the others read the cache and find none.
#include "support/ChatStoreBenchData.h"
#include "support/PassCpuMeter.h"
#include "support/PhonebookFixtures.h"

#include "account/QVXUserProfile.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Paths.h"
#include "ui/search/MainSearch.h"
#include "ui/search/MainSearchWidgets.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>

#include <benchmark/benchmark.h>

using namespace tarnel;
using namespace tarnel::chatstore;

namespace {

constexpr int kConversations = 1000;
constexpr qint64 kMessages = 200000;
constexpr int kRecords = 20000;
constexpr int kAddressBook = 5000;
constexpr qint64 kRareEvery = 2000; // every 2000th message mentions "Zürich"
const QString kServer = QStringLiteral("bench.example.com");
const char *const kKeywords[] = {"given123", "zürich"};

struct World {
    std::unique_ptr<QVXPhonebookManager> phonebook;
    std::shared_ptr<QVChatDatabaseManager> database;
    LocalContactList addressBook;
    std::unique_ptr<QVKAvatarManager> avatars;
    MainSearch::Sources sources;
    std::unique_ptr<QVKMainScreenViewController> screen;
};

World &world()
{
    static World *w = [] {
        auto *made = new World;
        QDir().mkpath(Paths::dataDir());
        benchdata::MessageStoreSpec spec;
        spec.conversations = kConversations;
        spec.messages = kMessages;
        spec.conversationOf = [](qint64 n) { return 1 + int(n % kConversations); };
        spec.isReadOf = [](qint64) { return true; };
        spec.textOf = [](qint64 n) {
            return n % kRareEvery == 0 ? QStringLiteral("Meeting in Zürich, message %1").arg(n) : benchdata::textFor(n);
        };
        benchdata::writeMessageStore(QDir(Paths::dataDir()).filePath(QVXPersistenceController::storeFileName(kServer)),
                                     spec);
        made->database = std::make_shared<QVChatDatabaseManager>(kServer, QStringLiteral("1001"));

        auto profile = std::make_shared<QVXUserProfile>();
        profile->setServer(kServer);
        profile->setExtension("1001");
        made->phonebook = std::make_unique<QVXPhonebookManager>(profile);
        for (const QJsonValue &json : test::phonebookRecordsJson(kRecords))
            made->phonebook->addRecord(QVXPhonebookRecord::fromJSON(json.toObject()), false);

        made->avatars = std::make_unique<QVKAvatarManager>(
            nullptr, QUrl(QStringLiteral("https://bench.example.com/api/")),
            std::make_shared<AvatarCache>(QDir(Paths::dataDir()).filePath(QStringLiteral("avatars"))));
        QImage picture(160, 160, QImage::Format_ARGB32);
        picture.fill(qRgb(60, 120, 200));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        for (const auto &record : made->phonebook->allLocalRecord())
            if (record->recordId().contains(QStringLiteral("123")) && record->recordId().toInt() % 2 == 1)
                made->avatars->cache().store(
                    QVKAvatarManager::cacheKey(made->avatars->avatarURL(record->imUser(), false, false)), png);

        for (int i = 1; i <= kAddressBook; ++i) {
            LocalContact c;
            c.identifier = QStringLiteral("ab-%1").arg(i);
            c.givenName = QStringLiteral("Given%1").arg(i);
            c.familyName = QStringLiteral("Local%1").arg(i);
            c.fullName = c.givenName + QLatin1Char(' ') + c.familyName;
            c.phoneNumbers = {{QStringLiteral("Mobile"), QStringLiteral("+1 555 %1").arg(100000 + i)}};
            made->addressBook << c;
        }

        MainSearch::Sources sources;
        sources.phonebookManager = made->phonebook.get();
        sources.addressBookContacts = [made] { return made->addressBook; };
        const std::weak_ptr<QVChatDatabaseManager> weak = made->database;
        sources.conversations = [weak] {
            auto m = weak.lock();
            return m ? m->allConversations() : std::vector<QVConversationPtr>{};
        };
        sources.messages = std::make_shared<chatstore::DatabaseMessageSearcher>(made->database);
        sources.avatarManager = made->avatars.get();
        made->sources = sources;
        made->screen = std::make_unique<QVKMainScreenViewController>(sources);
        made->screen->resize(900, 700);
        made->screen->show();
        // The lists load at the first search; the benchmark times the keystrokes after it.
        made->screen->searchField()->setText(QStringLiteral("qq"));
        while (made->screen->mainSearch().isSearchingMessages())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        return made;
    }();
    return *w;
}

void waitForMessages(MainSearch &search)
{
    while (search.isSearchingMessages())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void BM_KeystrokeOnTheMainThread(benchmark::State &state)
{
    World &w = world();
    const QString keyword = QString::fromUtf8(kKeywords[state.range(0)]);
    MainSearch &search = w.screen->mainSearch();
    for (auto _ : state) {
        w.screen->searchField()->setText(keyword);
        state.PauseTiming();
        waitForMessages(search);
        w.screen->searchField()->setText(QStringLiteral("qq"));
        waitForMessages(search);
        state.ResumeTiming();
    }
    state.SetLabel(keyword.toStdString());
}

void BM_KeystrokeToAllResults(benchmark::State &state)
{
    World &w = world();
    size_t hits = 0;
    const QString keyword = QString::fromUtf8(kKeywords[state.range(0)]);
    MainSearch &search = w.screen->mainSearch();
    for (auto _ : state) {
        w.screen->searchField()->setText(keyword);
        waitForMessages(search);
        state.PauseTiming();
        hits = search.messageResults().size();
        w.screen->searchField()->setText(QStringLiteral("qq"));
        waitForMessages(search);
        state.ResumeTiming();
    }
    state.counters["messages"] = double(hits);
    state.SetLabel(keyword.toStdString());
}

void BM_MessageAnswerOnTheMainThread(benchmark::State &state)
{
    World &w = world();
    const QString keyword = QString::fromUtf8(kKeywords[state.range(0)]);
    MainSearch &search = w.screen->mainSearch();
    // The answer's own slice: the longest single event the main thread handles while the answer comes in.
    qint64 longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.screen->searchField()->setText(keyword);
        state.ResumeTiming();
        QElapsedTimer slice;
        while (search.isSearchingMessages()) {
            slice.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longest = std::max(longest, slice.nsecsElapsed());
        }
        state.PauseTiming();
        w.screen->searchField()->setText(QStringLiteral("qq"));
        waitForMessages(search);
        state.ResumeTiming();
    }
    state.counters["longest_slice_ms"] = double(longest) / 1e6;
    state.SetLabel(keyword.toStdString());
}

void BM_FirstKeystroke(benchmark::State &state)
{
    World &w = world();
    const QString keyword = QString::fromUtf8(kKeywords[0]);
    bench::PassCpuMeter passes;
    double prepareLongest = 0;
    double keystrokeCpu = 0;
    for (auto _ : state) {
        auto screen = std::make_unique<QVKMainScreenViewController>(w.sources);
        screen->resize(900, 700);
        screen->show();
        // Its first paint is the screen's, not the preparation's.
        screen->repaint();
        QCoreApplication::processEvents();
        passes.start();
        QElapsedTimer clock;
        clock.start();
        while (screen->mainSearch().isPreparingContacts() && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        prepareLongest = std::max(prepareLongest, passes.stopMs());
        QElapsedTimer wall;
        wall.start();
        const qint64 cpu = bench::threadCpuNs();
        screen->searchField()->setText(keyword);
        const qint64 used = bench::threadCpuNs() - cpu;
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
        keystrokeCpu = std::max(keystrokeCpu, double(used) / 1e6);
        state.PauseTiming();
        const bool found = screen->mainSearch().phonebookResults().size() == 111;
        waitForMessages(screen->mainSearch());
        screen.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        if (!found) {
            state.SkipWithError("not every phonebook record found");
            break;
        }
    }
    state.counters["keystroke_cpu_ms"] = keystrokeCpu;
    state.counters["prepare_longest_pass_ms"] = prepareLongest;
}

} // namespace

BENCHMARK(BM_FirstKeystroke)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeOnTheMainThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeToAllResults)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MessageAnswerOnTheMainThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
