/*
 * The attachment entity's helpers: its link to the message that references it, factories that
 * insert a new attachment into a context from a file name or from an XML element, MIME and
 * extension look-ups, and the on-disk layout of media. Attachments and thumbnails live under
 * documents/media/attachment and documents/media/thumbnail, in one folder per message named by the
 * message uid percent-encoded, holding the file under a safe form of its name. The static path
 * builders only compose paths, while the instance getters also create the message's folder when it
 * is missing.
 */
#include "chatstore/QVAttachment.h"

#include "chatstore/Context.h"
#include "chatstore/QVMessage.h"
#include "foundation/TextNumbers.h"
#include "foundation/Paths.h"
#include "foundation/XmlElement.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>

namespace tarnel::chatstore {

std::shared_ptr<QVMessage> QVAttachment::inMessage() const
{
    // Only the message's attachment column holds this link, so the message is found from that
    // side: the first message pointing here, or null when none does.
    return referencingOneAs<QVMessage>(Table::Message, MessageCol::attachment);
}

// Setting goes through the message's own setter, so the change is recorded on the column that
// holds it; clearing unsets the reference on whichever message points here now.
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

// The text of a child that may be missing: null when it is, never null when it is present.
QString childText(const XmlElement &parent, QStringView name)
{
    // A missing child reads as a null string and a present but empty one as an empty string, so
    // callers can tell the two apart.
    const XmlElement child = parent.childByName(name);
    if (child.isNull())
        return QString();
    const QString text = child.stringValue();
    return text.isNull() ? QStringLiteral("") : text;
}

QString messageUid(const QVAttachment &attachment)
{
    const auto message = attachment.inMessage();
    // An attachment with no message gets a null uid, which mediaFolderName turns into the folder
    // "%00".
    return message ? message->uid() : QString();
}

QString folderPath(const QString &root, const QString &uid)
{
    return root + QLatin1Char('/') + QVAttachment::mediaFolderName(uid);
}

QString messageFolder(const QVAttachment &attachment, const QString &root)
{
    const QString dir = folderPath(root, messageUid(attachment));
    // The folder is made on the first ask, through the private-folder helper, with the directory
    // above the root as its second argument.
    if (!QFileInfo::exists(dir))
        tarnel::Paths::makePrivateFolder(dir, QFileInfo(root).path());
    return dir;
}

} // namespace

std::shared_ptr<QVAttachment> QVAttachment::attachmentWithFileName(const QString &fileName, const QString &mimeType,
                                                                   int attachmentType, Context *context)
{
    // Only a context can make objects, so without one there is no attachment.
    if (!context)
        return nullptr;
    auto attachment = context->insert<QVAttachment>();
    attachment->setFileName(fileName);
    attachment->setMimeType(mimeType);
    attachment->setAttachmentType(attachmentType);
    return attachment;
}

namespace {

// A size as the sender writes it: its leading integer, as number texts are read; but a number that goes on with
// a fraction or an exponent ("1e3", "2.5", "1e30") is read whole, never taken for its first digits ("1e30" is
// no 1-byte file). Such a number that is no whole count of bytes a file can have is stored as -1, which no
// screen shows as a size; so is a text that gives no size at all ("", "NaN", "inf", "abc") and a number in
// another base ("0x10" is no empty file).
qint64 fileSizeOfText(const QString &text)
{
    // Worked cases: "12abc" reads as "12" and goes to integerValueOfText; "1e3" becomes 1000;
    // "2.5" is not whole and gives -1; "0x10" matches kNumber as "0" but also kOtherBase, so it
    // gives -1.
    static const QRegularExpression kNumber(QStringLiteral("^\\s*[+-]?[0-9]+(\\.[0-9]*)?([eE][+-]?[0-9]+)?"));
    static const QRegularExpression kOtherBase(QStringLiteral("^\\s*[+-]?0[xX]"));
    const QRegularExpressionMatch match = kNumber.match(text);
    if (!match.hasMatch() || kOtherBase.match(text).hasMatch())
        return -1;
    // A plain integer with no fraction or exponent is read the way other number texts are.
    if (match.capturedLength(1) == 0 && match.capturedLength(2) == 0)
        return integerValueOfText(text);
    bool ok = false;
    // The C locale makes "." the decimal point whatever the user's locale is, and trimming drops
    // the leading spaces the match may include.
    const double value = QLocale::c().toDouble(match.captured(0).trimmed(), &ok);
    // 2^63: the first whole number beyond qint64.
    if (!ok || !(value >= 0) || value >= 9223372036854775808.0 || value != std::floor(value))
        return -1;
    // At this point the value is whole and within [0, 2^63), so the cast is exact.
    return qint64(value);
}

} // namespace

std::shared_ptr<QVAttachment> QVAttachment::attachmentWithXML(const XmlElement &element, Context *context)
{
    if (element.isNull() || !context)
        return nullptr;
    auto attachment = context->insert<QVAttachment>();
    attachment->setFid(childText(element, u"fid"));
    attachment->setFileName(childText(element, u"fileName"));
    attachment->setMimeType(childText(element, u"fileType"));
    attachment->setFileSize(fileSizeOfText(childText(element, u"fileSize")));
    // The thumbnail flag and the type are taken as integers in the same way, so a missing child
    // reads as whatever integerValueOfText gives for a null text.
    attachment->setHasThumbnail(integerValueOfText(childText(element, u"thumbnail")));
    attachment->setAttachmentType(integerValueOfText(childText(element, u"attachmentType")));
    return attachment;
}

