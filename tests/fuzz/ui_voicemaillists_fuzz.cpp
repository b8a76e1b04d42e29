// The voice-mail box list and the greeting list come from the PBX: reading them never crashes, a message's
// file never lies outside its mailbox folder (a message without a proper identifier has none), and only the
// four greeting types the screen knows are ever marked as held on the server.
#include "pbx/QVGetMailBoxGreetingRequest.h"
#include "pbx/QVGetUserMailboxRequest.h"
#include "pbx/QVVoicemailRecord.h"
#include "ui/voicemail/GreetingManager.h"
#include "ui/voicemail/VoicemailBox.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "voicemail list fuzz: %s\n", what);
        std::abort();
    }
}

// The temporary home is created once, and TARNEL_HOME is set to it before the mailbox folder is
// derived. The lambda runs only on the first call, so every later call returns the same folder.
QString mailbox()
{
    static QTemporaryDir home;
    static const QString folder = [] {
        qputenv("TARNEL_HOME", home.path().toUtf8());
        return QVVoicemailRecord::mailboxFolder(QStringLiteral("pbx.example.com"), QStringLiteral("201"));
    }();
    return folder;
}

void checkMailbox(const QByteArray &body)
{
    auto request =
        QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>(QStringLiteral("tok"), QStringLiteral("201"));
    // The result is ignored: rows are read from whatever the request kept as its JSON, including a
    // body it rejected.
    request->takeReplyForTesting(200, body);
    const QString folder = mailbox();
    const QList<VoicemailBox::Row> rows = VoicemailBox::readRows(request->responseJSON(), folder);
    const QJsonArray list = request->responseJSON().toObject().value(QLatin1String("list")).toArray();
    // Each entry of "list" can yield at most one row.
    check(rows.size() <= list.size(), "more rows than entries");
    QList<QVVoicemailRecord> records;
    for (const VoicemailBox::Row &row : rows) {
        const QVVoicemailRecord &r = row.record;
        const QString file = r.fileURL();
        // A record whose id fails isMessageId must have an empty file path.
        if (!QVVoicemailRecord::isMessageId(r.vmId()))
            check(file.isEmpty(), "a message without a proper id has a file");
        if (!file.isEmpty()) {
            const QString clean = QDir::cleanPath(file);
            // cleanPath changing nothing rules out "..", "." and doubled slashes. The added '/'
            // stops a sibling folder whose name only starts with the mailbox folder's name from
            // passing.
            check(clean == file && clean.startsWith(folder + QLatin1Char('/')), "a message file outside its mailbox");
            // Nothing was downloaded, and the folder is emptied after each input, so no row may
            // claim its file is on disk.
            check(!row.hasFile, "a file that was never downloaded");
        }
        (void)VoicemailBox::callerText(r);
        const QString duration = VoicemailBox::durationText(r.duration());
        // Any duration, including a damaged one, must come out as five characters with the colon
        // in the middle.
        check(duration.size() == 5 && duration.at(2) == QLatin1Char(':'), "a duration not as mm:ss");
        records << r;
    }
    const QString name = VoicemailBox::suggestedSaveName(records);
    // A save name is suggested exactly when there is at least one record.
    check(records.isEmpty() == name.isEmpty(), "a save name for nothing, or none for messages");
    // What the messages made on disk goes, so the folder stays small however long the run.
    QDir(folder).removeRecursively();
    // The folder is made again after the removal, so the next input and mailbox() still find it.
    QDir().mkpath(folder);
}

void checkGreetings(const QByteArray &body)
{
    // A new manager for each input, so a greeting held after an earlier list cannot show up here.
    GreetingManager greetings;
    auto request =
        QVXNetworkTokenRequest::create<QVGetMailBoxGreetingRequest>(QStringLiteral("tok"), QStringLiteral("201"));
    if (!request->takeReplyForTesting(200, body))
        return;
    // The reply is handed over as the answer to list request 1.
    greetings.listDidArrive(request->responseJSON(), 1); // the answer to the first list asked
    QSet<QString> named;
    for (const QJsonValue &entry : request->responseJSON().toObject().value(QLatin1String("data")).toArray())
        named.insert(entry.toObject().value(QLatin1String("filename")).toString());
    // A row marked as held must have its type among the list's "filename" values and be stored as
    // that type plus ".mp3". A row not held must have no file name.
    for (int row = 0; row < GreetingManager::kRowCount; ++row) {
        if (greetings.hasGreeting(row)) {
            check(named.contains(GreetingManager::typeOf(row)), "a greeting the list does not name");
            check(greetings.fileName(row) == GreetingManager::typeOf(row) + QStringLiteral(".mp3"), "a file name");
        } else {
            check(greetings.fileName(row).isEmpty(), "a file name for a greeting not held");
        }
    }
    // Rows just outside the range on either side report no greeting.
    check(!greetings.hasGreeting(-1) && !greetings.hasGreeting(GreetingManager::kRowCount), "a row out of range");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    // Calling mailbox() here sets TARNEL_HOME and derives the folder before the first input, and a
    // setup that yields no folder stops the run at once.
    check(!mailbox().isEmpty(), "no mailbox folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    checkMailbox(body);
    checkGreetings(body);
    return 0;
}
