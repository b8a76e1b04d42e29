/*
 * Backs the chat tab's conversation list with store rows, paged kPageSize at a time, and turns
 * each conversation into a name, time, preview, group flag, unread count and picture. Name, time,
 * preview and group flag come from objectData for the roles rowRoles lists. Unread count and
 * picture are answered in data() from per-id caches filled on first ask, and the last messages the
 * rows show are cached by message id. reload() empties all three caches and queries again with a
 * page covering every row already loaded, so rows refresh in place. Avatar completions are posted
 * to the main thread before they touch the cache.
 */
#include "ui/chat/list/ConversationListModel.h"

#include "chatstore/QVGroupConversation.h"
#include "chatstore/StoreQueries.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/bubbles/BubbleText.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/common/ConversationRowText.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace tarnel {

using namespace chatstore;

ConversationListModel::ConversationListModel(std::shared_ptr<Context> context, ObjectId localContact,
                                             std::function<QString(const QString &)> phonebookName, AvatarLookup avatar,
                                             QObject *parent)
    : StoreListModel(std::move(context), parent), m_localContact(localContact),
      m_phonebookName(std::move(phonebookName)), m_avatar(std::move(avatar))
{
    // Without a lookup given, the conversation's own avatarImage answers, with the completion
    // passed straight through.
    if (!m_avatar)
        m_avatar = [](const QVConversation &conversation, std::function<void(const QImage &)> done) {
            return conversation.avatarImage(std::move(done));
        };
    setPageSize(kPageSize);
    setWindowKeepsItsSize(true);
    requery();
}

void ConversationListModel::reload()
{
    // The caches are emptied first, so the dataChanged below makes views read unread counts and
    // pictures afresh instead of from old entries.
    m_avatars.clear();
    m_unread.clear();
    m_lastMessages.clear();
    const int loaded = rowCount();
    // Example: with 95 rows loaded and kPageSize 40, this query uses a page of 95 so all 95 rows
    // are read again at once; the page size then goes back to 40 for later paging.
    setPageSize(std::max(kPageSize, loaded));
    requery();
    setPageSize(kPageSize);
    // Unread count and picture are not in rowRoles, so the query does not announce them; this
    // signal covers every row for those two roles, and nothing is sent when the list was empty.
    if (loaded > 0)
        emit dataChanged(index(0), index(rowCount() - 1), {UnreadCountRole, AvatarRole});
}

QVConversationPtr ConversationListModel::conversationAt(int row) const
{
    return std::dynamic_pointer_cast<QVConversation>(objectAt(row));
}

FetchRequest ConversationListModel::listRequest() const
{
    FetchRequest request = queries::conversationList(m_localContact, 0);
    // The last messages are read by the rows themselves, a long text only in part (lastMessageForList): a
    // prefetch reads their rows whole.
    std::erase(request.prefetchReferences, int(ConversationCol::lastMessage));
    return request;
}

QVMessagePtr ConversationListModel::lastMessageOf(const QVConversation &conversation) const
{
    const ObjectId id = conversation.lastMessageId();
    // A conversation without a last message id shows no message: time and preview get null.
    if (id.isNull())
        return nullptr;
    // A cached entry is reused only while it is non-null and not gone; a null or gone one is read
    // again.
    if (auto known = m_lastMessages.constFind(id); known != m_lastMessages.cend() && *known && !(*known)->isGone())
        return *known;
    // The cache is dropped whole once it grows past four times the larger of loaded rows and page
    // size, e.g. past 160 entries for a short list with kPageSize 40.
    if (m_lastMessages.size() > 4 * std::max(rowCount(), kPageSize))
        m_lastMessages.clear();
    QVMessagePtr last = chatlist::lastMessageForList(conversation);
    m_lastMessages.insert(id, last);
    return last;
}

// Only these roles come from objectData; unread count and picture are served by data() from their
// caches.
QList<int> ConversationListModel::rowRoles() const { return {Qt::DisplayRole, TimeRole, PreviewRole, IsGroupRole}; }

