#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreListModel.h"
#include "ui/chat/bubbles/BubbleContent.h"

#include <QAbstractProxyModel>
#include <QHash>
#include <QLocale>
#include <QPersistentModelIndex>
#include <QSet>

namespace tarnel {

// The chat room's message window over the store: the conversation's messages newest first, the newest 100
// at first and 100 older ones per page (fetchMore). Newest first because the window always ends at the newest
// message and grows towards older ones, which is the direction the store list pages in. The screen shows it
// oldest first through MessageListModel. A row carries what its cell draws.
class MessageWindowModel : public chatstore::StoreListModel
{
    Q_OBJECT
public:
    enum Role {
        UidRole = Qt::UserRole + 1,
        TimeRole,       // QDateTime
        IsIncomingRole, // bool
        IsReadRole,     // bool
        StateRole,      // int: 0 sending, 1 sent, 2 failed
        ReplyToRole,    // uid of the answered message
        DayRole,        // the local calendar day (year*10000 + month*100 + day), as text
        KindRole,       // MessageKind
        IsDeliveredRole,
        IsReadByRemoteRole,
        // What the row's bubble draws (bubbles::BubbleContent).
        BubbleRole = bubbles::kBubbleContentRole,
    };
    // The transfer under way for a row's attachment: the fraction done (0 to 1) of its download or upload;
    // no value while nothing moves. Kept apart from the store's roles: it changes many times a second and
    // is never stored. Numbered apart, so the list's own roles keep theirs.
    static constexpr int TransferProgressRole = Qt::UserRole + 110;
    static_assert(TransferProgressRole != BubbleRole, "the transfer's progress would hide the bubble's content");
    enum class MessageKind { text, image, file, location, system };
    Q_ENUM(MessageKind)

    static constexpr int kPageSize = 100;

    MessageWindowModel(std::shared_ptr<chatstore::Context> context, chatstore::QVConversationPtr conversation,
                       QObject *parent = nullptr);

    chatstore::QVConversationPtr conversation() const { return m_conversation; }
    // The conversation's messages in the store (counted now), and how many of them are older than the window.
    qint64 totalMessageCount() const;
    qint64 fetchOffset() const;
    bool hasMoreMessagesInLocalStorageToFetch() const { return fetchOffset() > 0; }
    // Widens the window by one page of older messages; the message that was oldest before (none when the
    // window was empty or nothing was added).
    chatstore::QVMessagePtr loadNextMessages();
    // The message of a uid among the window's messages (older ones are not found).
    chatstore::QVMessagePtr messageWith(const QString &uid) const;
    chatstore::QVMessagePtr newestMessage() const;
    chatstore::QVMessagePtr oldestMessage() const;
    chatstore::QVMessagePtr messageAt(int row) const;

    // A transfer of the attachment of the message with this uid moved on (fraction 0 to 1; a transfer without
    // an announced length shows as just started). Only that row changes.
    void setTransferProgress(const QString &uid, double fraction);
    // The transfer ended (done or failed): the row shows none.
    void endTransfer(const QString &uid);
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

protected:
    chatstore::FetchRequest listRequest() const override;
    QList<int> rowRoles() const override;
    QVariant objectData(const chatstore::ManagedObject &object, int role) const override;
    bool rowsShowing(chatstore::ObjectId changed, QSet<chatstore::ObjectId> *rows) const override;
    bool listFollowsOwnValues() const override { return true; }
    void objectsShownBy(const chatstore::ManagedObject &object, const QVariantList &values,
                        std::vector<chatstore::ObjectId> *shown) const override;

private:
    void transferRowChanged(const QString &uid);

    chatstore::QVConversationPtr m_conversation;
    QHash<QString, double> m_transfers;
};

// A flat list over a flat source list whose rows map one to one, in the source's order or reversed, below
// `leadingRows()` rows of the proxy's own. A row's index is made from its number alone: a view that lays out
// every row after an insert (QListView does) asks for each row's index, and a mapping that looks up tables per
// index (QSortFilterProxyModel, QConcatenateTablesProxyModel) makes that layout several times dearer. Every
// change of the source comes out as the same change of the mapped rows.
class FlatListProxy : public QAbstractProxyModel
{
public:
    explicit FlatListProxy(bool reversed, QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *source) override;
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;

protected:
    // Rows of the proxy's own above the source's rows (they map to no source row). Changed between the
    // begin and end of their insert or removal.
    int leadingRows() const { return m_leading; }
    void setLeadingRows(int rows) { m_leading = rows; }

private:
    // The source's rows, followed from its signals: the view asks for the count with every index.
    int sourceRows() const { return m_sourceRows; }
    // The proxy row of a source row while the source holds `count` rows.
    int proxyRow(int sourceRow, int count) const { return m_leading + (m_reversed ? count - 1 - sourceRow : sourceRow); }

    bool m_reversed;
    int m_leading = 0;
    int m_sourceRows = 0;
    QList<QPersistentModelIndex> m_layoutSources;
    QModelIndexList m_layoutProxies;
};

// The window oldest first, as the list shows it, with a day header on the first message of each local day.
// It never asks the window for more by itself: older messages come when the room decides (near the top),
// not when a view reaches the list's end (which here is the newest message).
class MessageListModel : public FlatListProxy
{
    Q_OBJECT
public:
    enum Role {
        // The day header above a row ("" when the row continues the day of the row above).
        DayHeaderRole = MessageWindowModel::IsReadByRemoteRole + 1,
    };

    explicit MessageListModel(MessageWindowModel *window, QObject *parent = nullptr);

    MessageWindowModel *window() const { return m_window; }
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &) const override { return false; }
    void fetchMore(const QModelIndex &) override {}
    // The list row of a message uid; -1 when it is not in the window.
    int rowOfUid(const QString &uid) const;

    // The header text of a local day (year*10000 + month*100 + day): the date in the locale's medium style
    // ("Dec 31, 2025", "31 Dec 2025"); "" when the day is no date.
    static QString dayHeaderText(const QString &day, const QLocale &locale = QLocale());

private:
    MessageWindowModel *m_window;
};

// The rows the room's list view shows: the loading row (while older messages may come from the server) above
// the messages, oldest first. The loading row is a row of the list, so it scrolls with the messages and the
// user sees it only at the top. Its arrival and departure are one row inserted or removed at the top.
class MessageRowsModel : public FlatListProxy
{
    Q_OBJECT
public:
    // True on the loading row; the messages' rows have no value.
    static constexpr int LoadingRowRole = Qt::UserRole + 101;
    static_assert(LoadingRowRole != MessageWindowModel::BubbleRole && LoadingRowRole != MessageWindowModel::TransferProgressRole);

    explicit MessageRowsModel(MessageListModel *list, QObject *parent = nullptr);
    ~MessageRowsModel() override;

    MessageListModel *list() const { return m_list; }
    void setLoadingRowShown(bool shown);
    bool loadingRowShown() const { return leadingRows() > 0; }
    // The list's index of a row (invalid for the loading row), and the row of a message uid (-1: not listed).
    QModelIndex mapToList(const QModelIndex &index) const;
    int rowOfUid(const QString &uid) const;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QMap<int, QVariant> itemData(const QModelIndex &index) const override;

private:
    MessageListModel *m_list;
};

} // namespace tarnel
