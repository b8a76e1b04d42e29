// Received stanza batches through the stanza parser into a store on disk: any input never crashes the
// parser, the store file stays sound, and the good messages of the batch are stored beside whatever the
// input made. The input is a list of stanzas separated by lines "---"; each one that parses as a message
// goes to the parser as it is, and half of the inputs are given "old" provenance (history) and parsed in
// the child context, the others live in the main context. A known good message follows them in the batch.
#include "chat/QVXParseXmppOperation.h"
#include "chatstore/Context.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Console.h"

#include "fuzz/ChatFuzzSetup.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

void parserFuzzCheck(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "parser fuzz: %s\n", what);
        std::abort();
    }
}

// Answers no token, so no download is ever started.
class QuietParserDelegate final : public StanzaParserDelegate
{
public:
    QString networkTokenForFetchingThumbnail() const override { return QString(); }
    QString networkTokenForDownloadingAttachmentOfType(int) const override { return QString(); }
    void didStartFetchingThumbnail(const QString &) override {}
    void sendReceivedResponseForMessage(const MessageStanza &) override {}
    bool hasGroupMessageStateChange() const override { return groupStates; }
    bool groupStates = false;
};

struct ParserFuzz {
    ParserFuzz()
    {
        controller = std::make_shared<QVXPersistenceController>(QStringLiteral("parser.fuzz.example"));
        parserFuzzCheck(controller->isLoaded(), "the store did not open");
        Context *main = controller->mainContext();
        local = QVContact::contactWithUserId(QStringLiteral("1001"), QString(), main, true);
        parserFuzzCheck(local && main->save(), "no local contact");
        parser = std::make_unique<QVXParseXmppOperation>(local->objectID(), controller);
        parser->setDelegate(&delegate);
        path = controller->storePath();
    }

    std::shared_ptr<QVXPersistenceController> controller;
    QVContactPtr local;
    QuietParserDelegate delegate;
    std::unique_ptr<QVXParseXmppOperation> parser;
    QString path;
    int inputs = 0;
};

ParserFuzz &parserFuzz()
{
    static ParserFuzz fuzz;
    return fuzz;
}

// The file read on a connection of its own, open for the whole run (opening one per input cost more than the
// parse): holding this many rows with the uid, and intact every 64th input (a check of the whole file, which
// grows with every input).
qint64 rowsOnDisk(const QString &path, const QString &uid, bool checkWholeFile)
{
    static sqlite3 *db = [&path] {
        sqlite3 *opened = nullptr;
        parserFuzzCheck(sqlite3_open_v2(path.toUtf8().constData(), &opened, SQLITE_OPEN_READONLY, nullptr)
                            == SQLITE_OK,
                        "the store file does not open");
        sqlite3_busy_timeout(opened, 5000);
        return opened;
    }();
    if (checkWholeFile) {
        sqlite3_stmt *check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
        parserFuzzCheck(check && sqlite3_step(check) == SQLITE_ROW
                            && QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0))) == "ok",
                        "the store file is damaged");
        sqlite3_finalize(check);
    }
    static sqlite3_stmt *count = [] {
        sqlite3_stmt *prepared = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM \"QVMessage\" WHERE \"uid\" = ?", -1, &prepared, nullptr);
        parserFuzzCheck(prepared != nullptr, "the message table cannot be read");
        return prepared;
    }();
    const QByteArray utf8 = uid.toUtf8();
    sqlite3_reset(count);
    sqlite3_bind_text(count, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    parserFuzzCheck(sqlite3_step(count) == SQLITE_ROW, "the message table cannot be read");
    const qint64 n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    withFuzzerDefaults(argc, argv, {"-detect_leaks=0", "-entropic=0"});
    setUpChatFuzzing();
    tarnel::console::setOutputForTesting([](const QString &) {});
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ParserFuzz &f = parserFuzz();
    const int n = ++f.inputs;
    const bool history = n % 2 == 0;
    f.delegate.groupStates = n % 3 == 0;

    QList<MessageStanza> batch;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QString &part : text.split(QStringLiteral("\n---\n"))) {
        std::optional<MessageStanza> stanza = MessageStanza::parse(part);
        if (!stanza || stanza->element().name() != QLatin1String("message"))
            continue;
        if (history)
            stanza->addSourceWithType(MessageSourceType::Old);
        batch << *stanza;
    }
    // The good message of this input, from a partner, after whatever the input holds.
    const QString good = QStringLiteral("fuzz-good-%1").arg(n);
    MessageStanza message = MessageStanza::create(QStringLiteral("chat"), QStringLiteral("1001@xmpp.local"), good);
    message.setFrom(QStringLiteral("2001@xmpp.local/fuzz"));
    message.addBody(QStringLiteral("good"));
    if (history)
        message.addSourceWithType(MessageSourceType::Old);
    batch << message;

    Context *context = history ? f.controller->backgroundContext() : f.controller->mainContext();
    bool done = false;
    f.parser->parseMessages(batch, 3, context, [&] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Context *main = f.controller->mainContext();
    if (main->hasChanges())
        f.controller->save();
    parserFuzzCheck(!main->hasChanges(), "the parsed batch did not reach the file");
    parserFuzzCheck(QVMessage::messageWithUid(good, f.local.get(), main) != nullptr, "the good message is missing");
    parserFuzzCheck(rowsOnDisk(f.path, good, n % 64 == 1) == 1, "the good message is not on disk once");
    return 0;
}
