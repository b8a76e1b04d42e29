#pragma once

#include "ui/search/MainSearch.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QImage>
#include <QPointer>

namespace tarnel {

// The results of a main search as an outline: one row per section (its title), its hits beneath it. What a
// row shows is worked out when the view asks for it, so only the rows on screen cost anything, however many
// hits a keyword finds; what is slow to work out (a cached picture, an unread count) is kept until the next
// reload.
class MainSearchResultModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum class RowKind { section, phonebookRecord, localContact, conversation, message };
    enum Role {
        KindRole = Qt::UserRole + 1, // RowKind as int
        CategoryRole,                // MainSearch::Category as int
        RowRole,                     // the hit's place in its section; -1 on a section row
        // A phonebook entry: its company, department and e-mail (each only when not empty) joined with ", ";
        // every entry has the line, empty or not. No value on other rows.
        CompanyLineRole,
        // A phonebook entry's numbers: no value when the number is empty (the line is hidden).
        PhoneNumberRole,
        MobileNumberRole,
        OtherNumberRole,
        // A phonebook entry's picture from the avatar cache; a null image when the default picture shows.
        AvatarRole,
        // A conversation's last message as the chat list previews it, or a message's excerpt.
        PreviewRole,
        // A message row: where the keyword is in the preview, QPoint(start, length); start -1: not there.
        PreviewMatchRole,
        // A conversation or message row: the conversation's unread messages (no bubble at 0).
        UnreadCountRole,
    };

    explicit MainSearchResultModel(QObject *parent = nullptr);

    void setSearch(MainSearch *search);
    MainSearch *search() const { return m_search; }
    // Takes the search's results as they are now (a model reset).
    void reload();
    // Unread counts change without a new search (a room read, a message arrived): the kept counts are asked
    // again and the rows repaint, on the same hits. It follows the chat data's announcements by itself.
    void recountUnread();

    // What a row shows, to find the same row again after a reload: its section and, for a hit, a key of its
    // own (record id, address-book identifier, store object). Invalid for no row or a hit without a key.
    struct RowIdentity {
        int category = -1;
        bool isSection = false;
        QString key;
        bool isValid() const { return category >= 0; }
        friend bool operator==(const RowIdentity &, const RowIdentity &) = default;
    };
    RowIdentity identity(const QModelIndex &index) const;
    QModelIndex indexOf(const RowIdentity &identity) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    // The section of a hit row, or -1 for a section row (internal id 0 marks a section row).
    static int sectionOf(const QModelIndex &index) { return int(index.internalId()) - 1; }
    QVariant recordData(int row, int role) const;
    QVariant contactData(int row, int role) const;
    QVariant conversationData(const chatstore::QVConversationPtr &conversation, int role) const;
    QVariant messageData(int row, int role) const;
    qint64 unreadCount(const chatstore::QVConversationPtr &conversation) const;

    QPointer<MainSearch> m_search;
    // As taken at the last reload, so the view and the model agree until the next one.
    QList<MainSearch::Category> m_categories;
    QList<int> m_counts;
    QList<QVXPhonebookRecordPtr> m_records;
    LocalContactList m_contacts;
    std::vector<chatstore::QVConversationPtr> m_conversations;
    std::vector<chatstore::QVMessagePtr> m_messages;
    QString m_keyword;
    mutable QHash<int, QImage> m_avatars;         // by record row
    mutable QHash<qint64, qint64> m_unreadCounts; // by conversation's store row
};

} // namespace tarnel
