/*
 * Gathers the places a message can be forwarded to, filters them by a search, and lays them out as
 * one flat row list with section titles for a list model. `targetsOf` reads the conversations and
 * the phonebook's chat users, and `setTargets` stores both and clears any search. `setSearchText`
 * narrows the stored lists, and `rebuild` turns the filtered lists into `m_rows` and emits
 * `rowsReset`. `ForwardTargetModel` answers that signal with a model reset that also drops its
 * cached last messages, then reads `m_rows` for every role. `chooseRow` emits the chosen target
 * and then always asks to be dismissed.
 */
#include "ui/chat/pickers/ForwardTargetPicker.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "directory/QVXPhonebookManager.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/common/ConversationRowText.h"

#include <QPointer>
#include <QSet>

namespace tarnel {

using namespace chatstore;

namespace {

// Text keys of the two section titles; `data` passes them to `chatText` for the shown title.
const QString kForwardRecentSection = QStringLiteral("com.corvanta.chat.forward.section.recent");
const QString kForwardOthersSection = QStringLiteral("com.corvanta.chat.forward.section.others");

// `lowered` must already be lower case, since only `text` is lowered here; an empty text never
// matches, so a missing name or id cannot match. Example: "Anna" with "an" matches.
bool forwardTextMatches(const QString &text, const QString &lowered)
{
    return !text.isEmpty() && text.toLower().contains(lowered);
}

} // namespace

ForwardTargetPicker::ForwardTargetPicker(QObject *parent) : QObject(parent) {}

void ForwardTargetPicker::targetsOf(QVChatDatabaseManager &database, const QVXPhonebookManager *phonebook,
                                    std::vector<QVConversationPtr> &conversations,
                                    QList<QVXPhonebookRecordPtr> &records)
{
    // The conversations are filled even without a phonebook; only the records then stay empty.
    conversations = database.allConversationsWithoutLeftGroup();
    records.clear();
    if (!phonebook)
        return;
    // User ids of every conversation partner, skipping conversations with no remote contact or an
    // empty id. Example: a conversation with "u1" and phonebook users u1 and u2 leave only u2 in
    // `records`.
    QSet<QString> partners;
    for (const auto &c : conversations)
        if (c->remoteContact() && !c->remoteContact()->userId().isEmpty())
            partners.insert(c->remoteContact()->userId());
    QList<QVXPhonebookRecordPtr> all = phonebook->localImRecords();
    // Sorting comes before filtering, so the kept records stay in phonebook order.
    QVXPhonebookManager::sortRecords(all);
    for (const auto &r : all)
        if (!r->imUser().isEmpty() && !partners.contains(r->imUser()))
            records.append(r);
}

void ForwardTargetPicker::setTargets(std::vector<QVConversationPtr> conversations, QList<QVXPhonebookRecordPtr> records)
{
    m_allConversations = std::move(conversations);
    m_allOthersRecords = std::move(records);
    // With no search, both filtered lists are the full ones.
    m_filteredConversations = m_allConversations;
    m_filteredRecords = m_allOthersRecords;
    m_isSearching = false;
    rebuild();
}

void ForwardTargetPicker::setSearchText(const QString &text)
{
    // Only an exactly empty text ends the search; a text of spaces still filters.
    if (text.isEmpty()) {
        m_filteredConversations = m_allConversations;
        m_filteredRecords = m_allOthersRecords;
        m_isSearching = false;
        rebuild();
        return;
    }
    m_isSearching = true;
    // Lowered once here; each candidate is lowered inside `forwardTextMatches`.
    const QString keyword = text.toLower();
    m_filteredRecords.clear();
    for (const auto &r : m_allOthersRecords)
        if (forwardTextMatches(r->displayName(), keyword) || forwardTextMatches(r->imUser(), keyword))
            m_filteredRecords.append(r);
    m_filteredConversations.clear();
    for (const auto &c : m_allConversations) {
        const QVContactPtr remote = c->remoteContact();
        // A group has no remote contact, so it matches on its title alone.
        if (forwardTextMatches(c->mainText(), keyword) || (remote && forwardTextMatches(remote->userId(), keyword)))
            m_filteredConversations.push_back(c);
    }
    rebuild();
}

// Recent conversations come first, then the other records, and a section's title is added only
// when that section has entries. Example: two conversations and no records give three rows, the
// recent title and the two conversations.
void ForwardTargetPicker::rebuild()
{
    m_rows.clear();
    if (!m_filteredConversations.empty()) {
        m_rows.push_back({RowKind::section, kForwardRecentSection, nullptr, nullptr});
        for (const auto &c : m_filteredConversations)
            m_rows.push_back({RowKind::conversation, QString(), c, nullptr});
    }
    if (!m_filteredRecords.isEmpty()) {
        m_rows.push_back({RowKind::section, kForwardOthersSection, nullptr, nullptr});
        for (const auto &r : m_filteredRecords)
            m_rows.push_back({RowKind::record, QString(), nullptr, r});
    }
    // The model resets on this signal, so every change of the rows reaches the view in one reset.
    emit rowsReset();
}

void ForwardTargetPicker::chooseRow(int row)
{
    // An out-of-range row does nothing, not even dismissing.
    if (row < 0 || row >= int(m_rows.size()))
        return;
    // Copied, so the row stays valid even if a slot of the signals below rebuilds `m_rows`.
    const Row chosen = m_rows[size_t(row)];
    if (chosen.kind == RowKind::conversation)
        emit conversationChosen(chosen.conversation);
    else if (chosen.kind == RowKind::record)
        emit recordChosen(chosen.record);
    // Emitted for every kind of row, so a section title or a record also closes the picker.
    emit dismissRequested();
}

void ForwardTargetPicker::dismiss() { emit dismissRequested(); }

// ---- the rows -----------------------------------------------------------------------------------------------

ForwardTargetModel::ForwardTargetModel(ForwardTargetPicker *picker, QObject *parent)
    : QAbstractListModel(parent), m_picker(picker)
{
    connect(picker, &ForwardTargetPicker::rowsReset, this, [this] {
        beginResetModel();
        // The cache is keyed by conversation id and lives only as long as the rows it was read
        // for.
        m_lastMessages.clear();
        endResetModel();
    });
}

int ForwardTargetModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: no index has children.
    return parent.isValid() ? 0 : int(m_picker->rows().size());
}

