// The upload's reply: its "meta" becomes the attachment's file id, size, name, type and thumbnail flag.
// Any reply is judged and recorded without crashing, a size reads as a number whatever the reply holds, an
// accepted file id is one safe path segment, and the file the recorded name points at stays inside the
// attachment folder.
#include "fuzz/ChatStoreFuzz.h"

#include "chatstore/QVAttachment.h"
#include "chatstore/QVXUploadAttachmentRequest.h"

#include <QJsonObject>

#include <cstddef>
#include <cstdint>

using namespace tarnel;
using namespace tarnel::chatstore;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatStoreFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int statuses[] = {200, 201, 400, 401, 500};
    const int status = statuses[data[0] % (sizeof statuses / sizeof *statuses)];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    ChatStoreFuzz &s = chatStore();
    static const ObjectId attachmentId = [&] {
        auto a =
            QVAttachment::attachmentWithFileName(QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg"), 1, s.main);
        storeFuzzCheck(a && s.main->save(), "cannot store the attachment");
        return a->objectID();
    }();
    auto request = QVXNetworkTokenRequest::create<QVXUploadAttachmentRequest>(QStringLiteral("tok"), attachmentId,
                                                                              s.controller.get());
    storeFuzzCheck(request != nullptr, "no request");
    const bool valid = request->takeReplyForTesting(status, body);
    const QJsonValue success = request->responseJSON().toObject().value(QLatin1String("success"));
    storeFuzzCheck(!valid
                       || (status >= 200 && status < 300 && (success == QJsonValue(true) || success.toDouble() != 0)),
                   "a reply without success accepted");
    if (!valid)
        return 0;
    request->requestSuccessFilter();
    const auto attachment = s.main->existing<QVAttachment>(attachmentId);
    storeFuzzCheck(attachment != nullptr, "the attachment is gone");
    const QString fid = attachment->fid();
    storeFuzzCheck(!fid.isEmpty() && fid != QLatin1String(".") && fid != QLatin1String(".."),
                   "an empty or dot file id accepted");
    for (const QChar c : fid)
        storeFuzzCheck(c != u'/' && c != u'\\' && c.unicode() >= 0x20 && c.unicode() != 0x7f,
                       "a file id of more than one safe segment accepted");
    (void)attachment->mimeType(), (void)attachment->hasThumbnail().boolValue();
    (void)attachment->fileSize().integerValue();
    storeFuzzCheck(staysInside(attachment->localFileURL(), QVAttachment::attachmentRootDirectory()),
                   "the recorded name leads outside the attachment folder");
    storeFuzzCheck(staysInside(attachment->thumbnailFileURL(), QVAttachment::thumbnailRootDirectory()),
                   "the recorded name leads outside the thumbnail folder");
    return 0;
}
