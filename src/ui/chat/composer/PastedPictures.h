#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <memory>

namespace tarnel {

// Pictures pasted into the composer become PNG files named after a new UUID in a folder of the user's alone,
// written on a worker thread (encoding a screenshot takes longer than a frame). The files are the composer's:
// each is deleted as soon as it is no longer pending (sent, removed, or the conversation changed).
class PastedPictures : public QObject
{
    Q_OBJECT
public:
    // folder: where the files go (empty: privateComposerFolder("pasted")).
    explicit PastedPictures(QString folder = QString(), QObject *parent = nullptr);
    ~PastedPictures() override;

    // Writes the pictures; `written` follows with the files that could be written, in order.
    void add(const QList<QImage> &images);
    // Deletes every file made here that is not among `pending`.
    void release(const QList<QUrl> &pending);
    QSet<QString> files() const { return m_files; }

    // Writes one picture as "<folder>/<uuid>.png" (0600); empty when it could not be written.
    static QString writePicture(const QImage &image, const QString &folder);

signals:
    void written(const QList<QUrl> &urls);

private:
    // What the workers wrote and the main thread has not taken yet: whoever ends last (the worker, or this
    // object going first) removes it, so no picture outlives the composer.
    struct Unclaimed;

    QString m_folder;
    QSet<QString> m_files;
    std::shared_ptr<Unclaimed> m_unclaimed;
};

} // namespace tarnel
