/*
 * Builds the avatar upload. The user name goes into the URL, and the picture bytes go into one
 * multipart file part whose type comes from pictureMimeType(). Success needs the base check and a
 * succeeding reply.
 */
#include "directory/QVXUploadPersonalAvatarRequest.h"

#include "account/QVUtilities.h"
#include "account/ReplySuccess.h"
#include "foundation/net/UrlEncoding.h"

#include <QMimeDatabase>

namespace tarnel {

QVXUploadPersonalAvatarRequest::QVXUploadPersonalAvatarRequest(const QString &token, const QByteArray &avatarImageData,
                                                               const QString &username)
    : QVXNetworkTokenRequest(token), m_avatarImageData(avatarImageData), m_username(username)
{}

QString QVXUploadPersonalAvatarRequest::requestURL() const
{
    return net::formatPath(QStringLiteral("put/im/user/%@/avatar"), {m_username});
}

QString QVXUploadPersonalAvatarRequest::pictureMimeType(const QByteArray &bytes)
{
    const QString known = QVUtilities::MIMETypeForData(bytes);
    // The shared helper's answer counts only when it names an image type; anything else falls
    // through to Qt's lookup.
    if (known.startsWith(QLatin1String("image/")))
        return known;
    // The rarer formats a picture chooser can hand over (WebP, BMP, …), by their signatures only.
    const QMimeType sniffed = QMimeDatabase().mimeTypeForData(bytes);
    if (sniffed.name().startsWith(QLatin1String("image/")))
        return sniffed.name();
    // Neither lookup found an image type, so the part is sent as generic bytes.
    return QStringLiteral("application/octet-stream");
}

QVXConstructingBlock QVXUploadPersonalAvatarRequest::constructFormDataBlock() const
{
    // The block captures its own copy of the bytes, so it does not read the request's member when
    // it runs, and the type is worked out only when the form is built.
    return [data = m_avatarImageData](QVXMultipartFormData &form) {
        form.appendPartWithFileData(data, QStringLiteral("change_avatar"), QStringLiteral("change_avatar"),
                                    pictureMimeType(data));
    };
}

bool QVXUploadPersonalAvatarRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && replySucceeded(responseJSON());
}

} // namespace tarnel