QVariant ConversationListModel::objectData(const ManagedObject &object, int role) const
{
    const auto &conversation = static_cast<const QVConversation &>(object);
    switch (role) {
    case Qt::DisplayRole: return chatlist::rowName(conversation, m_phonebookName);
    case TimeRole: {
        const QVMessagePtr last = lastMessageOf(conversation);
        return chatlist::rowTimeText(last.get());
    }
    case PreviewRole: {
        // While a draft exists the preview shows it, so the last message is not read at all.
        const QVMessagePtr last = conversation.draftText().isNull() ? lastMessageOf(conversation) : nullptr;
        return chatlist::rowPreviewText(conversation, last.get());
    }
    case IsGroupRole: return dynamic_cast<const QVGroupConversation *>(&conversation) != nullptr;
    }
    return {};
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    if (role == Qt::AccessibleTextRole) {
        // What a screen reader says of a row: the name, the time, the preview and the unread count. The row
        // draws one line of the preview; a reader gets its start, never a whole quarter-megabyte message.
        constexpr int kSaidPreviewChars = 200;
        QStringList parts;
        // Each part goes through data() again, so the same caches and text helpers answer as for
        // drawing; the preview is then cut by bubbles::shownText before it is spoken.
        for (int part : {int(Qt::DisplayRole), int(TimeRole), int(PreviewRole)}) {
            QString text = data(index, part).toString().trimmed();
            if (part == PreviewRole)
                text = bubbles::shownText(text, kSaidPreviewChars, 1).text;
            if (!text.isEmpty())
                parts << text;
        }
        // A zero unread count is left unsaid; any other count is put into the localized unread
        // text.
        if (const qint64 unread = data(index, UnreadCountRole).toLongLong(); unread != 0)
            parts << chatText(QStringLiteral("com.corvanta.chat.list.unread")).arg(unread);
        return parts.join(QStringLiteral(", "));
    }
    // Every other role goes to the store model, which answers through objectData.
    if (role != AvatarRole && role != UnreadCountRole)
        return StoreListModel::data(index, role);
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ObjectId id = objectIdAt(index.row());
    if (role == UnreadCountRole) {
        // Counted once per id until reload(); a missing conversation counts 0, and that 0 is
        // cached too.
        if (auto known = m_unread.constFind(id); known != m_unread.cend())
            return *known;
        const QVConversationPtr conversation = conversationAt(index.row());
        const qint64 unread = conversation ? conversation->unreadMessageCount() : 0;
        m_unread.insert(id, unread);
        return unread;
    }
    // A cached picture, even the one returned before a download finished, answers until a download
    // replaces it or reload() clears it.
    if (auto cached = m_avatars.constFind(id); cached != m_avatars.cend())
        return *cached;
    const QVConversationPtr conversation = conversationAt(index.row());
    if (!conversation)
        return {};
    // A download's answer comes on the loader's thread: the row learns of it on the main thread.
    QPointer<const ConversationListModel> self(this);
    // A null picture from the loader changes nothing, so the earlier picture stays.
    auto done = [self, id](const QImage &picture) {
        if (picture.isNull())
            return;
        runOnMainThread([self, id, picture] {
            // The model may be destroyed before the posted call runs; the QPointer is then null.
            if (!self)
                return;
            // The callback was built inside the const data(), so writing the cache and emitting
            // needs the cast.
            auto *model = const_cast<ConversationListModel *>(self.data());
            model->m_avatars.insert(id, picture);
            // The row is looked up again: the list may have moved or dropped the conversation
            // since the request, and -1 means there is no row to refresh.
            const int row = model->rowOf(id);
            if (row >= 0)
                emit model->dataChanged(model->index(row), model->index(row), {AvatarRole});
        });
    };
    // What the lookup returns now is cached at once, so a second ask for the same row does not
    // start another download.
    const QImage picture = m_avatar(*conversation, done);
    m_avatars.insert(id, picture);
    return picture;
}

} // namespace tarnel
