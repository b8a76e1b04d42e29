#include "chatstore/QVXUploadAttachmentRequest.h"

#include "chatstore/Context.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/TextNumbers.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QJsonObject>

#include <cmath>

namespace tarnel::chatstore {

using namespace tarnel::chatstore;

namespace {

const tarnel::Logger kQVXUploadAttachmentRequestLog("QVXUploadAttachmentRequest");

QJsonValue metaValue(const QJsonObject &reply, const char *key)
{
    return reply.value(QLatin1String("meta")).toObject().value(QLatin1String(key));
}

// A text attribute from a reply value: texts as they are, numbers in decimal; anything else clears it.
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d == std::trunc(d) && std::fabs(d) < 1e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    return QString();
}

qint64 integerOf(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        return std::isfinite(d) ? tarnel::integerValueOfDouble(d) : 0;
    }
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isString())
        return tarnel::integerValueOfText(value.toString());
    return 0;
}

// true, a non-zero number, or a text such as "1", "true" or "YES".
bool truthOf(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() != 0;
    if (value.isString()) {
        const QString t = value.toString().trimmed();
        if (t.startsWith(u'y', Qt::CaseInsensitive) || t.startsWith(u't', Qt::CaseInsensitive))
            return true;
        return tarnel::integerValueOfText(t) != 0;
    }
    return false;
}

} // namespace

QVXUploadAttachmentRequest::QVXUploadAttachmentRequest(const QString &token, ObjectId attachmentObjectID,
                                                       QVXPersistenceController *persistenceController)
    : QVXNetworkTokenRequest(token), m_attachmentObjectID(attachmentObjectID),
      m_persistenceController(persistenceController)
{
    if (persistenceController && persistenceController->persistentContainer())
        m_mainContext = persistenceController->persistentContainer()->sharedViewContext();
}

QVXUploadAttachmentRequest::~QVXUploadAttachmentRequest() = default;

QVXConstructingBlock QVXUploadAttachmentRequest::constructFormDataBlock() const
{
    return [context = m_mainContext, id = m_attachmentObjectID](QVXMultipartFormData &formData) {
        QString path, fileName, mimeType;
        bool found = false;
        if (auto main = context.lock()) {
            main->performAndWait([&] {
                if (auto attachment = main->existing<QVAttachment>(id)) {
                    found = true;
                    path = attachment->localFileURL();
                    fileName = attachment->fileName();
                    mimeType = attachment->mimeType();
                }
            });
        }
        if (found && formData.appendPartWithFileURL(path, QStringLiteral("attachment"), fileName, mimeType))
            return;
        // An upload without its file would only be refused or, worse, accepted empty: it fails here, and the
        // error names no file (file names are the user's).
        const tarnel::Error error(QVXNetworkRequestErrorDomain, QVXNetworkErrorCannotOpenFile,
                                  found ? QStringLiteral("The attachment's file cannot be read.")
                                        : QStringLiteral("The attachment is no longer in the store."));
        kQVXUploadAttachmentRequestLog.error("constructFormDataBlock error: attachment {}: {}", id.uriRepresentation(),
                                             error.toString());
        formData.fail(error);
    };
}

bool QVXUploadAttachmentRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    const QJsonObject reply = responseJSON().toObject();
    const QJsonValue success = reply.value(QLatin1String("success"));
    if (!(success.isBool() ? success.toBool() : (success.isDouble() && success.toDouble() != 0)))
        return false;
    // Without a file id the message would go out pointing at nothing on the server. The id later names
    // files and one segment of download paths, here and at every recipient: it must be one safe segment.
    const QString fid = textOf(metaValue(reply, "fid"));
    return !fid.isEmpty() && tarnel::Paths::safeFileName(fid) == fid;
}

void QVXUploadAttachmentRequest::requestSuccessFilter()
{
    const QJsonObject reply = responseJSON().toObject();
    const QString fid = textOf(metaValue(reply, "fid"));
    const qint64 fileSize = integerOf(metaValue(reply, "fileSize"));
    const QString fileName = textOf(metaValue(reply, "fileName"));
    const QString fileType = textOf(metaValue(reply, "fileType"));
    const bool thumbnail = truthOf(metaValue(reply, "thumbnail"));

    auto main = m_mainContext.lock();
    if (!main) {
        kQVXUploadAttachmentRequestLog.error(
            "the store of the uploaded attachment is closed; its file id {} is not recorded", fid);
        return;
    }
    main->performAndWait([&] {
        auto attachment = main->existing<QVAttachment>(m_attachmentObjectID);
        if (!attachment) {
            kQVXUploadAttachmentRequestLog.error("the uploaded attachment {} is no longer in the store",
                                                 m_attachmentObjectID.uriRepresentation());
            return;
        }
        attachment->setFid(fid);
        attachment->setFileSize(fileSize);
        // The local files are named after fileName: the server's name is kept apart so they stay reachable.
        attachment->setServerFileName(fileName);
        attachment->setMimeType(fileType);
        attachment->setHasThumbnail(thumbnail);
        QString error;
        if (main->hasChanges() && !main->save(&error))
            kQVXUploadAttachmentRequestLog.error("Error saving context: {}", error);
    });
}

} // namespace tarnel::chatstore