const QStringList &QVAttachment::blockedExtensions()
{
    static const QStringList extensions{QStringLiteral("COM"), QStringLiteral("EXE"), QStringLiteral("BAT"),
                                        QStringLiteral("CMD")};
    return extensions;
}

bool QVAttachment::isExtensionBlocked(const QString &extension)
{
    // The comparison ignores case, so "exe" and "Exe" are blocked as well; it matches the
    // extension without a leading dot.
    return blockedExtensions().contains(extension, Qt::CaseInsensitive);
}

QString QVAttachment::extensionFromMIMEType(const QString &mimeType)
{
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    return type.isValid() ? type.preferredSuffix() : QString();
}

QString QVAttachment::MIMETypeFromExtension(const QString &extension)
{
    if (extension.isEmpty())
        return QString();
    // The database is asked by a made-up file name "x.<extension>", and the first of its matches
    // is taken.
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(QStringLiteral("x.") + extension);
    return types.isEmpty() ? QString() : types.first().name();
}

QString QVAttachment::MIMETypeFromUTI(const QString &uti)
{
    // Any UTI outside this table maps to an empty string.
    static const QHash<QString, QString> known{
        {QStringLiteral("public.jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("public.png"), QStringLiteral("image/png")},
        {QStringLiteral("com.compuserve.gif"), QStringLiteral("image/gif")},
        {QStringLiteral("public.heic"), QStringLiteral("image/heic")},
        {QStringLiteral("public.tiff"), QStringLiteral("image/tiff")},
        {QStringLiteral("com.microsoft.bmp"), QStringLiteral("image/bmp")},
        {QStringLiteral("com.adobe.pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("public.plain-text"), QStringLiteral("text/plain")},
        {QStringLiteral("public.html"), QStringLiteral("text/html")},
        {QStringLiteral("public.zip-archive"), QStringLiteral("application/zip")},
        {QStringLiteral("public.mpeg-4"), QStringLiteral("video/mp4")},
        {QStringLiteral("com.apple.quicktime-movie"), QStringLiteral("video/quicktime")},
        {QStringLiteral("public.mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("public.mpeg-4-audio"), QStringLiteral("audio/mp4")},
        {QStringLiteral("com.apple.m4a-audio"), QStringLiteral("audio/mp4")},
        {QStringLiteral("com.microsoft.waveform-audio"), QStringLiteral("audio/wav")},
    };
    return known.value(uti);
}

QString QVAttachment::mediaFolderName(const QString &uid)
{
    // Percent-encoding keeps the uid a single path component; for example "a/b" becomes "a%2Fb".
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(uid));
    // An empty uid would otherwise name the root folder itself.
    if (encoded.isEmpty())
        return QStringLiteral("%00");
    // Percent-encoding leaves dots as they are, so "." or ".." would name the root or its parent;
    // they become "%2E" and "%2E%2E".
    if (encoded == QLatin1String(".") || encoded == QLatin1String(".."))
        return QString(encoded).replace(QLatin1Char('.'), QStringLiteral("%2E"));
    return encoded;
}

QString QVAttachment::mediaFileName(const QString &fileName)
{
    const QString safe = tarnel::Paths::safeFileName(fileName);
    // When nothing of the name survives, the file is stored as "Unknown".
    return safe.isEmpty() ? QStringLiteral("Unknown") : safe;
}

QString QVAttachment::attachmentRootDirectory()
{
    return tarnel::Paths::documentsDir() + QStringLiteral("/media/attachment");
}
QString QVAttachment::thumbnailRootDirectory()
{
    return tarnel::Paths::documentsDir() + QStringLiteral("/media/thumbnail");
}

QString QVAttachment::attachmentFilePath(const QString &uid, const QString &fileName)
{
    return folderPath(attachmentRootDirectory(), uid) + QLatin1Char('/') + mediaFileName(fileName);
}

QString QVAttachment::thumbnailFilePath(const QString &uid, const QString &fileName)
{
    return folderPath(thumbnailRootDirectory(), uid) + QLatin1Char('/') + mediaFileName(fileName);
}

void QVAttachment::makeMediaPrivate()
{
    // The parent of the attachment root is the media folder, which holds both the attachment and
    // the thumbnail roots.
    const QString media = QFileInfo(attachmentRootDirectory()).path();
    const QFileInfo info(media);
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // The tree is made private only when the media folder grants some group or other permission.
    if (info.isDir() && (info.permissions() & others))
        tarnel::Paths::makePrivateTree(media);
}

// These getters create the message's folder if it is missing, unlike attachmentFilePath and
// thumbnailFilePath, which only build the path.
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

// Because it goes through localFileURL, asking this also creates the message's attachment folder.
bool QVAttachment::hasLocalFile() const { return QFileInfo::exists(localFileURL()); }

QString transferredMessageUid(const QVariant &object, const QVariantMap &userInfo)
{
    // The message uid carried in the download info wins; otherwise the uid comes from the object
    // as an attachment through its message, and it is empty when neither gives one.
    const QString uid = AttachmentDownloadInfo::fromUserInfo(userInfo).messageUid;
    if (!uid.isEmpty())
        return uid;
    const QVAttachmentPtr attachment = object.value<QVAttachmentPtr>();
    const QVMessagePtr message = attachment ? attachment->inMessage() : nullptr;
    return message ? message->uid() : QString();
}

} // namespace tarnel::chatstore
