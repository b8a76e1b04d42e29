#pragma once

#include "directory/QVXPhonebookRecord.h"

#include <QByteArray>
#include <QImage>
#include <QObject>

#include <memory>
#include <optional>

namespace tarnel {

class ChatContactPicker;
class PooledSerialQueue;

// A picture file loaded and encoded for a group: JPEG for a ".jpg" or ".jpeg" file, PNG for anything else;
// none when the file does not load as a picture. Reads the disk: never on the main thread.
struct EncodedPicture {
    QImage image;
    QByteArray data;
};
std::optional<EncodedPicture> encodeGroupPicture(const QString &filePath);

// Loads and encodes picture files off the main thread, one at a time; the answer comes back on the main
// thread (a file that does not load as a picture: no answer).
class GroupPictureLoader : public QObject
{
    Q_OBJECT
public:
    explicit GroupPictureLoader(QObject *parent = nullptr);
    ~GroupPictureLoader() override;
    void load(const QString &filePath);

signals:
    void loaded(const QImage &image, const QByteArray &data);
    void failed();

private:
    std::unique_ptr<PooledSerialQueue> m_queue;
};

// The new-group sheet's rules: a name (any characters, blanks too), an optional picture and at least two
// chosen people (the user is not among them: the picker leaves the own record out). Done checks the name
// first, then the members, and shows the first fault; a valid form hands name, picture and members over and
// closes. It makes nothing on the server itself. Main thread only.
class GroupCreationForm : public QObject
{
    Q_OBJECT
public:
    // The member picker (set to multiple choice) is the sheet's embedded one; none: the form makes its own.
    explicit GroupCreationForm(ChatContactPicker *picker = nullptr, QObject *parent = nullptr);

    // The member picker, filled with the phonebook's chat users but the user.
    ChatContactPicker *picker() const { return m_picker; }
    void configure(const QList<QVXPhonebookRecordPtr> &records, const QVXPhonebookRecordPtr &own);

    void setGroupName(const QString &name) { m_groupName = name; }
    QString groupName() const { return m_groupName; }
    // A chosen picture (replacing an earlier one).
    void setPicture(const QImage &image, const QByteArray &data);
    QByteArray avatarData() const { return m_avatarData; }
    QImage avatarImage() const { return m_avatarImage; }

    // The validation text shown (empty while none failed); it stays until the next done.
    QString warning() const { return m_warning; }
    bool showsWarning() const { return !m_warning.isEmpty(); }

    void done();
    void dismiss();

signals:
    void warningChanged();
    void pictureChanged();
    void groupCreated(const QString &name, const QByteArray &avatarData, const QList<QVXPhonebookRecordPtr> &members);
    void dismissRequested();

private:
    ChatContactPicker *m_picker;
    QString m_groupName;
    QByteArray m_avatarData;
    QImage m_avatarImage;
    QString m_warning;
};

} // namespace tarnel
