#pragma once

#include "account/QVXNetworkTokenRequest.h"

#include <QByteArray>

namespace tarnel {

// Uploads a new picture of the signed-in user:
//   auto r = QVXNetworkTokenRequest::create<QVXUploadPersonalAvatarRequest>(token, bytes, chatUser);
//
// POST "put/im/user/<user name>/avatar" as a multipart form with one file part named "change_avatar" (file
// name "change_avatar") holding the bytes unchanged, labelled with the picture's own type (image/png for a
// PNG, image/jpeg for a JPEG, …; see pictureMimeType). Success needs a reply object whose "success" is true
// or a non-zero number. The sender handles the outcome.
class QVXUploadPersonalAvatarRequest : public QVXNetworkTokenRequest
{
public:
    QVXUploadPersonalAvatarRequest(const QString &token, const QByteArray &avatarImageData, const QString &username);

    QString requestURL() const override;
    QVXConstructingBlock constructFormDataBlock() const override;
    bool validateResponse() override;

    const QByteArray &avatarImageData() const { return m_avatarImageData; }
    const QString &username() const { return m_username; }

    // The MIME type of a picture from its leading bytes; "application/octet-stream" when it is none we know.
    static QString pictureMimeType(const QByteArray &bytes);

private:
    QByteArray m_avatarImageData;
    QString m_username;
};

} // namespace tarnel
