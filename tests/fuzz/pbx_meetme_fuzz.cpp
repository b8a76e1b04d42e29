// The PBX's answers about meet-me rooms come from outside: the room list, the recipient groups that can be
// invited, and the answers to lock, mute, kick, invite and PIN changes. Reading them never crashes, and what
// they yield holds together: a room is filed under its own number, the room table takes the list as it is
// merged, a group keeps the texts it came with.
#include "pbx/MMConferenceManager.h"
#include "pbx/QVXConferencePasswordChangeRequest.h"
#include "pbx/QVXGetConferenceRoomRequest.h"
#include "pbx/QVXGetRecipientGroupListRequest.h"
#include "pbx/QVXInviteParticipantRequest.h"
#include "pbx/QVXKickParticipantRequest.h"
#include "pbx/QVXLockUnlockRoomRequest.h"
#include "pbx/QVXMuteUnmuteRequest.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

MMConferenceManager &rooms()
{
    static MMConferenceManager manager(nullptr, nullptr, nullptr);
    return manager;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString token = QStringLiteral("tok");

    auto list = QVXNetworkTokenRequest::create<QVXGetConferenceRoomRequest>(token);
    const bool listed = list->takeReplyForTesting(200, body);
    const auto fetched = list->fetchedConferences();
    for (auto it = fetched.begin(); it != fetched.end(); ++it) {
        check(it.value() && !it.key().isEmpty() && it.value()->number() == it.key());
        check(!it.value()->participants().has_value());
    }
    if (listed) {
        rooms().qvxRequestDidSuccess(list.get());
        const auto table = rooms().conferences();
        // Every listed room is in the table, with the list's lock state and limit.
        for (auto it = fetched.begin(); it != fetched.end(); ++it) {
            const auto kept = table.value(it.key());
            check(kept && kept->number() == it.key());
            check(kept->locked() == it.value()->locked() && kept->participantLimit() == it.value()->participantLimit());
        }
        // Nobody called into a room here, so nothing unlisted stays.
        check(table.size() == fetched.size());
    }

    auto groups = QVXNetworkTokenRequest::create<QVXGetRecipientGroupListRequest>(token);
    if (groups->takeReplyForTesting(200, body)) {
        const QList<MMRecipientGroup> found = groups->fetchedRecipientGroups();
        const QJsonArray entries = groups->responseJSON().toObject().value(QLatin1String("list")).toArray();
        check(found.size() <= entries.size());
        for (const MMRecipientGroup &g : found)
            check(!g.numbersInGroup().isEmpty()); // split at commas: at least one piece
    }

    const bool isObject = list->responseJSON().isObject();
    auto lock = QVXNetworkTokenRequest::create<QVXLockUnlockRoomRequest>(token, QStringLiteral("800"), true);
    check(lock->takeReplyForTesting(200, body) == isObject);
    auto mute = QVXNetworkTokenRequest::create<QVXMuteUnmuteRequest>(token, QStringLiteral("800"), 0, true,
                                                                     QStringLiteral("201"));
    check(mute->takeReplyForTesting(200, body) == isObject);
    auto kick =
        QVXNetworkTokenRequest::create<QVXKickParticipantRequest>(token, QStringLiteral("800"), 0, QStringLiteral("7"));
    check(kick->takeReplyForTesting(200, body) == isObject);
    auto invite = QVXNetworkTokenRequest::create<QVXInviteParticipantRequest>(token, QString(), QStringLiteral("201"),
                                                                              QStringLiteral("800"), false, 0, 0);
    check(invite->takeReplyForTesting(200, body) == isObject);
    // A failed status is never an answer, whatever the body.
    check(!invite->takeReplyForTesting(500, body));
    auto pin = QVXNetworkTokenRequest::create<QVXConferencePasswordChangeRequest>(
        token, QStringLiteral("800"), QStringLiteral("1234"), QStringLiteral("1234"), QStringLiteral("5678"),
        QStringLiteral("5678"));
    if (pin->takeReplyForTesting(200, body))
        check(isObject && pin->responseJSON().toObject().value(QLatin1String("success")) == QJsonValue(true));
    return 0;
}
