/*
 * Keeps a per-message day key that is built lazily and dropped when the time changes, and maps
 * each relationship of a message to the generic reference helpers of ManagedObject.
 * sectionIdentifier fills the mutable m_sectionIdentifier on first use, and columnsDidChange
 * empties it whenever the time column is written, so the next call recomputes it. The two reverse
 * look-ups find the conversation whose lastMessage or lastPreviewMessage column points at this
 * message.
 */
#include "chatstore/QVMessage.h"

#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVSpecialConversation.h"

namespace tarnel::chatstore {

QString QVMessage::sectionIdentifier() const
{
    if (!m_sectionIdentifier) {
        const QDateTime t = time();
        // An invalid time is not cached, so each call tries again until a valid time is set.
        if (!t.isValid())
            return QString();
        const QDate day = t.toLocalTime().date();
        // Month and day fill the last four decimal digits: month 3, day 5 adds 300 + 5, so those
        // digits read 0305 and keys of one length sort in day order.
        m_sectionIdentifier = QString::number(qint64(day.year()) * 10000 + day.month() * 100 + day.day());
    }
    return *m_sectionIdentifier;
}

void QVMessage::columnsDidChange(quint64 columns)
{
    // Only a change that includes the time column clears the cache; writes to other columns keep
    // it.
    if (columns & bitOf(MessageCol::time))
        m_sectionIdentifier.reset();
}

std::shared_ptr<QVConversation> QVMessage::inConversation() const
{
    return referencedAs<QVConversation>(MessageCol::inConversation);
}

void QVMessage::setInConversation(const QVConversation *conversation)
{
    setReferenced(MessageCol::inConversation, conversation);
}

std::shared_ptr<QVContact> QVMessage::senderContact() const
{
    return referencedAs<QVContact>(MessageCol::senderContact);
}
void QVMessage::setSenderContact(const QVContact *contact) { setReferenced(MessageCol::senderContact, contact); }

std::shared_ptr<QVAttachment> QVMessage::attachment() const
{
    return referencedAs<QVAttachment>(MessageCol::attachment);
}
void QVMessage::setAttachment(const QVAttachment *attachment) { setReferenced(MessageCol::attachment, attachment); }

std::shared_ptr<QVConversation> QVMessage::asLastMessageInConversation() const
{
    return referencingOneAs<QVConversation>(Table::Conversation, ConversationCol::lastMessage);
}

std::shared_ptr<QVSpecialConversation> QVMessage::asPreview() const
{
    return referencingOneAs<QVSpecialConversation>(Table::Conversation, ConversationCol::lastPreviewMessage);
}

} // namespace tarnel::chatstore
