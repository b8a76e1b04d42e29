// The chat server's directory look-up of a sender from a linked site comes from outside: reading any reply
// never crashes; every record is filed under the site of the domain asked, the record of the user asked for
// has exactly that user name, and what a record says survives its JSON form.
#include "chat/QVXGetUserContactRequest.h"
#include "fuzz/ChatFuzzSetup.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;
using namespace tarnel::chat;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "user contact fuzz: %s\n", what);
        std::abort();
    }
}

void checkRecord(const QVXPhonebookRecordPtr &record, const QString &site)
{
    check(record != nullptr, "no record");
    check(record->inServerName() == site, "a record of another site");
    // What the record says survives its JSON form (a record read back has the fields a new record has).
    const QJsonObject json = record->toJSON();
    const QJsonObject again = QVXPhonebookRecord::fromJSON(json)->toJSON();
    for (auto it = json.begin(); it != json.end(); ++it)
        check(again.value(it.key()) == it.value(), "a record does not survive its JSON form");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatFuzzing();
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const auto &[domain, site] : {std::pair{"xmpp.b", "site-b"}, std::pair{"xmpp.local", ""}}) {
        auto request = QVXNetworkTokenRequest::create<QVXGetUserContactRequest>(
            QStringLiteral("tok"), QStringLiteral("1001"), QString::fromLatin1(domain), QStringLiteral("2001"));
        const bool valid = request->takeReplyForTesting(200, body);
        if (!valid)
            continue;
        const QString siteName = QString::fromLatin1(site);
        const auto records = request->resultContacts();
        check(qsizetype(records.size())
                  == request->responseJSON().toObject().value(QLatin1String("list")).toArray().size(),
              "not one record per entry");
        for (const auto &record : records)
            checkRecord(record, siteName.isEmpty() ? QString() : siteName);
        if (const QVXPhonebookRecordPtr own = request->resultContactOfKeyword()) {
            checkRecord(own, siteName.isEmpty() ? QString() : siteName);
            check(own->imUser() == QLatin1String("2001"), "the record of another user");
        }
    }
    return 0;
}
