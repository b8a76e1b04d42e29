#pragma once

#include "foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QHttpMultiPart;
class QObject;

namespace tarnel {

// The builder a request's constructFormDataBlock fills; the request then goes as multipart/form-data.
// Parts go on the wire in the order they were added, after the request's parameters (one plain part each).
class QVXMultipartFormData
{
public:
    struct Part {
        QString name;
        QString fileName; // empty for a plain form field
        QString mimeType; // empty for a plain form field
        QByteArray data;  // the content, unless filePath is set
        QString filePath; // streamed from disk when set
    };

    // A file part from bytes in memory.
    void appendPartWithFileData(const QByteArray &data, const QString &name, const QString &fileName,
                                const QString &mimeType);
    // A plain form field.
    void appendPartWithFormData(const QByteArray &data, const QString &name);
    // A file part streamed from a local file. A file that is missing or unreadable adds nothing and answers
    // false with the reason in *error.
    bool appendPartWithFileURL(const QString &filePath, const QString &name, const QString &fileName,
                               const QString &mimeType, tarnel::Error *error = nullptr);

    // Marks the form as not to be sent: build() then answers null with this error, so the request fails
    // locally and nothing goes out (for a body that would be wrong without a part that could not be added).
    void fail(const tarnel::Error &error) { m_failure = error; }
    const std::optional<tarnel::Error> &failure() const { return m_failure; }

    const QList<Part> &parts() const { return m_parts; }
    bool isEmpty() const { return m_parts.isEmpty(); }

    // The Qt multipart body; the files it streams are opened as children of it. Null when a file that was
    // readable when added can no longer be opened (*error says which).
    QHttpMultiPart *build(QObject *parent, tarnel::Error *error) const;

    // A parameter or file name as it may stand inside a quoted Content-Disposition value: quotes, CR and LF
    // are percent-encoded so an outside name can never end the header or add one.
    static QByteArray quotedHeaderValue(const QString &value);

private:
    QList<Part> m_parts;
    std::optional<tarnel::Error> m_failure;
};

using QVXConstructingBlock = std::function<void(QVXMultipartFormData &formData)>;

} // namespace tarnel