QVariant ForwardTargetModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ForwardTargetPicker::Row &row = m_picker->rows()[size_t(index.row())];
    const auto &sources = m_picker->sources();
    switch (row.kind) {
    case ForwardTargetPicker::RowKind::section:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return chatText(row.sectionKey);
        case SectionRole: return true;
        }
        return {};
    case ForwardTargetPicker::RowKind::conversation: {
        const QVConversation &c = *row.conversation;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return chatlist::rowName(c, sources.phonebookName);
        case SectionRole: return false;
        case TimeRole: return chatlist::rowTimeText(lastMessageOf(c).get(), false);
        case PreviewRole: {
            const QString detail = chatlist::lastMessageDetailText(lastMessageOf(c).get());
            // An empty detail becomes a single space, so this role never returns an empty string.
            return detail.isEmpty() ? QStringLiteral(" ") : detail;
        }
        case AvatarRole: {
            // Whether it is a group picks both the default picture and, below, the id used for the
            // cached avatar.
            const bool group = dynamic_cast<const QVGroupConversation *>(&c) != nullptr;
            if (sources.conversationPicture) {
                // One that comes later reaches the conversation's row, wherever the search has put it.
                QPointer<const ForwardTargetModel> self(this);
                const QImage known = sources.conversationPicture(c, [self, id = c.objectID()](const QImage &) {
                    // The `QPointer` drops a picture that arrives after the model is gone.
                    if (!self)
                        return;
                    const auto &rows = self->m_picker->rows();
                    for (size_t at = 0; at < rows.size(); ++at)
                        if (rows[at].conversation && rows[at].conversation->objectID() == id) {
                            // `self` points to a const model; emitting needs a non-const one.
                            auto *model = const_cast<ForwardTargetModel *>(self.data());
                            emit model->dataChanged(model->index(int(at)), model->index(int(at)), {AvatarRole});
                        }
                });
                return known.isNull() ? QVConversation::defaultAvatarImage(group) : known;
            }
            QImage image;
            const QString id = group ? static_cast<const QVGroupConversation &>(c).groupId()
                                     : (c.remoteContact() ? c.remoteContact()->userId() : QString());
            // Only a person's conversation reads the cache; a group without `conversationPicture`
            // always gets the default group picture.
            if (!group && sources.cachedAvatar && !id.isEmpty())
                image = sources.cachedAvatar(id);
            return image.isNull() ? QVConversation::defaultAvatarImage(group) : image;
        }
        }
        return {};
    }
    case ForwardTargetPicker::RowKind::record: {
        const QVXPhonebookRecord &r = *row.record;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return r.displayName();
        case SectionRole: return false;
        case AvatarRole: {
            QImage image;
            if (sources.cachedAvatar && !r.imUser().isEmpty())
                image = sources.cachedAvatar(r.imUser());
            // A record without a cached picture gets the person's default picture.
            return image.isNull() ? QVConversation::defaultAvatarImage(false) : image;
        }
        }
        return {};
    }
    }
    return {};
}

QVMessagePtr ForwardTargetModel::lastMessageOf(const QVConversation &conversation) const
{
    const ObjectId id = conversation.objectID();
    // The hash is mutable, so the const `data` can fill it on the first read.
    auto found = m_lastMessages.constFind(id);
    if (found == m_lastMessages.cend())
        found = m_lastMessages.insert(id, chatlist::lastMessageForList(conversation));
    return *found;
}

Qt::ItemFlags ForwardTargetModel::flags(const QModelIndex &index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    // A section's title is not chosen: Down from the search goes past it to the first entry.
    if (m_picker->rows()[size_t(index.row())].kind == ForwardTargetPicker::RowKind::section)
        return Qt::ItemIsEnabled;
    // Only entries can be selected; a section title stays enabled but is never selected.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace tarnel
