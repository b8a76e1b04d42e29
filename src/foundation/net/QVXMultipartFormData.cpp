/*
 * Collects form parts in order and turns them into a QHttpMultiPart in build(). Each part gets a
 * Content-Disposition with its name quoted, a filename when it is a file part, an optional
 * Content-Type, and either its bytes or a file opened read-only as a child of the multipart. A
 * failure set by fail() stops build() before anything is made.
 */
#include "foundation/net/QVXMultipartFormData.h"

#include "foundation/net/QVXNetworkError.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QHttpPart>

namespace tarnel {

void QVXMultipartFormData::appendPartWithFileData(const QByteArray &data, const QString &name, const QString &fileName,
                                                  const QString &mimeType)
{
    m_parts.append(Part{name, fileName, mimeType, data, QString()});
}

void QVXMultipartFormData::appendPartWithFormData(const QByteArray &data, const QString &name)
{
    m_parts.append(Part{name, QString(), QString(), data, QString()});
}

bool QVXMultipartFormData::appendPartWithFileURL(const QString &filePath, const QString &name, const QString &fileName,
                                                 const QString &mimeType, tarnel::Error *error)
{
    const QFileInfo info(filePath);
    if (!info.isFile() || !info.isReadable()) {
        if (error)
            *error = tarnel::net::makeNetworkError(QVXNetworkErrorCannotOpenFile, 0, info.fileName());
        return false;
    }
    // An empty file name falls back to the file's own name and an empty MIME type to
    // application/octet-stream, so a file part always carries both.
    m_parts.append(Part{name, fileName.isEmpty() ? info.fileName() : fileName,
                        mimeType.isEmpty() ? QStringLiteral("application/octet-stream") : mimeType, QByteArray(),
                        filePath});
    return true;
}

QByteArray QVXMultipartFormData::quotedHeaderValue(const QString &value)
{
    QByteArray out = value.toUtf8();
    // For a"b.txt this gives a%22b.txt; CR and LF become %0D and %0A, so the value cannot close
    // the quotes or start another header.
    out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return out;
}

QHttpMultiPart *QVXMultipartFormData::build(QObject *parent, tarnel::Error *error) const
{
    if (m_failure) {
        if (error)
            *error = *m_failure;
        return nullptr;
    }
    auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType, parent);
    for (const Part &p : m_parts) {
        QHttpPart part;
        QByteArray disposition = "form-data; name=\"" + quotedHeaderValue(p.name) + '"';
        // A part with any of file name, MIME type or path counts as a file, so a data part with
        // only a MIME type still gets filename="".
        if (!p.fileName.isEmpty() || !p.mimeType.isEmpty() || !p.filePath.isEmpty())
            disposition += "; filename=\"" + quotedHeaderValue(p.fileName) + '"';
        part.setRawHeader("Content-Disposition", disposition);
        if (!p.mimeType.isEmpty()) {
            QByteArray type = p.mimeType.toUtf8();
            type.replace('\r', "").replace('\n', "");
            part.setRawHeader("Content-Type", type);
        }
        if (!p.filePath.isEmpty()) {
            // Parented to multi, so deleting multi on a later failure also frees the files opened
            // for earlier parts.
            auto *file = new QFile(p.filePath, multi);
            if (!file->open(QIODevice::ReadOnly)) {
                if (error)
                    *error = tarnel::net::makeNetworkError(QVXNetworkErrorCannotOpenFile, 0,
                                                           QFileInfo(p.filePath).fileName());
                delete multi;
                return nullptr;
            }
            part.setBodyDevice(file);
        } else {
            part.setBody(p.data);
        }
        multi->append(part);
    }
    return multi;
}

} // namespace tarnel
