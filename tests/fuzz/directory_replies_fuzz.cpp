// The replies to the directory's record, search, favourites and picture requests come from outside: reading
// them must never crash, and what they yield must hold together.
#include "directory/QVXAddPhonebookRecordRequest.h"
#include "directory/QVXSearchCorporatePhonebookRequest.h"
#include "directory/QVXSetPhonebookRecordRequest.h"
#include "directory/QVXUpdateFavContactRequest.h"
#include "directory/QVXUploadPersonalAvatarRequest.h"
#include "account/ReplySuccess.h"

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

} // namespace

// Each request reads the same body as a 200 reply, and the set request's verdict is the reference:
// upload must agree with it exactly, while favourites and add may accept only what set accepts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString token = QStringLiteral("tok");
    auto record = QVXPhonebookRecord::create();
    record->setRecordId(QStringLiteral("42"));

    auto set = QVXNetworkTokenRequest::create<QVXSetPhonebookRecordRequest>(token, record);
    const bool edited = set->takeReplyForTesting(200, body);
    // The set request accepts exactly when replySucceeded judges its parsed JSON a success.
    check(edited == replySucceeded(set->responseJSON()));

    auto favorites = QVXNetworkTokenRequest::create<QVXUpdateFavContactRequest>(token, QList{record});
    // Whatever favourites accept, the edits accept too.
    check(!favorites->takeReplyForTesting(200, body) || edited);

    auto upload = QVXNetworkTokenRequest::create<QVXUploadPersonalAvatarRequest>(token, body, QStringLiteral("201"));
    check(upload->takeReplyForTesting(200, body) == edited);
    // Called on arbitrary bytes only so the fuzzer drives its type detection; the result is
    // unused.
    QVXUploadPersonalAvatarRequest::pictureMimeType(body);

    auto add = QVXNetworkTokenRequest::create<QVXAddPhonebookRecordRequest>(token, record);
    if (add->takeReplyForTesting(200, body)) {
        check(edited);
        // An accepted add may still yield no record; one it does yield must come back unchanged
        // from a JSON round trip.
        if (const QVXPhonebookRecordPtr made = add->resultPhonebookRecord()) {
            const QJsonObject json = made->toJSON();
            check(QVXPhonebookRecord::fromJSON(json)->toJSON() == json);
        }
    } else {
        // A refused add leaves no record behind.
        check(!add->resultPhonebookRecord());
    }

    auto search = QVXNetworkTokenRequest::create<QVXSearchCorporatePhonebookRequest>(token, QStringLiteral("a"), 0, 20);
    if (search->takeReplyForTesting(200, body)) {
        check(search->responseJSON().isObject());
        const QJsonValue list = search->responseJSON().toObject().value(QLatin1String("list"));
        // At most one result per entry of "list" is allowed, and none when "list" is missing or
        // not an array.
        check(search->searchResults().size() <= (list.isArray() ? list.toArray().size() : 0));
    } else {
        // A refused search leaves no results and a total of zero.
        check(search->searchResults().isEmpty() && search->totalCount() == 0);
    }
    return 0;
}
