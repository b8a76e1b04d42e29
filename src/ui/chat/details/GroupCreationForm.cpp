/*
 * Loads and encodes a chosen group picture on a serial background queue and hands the image and
 * its bytes back on the main thread. The form holds the group name, that picture and a
 * multiple-choice member picker. Its done checks the name, then the member count. On the first
 * failure it stores a warning and stops; otherwise it emits groupCreated and then
 * dismissRequested.
 */
#include "ui/chat/details/GroupCreationForm.h"

#include "chat/ImageHelpers.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledSerialQueue.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/pickers/ChatContactPicker.h"

#include <QImageReader>
#include <QPointer>
#include <QUrl>

namespace tarnel {

std::optional<EncodedPicture> encodeGroupPicture(const QString &filePath)
{
    QImageReader reader(filePath);
    // The image is turned by the transformation stored in the file, so it shows as the file means
    // it to.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    const std::optional<chat::ImageFileType> type = chat::imageFileType(QUrl::fromLocalFile(filePath));
    const std::optional<QByteArray> data =
        chat::imageData(image, type == chat::ImageFileType::JPEG ? type : chat::ImageFileType::PNG);
    if (!data)
        return std::nullopt;
    return EncodedPicture{image, *data};
}

GroupPictureLoader::GroupPictureLoader(QObject *parent)
    : QObject(parent), m_queue(std::make_unique<PooledSerialQueue>(QStringLiteral("group-picture")))
{}

GroupPictureLoader::~GroupPictureLoader() = default;

void GroupPictureLoader::load(const QString &filePath)
{
    // The loader may be destroyed before the queued encoding ends; the main-thread callback then
    // finds the pointer null and drops the answer.
    QPointer<GroupPictureLoader> self(this);
    m_queue->async([self, filePath] {
        std::optional<EncodedPicture> picture = encodeGroupPicture(filePath);
        runOnMainThread([self, picture = std::move(picture)] {
            if (!self)
                return;
            if (picture)
                emit self->loaded(picture->image, picture->data);
            else
                emit self->failed();
        });
    });
}

GroupCreationForm::GroupCreationForm(ChatContactPicker *picker, QObject *parent)
    : QObject(parent), m_picker(picker ? picker : new ChatContactPicker(this))
{
    m_picker->setMultipleSelection(true);
}

void GroupCreationForm::configure(const QList<QVXPhonebookRecordPtr> &records, const QVXPhonebookRecordPtr &own)
{
    m_picker->configure(records, {}, own);
}

void GroupCreationForm::setPicture(const QImage &image, const QByteArray &data)
{
    m_avatarImage = image;
    m_avatarData = data;
    emit pictureChanged();
}

void GroupCreationForm::done()
{
    QString warning;
    // The name is checked first: an empty name with one chosen member shows only the name warning.
    if (m_groupName.isEmpty())
        warning = chatText(QStringLiteral("com.corvanta.chat.newGroup.warning.name"));
    else if (m_picker->selectedContacts().size() < 2)
        warning = chatText(QStringLiteral("com.corvanta.chat.newGroup.warning.members"));
    // A failed check leaves the sheet open; on success the data goes out before the close request,
    // so receivers have it before the sheet leaves.
    if (!warning.isEmpty()) {
        m_warning = warning;
        emit warningChanged();
        return;
    }
    emit groupCreated(m_groupName, m_avatarData, m_picker->selectedContacts());
    emit dismissRequested();
}

void GroupCreationForm::dismiss() { emit dismissRequested(); }

} // namespace tarnel
