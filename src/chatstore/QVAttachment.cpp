#include "chatstore/QVAttachment.h"

#include "chatstore/QVMessage.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace tarnel::chatstore {

std::shared_ptr<QVMessage> QVAttachment::inMessage() const
{
    return referencingOneAs<QVMessage>(Table::Message, MessageCol::attachment);
}

void QVAttachment::setInMessage(QVMessage *message)
{
    if (message) {
        message->setAttachment(this);
        return;
    }
    if (auto current = inMessage())
        current->setAttachment(nullptr);
}

namespace {

QString messageFolder(const QVAttachment &attachment, const QString &root)
{
    const auto message = attachment.inMessage();
    const QString dir = root + QLatin1Char('/') + QVAttachment::mediaFolderName(message ? message->uid() : QString());
    if (!QFileInfo::exists(dir))
        QDir().mkpath(dir);
    return dir;
}

} // namespace

QString QVAttachment::mediaFolderName(const QString &uid)
{
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(uid));
    if (encoded.isEmpty())
        return QStringLiteral("%00");
    if (encoded == QLatin1String(".") || encoded == QLatin1String(".."))
        return QString(encoded).replace(QLatin1Char('.'), QStringLiteral("%2E"));
    return encoded;
}

QString QVAttachment::mediaFileName(const QString &fileName)
{
    const QString safe = tarnel::Paths::safeFileName(fileName);
    return safe.isEmpty() ? QStringLiteral("Unknown") : safe;
}

QString QVAttachment::attachmentRootDirectory() { return tarnel::Paths::documentsDir() + QStringLiteral("/media/attachment"); }
QString QVAttachment::thumbnailRootDirectory() { return tarnel::Paths::documentsDir() + QStringLiteral("/media/thumbnail"); }

QString QVAttachment::qv_attachmentDirectoryURL() const { return messageFolder(*this, attachmentRootDirectory()); }
QString QVAttachment::qv_thumbnailDirectoryURL() const { return messageFolder(*this, thumbnailRootDirectory()); }

QString QVAttachment::localFileURL() const
{
    return qv_attachmentDirectoryURL() + QLatin1Char('/') + mediaFileName(fileName());
}

QString QVAttachment::thumbnailFileURL() const
{
    return qv_thumbnailDirectoryURL() + QLatin1Char('/') + mediaFileName(fileName());
}

bool QVAttachment::hasLocalFile() const { return QFileInfo::exists(localFileURL()); }

} // namespace tarnel::chatstore
