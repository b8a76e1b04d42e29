#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "directory/QVXPhonebookRecord.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QObject>

#include <functional>
#include <vector>

namespace tarnel {

class QVXPhonebookManager;
namespace chatstore {
class QVChatDatabaseManager;
}

// Where a forwarded message can go: the recent conversations first, then the other chat users of the
// phonebook with whom there is no one-to-one conversation yet, each section shown only when it has entries.
// The search is its own, plainer rule than the contact picker's: lower-cased substrings, accents significant;
// conversations match on their title or the partner's user id, records on their name or chat user id. A
// double click on a conversation chooses it; on a record or a section title it only closes. Main thread only.
class ForwardTargetPicker : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        // The phonebook's name of a chat user of the own server (empty: none).
        std::function<QString(const QString &userId)> phonebookName;
        // Cached pictures: a chat user's, and a conversation's (null: none cached).
        std::function<QImage(const QString &imUser)> cachedAvatar;
        // A conversation's picture now (null: not known yet), and the completion for one that comes later
        // (main thread); none: a person's cached picture.
        std::function<QImage(const chatstore::QVConversation &, std::function<void(const QImage &)>)>
            conversationPicture;
    };
    enum class RowKind { section, conversation, record };
    struct Row {
        RowKind kind = RowKind::section;
        QString sectionKey; // the section title's text key
        chatstore::QVConversationPtr conversation;
        QVXPhonebookRecordPtr record;
    };

    explicit ForwardTargetPicker(QObject *parent = nullptr);
    void setSources(Sources sources) { m_sources = std::move(sources); }
    const Sources &sources() const { return m_sources; }

    // The store's conversations without the groups the user left (newest first), and the phonebook's chat
    // users (phonebook order) without those who are the partner of one of them.
    static void targetsOf(chatstore::QVChatDatabaseManager &database, const QVXPhonebookManager *phonebook,
                          std::vector<chatstore::QVConversationPtr> &conversations,
                          QList<QVXPhonebookRecordPtr> &records);
    void setTargets(std::vector<chatstore::QVConversationPtr> conversations, QList<QVXPhonebookRecordPtr> records);

    void setSearchText(const QString &text);
    bool isSearching() const { return m_isSearching; }

    // The shown rows: section titles with their entries.
    const std::vector<Row> &rows() const { return m_rows; }
    // A double click on a row; closes the picker in every case.
    void chooseRow(int row);
    void dismiss();

signals:
    void rowsReset();
    void conversationChosen(const chatstore::QVConversationPtr &conversation);
    void recordChosen(const QVXPhonebookRecordPtr &record);
    void dismissRequested();

private:
    void rebuild();

    Sources m_sources;
    std::vector<chatstore::QVConversationPtr> m_allConversations;
    QList<QVXPhonebookRecordPtr> m_allOthersRecords;
    std::vector<chatstore::QVConversationPtr> m_filteredConversations;
    QList<QVXPhonebookRecordPtr> m_filteredRecords;
    std::vector<Row> m_rows;
    bool m_isSearching = false;
};

// The forward picker's rows: section titles (not selectable) and their entries (name, time, preview).
class ForwardTargetModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { SectionRole = Qt::UserRole + 1, TimeRole, PreviewRole, AvatarRole };
    explicit ForwardTargetModel(ForwardTargetPicker *picker, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    // A conversation's last message as its row shows it: of a long text only the start is read
    // (chatlist::lastMessageForList), once while the rows stay (null: none).
    chatstore::QVMessagePtr lastMessageOf(const chatstore::QVConversation &conversation) const;

    ForwardTargetPicker *m_picker;
    mutable QHash<chatstore::ObjectId, chatstore::QVMessagePtr> m_lastMessages;
};

} // namespace tarnel
