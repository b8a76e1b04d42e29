/*
 * Serves a conversation's messages to the room view in three layers. MessageWindowModel reads
 * newest-first pages from the store and turns each message into roles; it also holds transient
 * transfer progress and the text a screen reader speaks. MessageListModel reverses that order to
 * oldest first and adds the day header of each row whose day differs from the row above.
 * MessageRowsModel can put a loading row in front of the list. Both proxies build on
 * FlatListProxy, which maps flat rows through a count of leading rows and an optional reversal. It
 * forwards the source's changes, working out the rows from the source count it held before each
 * change.
 */
#include "ui/chat/room/MessageWindowModel.h"

#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Paths.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/DateTimeText.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>

#include <algorithm>

namespace tarnel {

using namespace chatstore;

MessageWindowModel::MessageWindowModel(std::shared_ptr<Context> context, QVConversationPtr conversation,
                                       QObject *parent)
    : StoreListModel(std::move(context), parent), m_conversation(std::move(conversation))
{
    // Rows arrive kPageSize at a time through fetchMore().
    setPageSize(kPageSize);
    // Without a conversation nothing is read, and the window stays empty.
    if (m_conversation)
        requery();
}

FetchRequest MessageWindowModel::listRequest() const
{
    FetchRequest request =
        queries::newestMessagesInConversation(m_conversation ? m_conversation->objectID() : ObjectId(), 0);
    // A row shows the start of a text: a very long one is read in part (its bubble reads the whole when asked).
    request.boundedTextColumns = {MessageCol::text};
    return request;
}

qint64 MessageWindowModel::totalMessageCount() const
{
    if (!m_conversation)
        return 0;
    // A failed count counts as none: the window then simply holds what it fetched.
    return std::max<qint64>(context().count(listRequest()), 0);
}

// This is the number of older messages not yet loaded. With 230 in total and 100 rows it is 130,
// and it is clamped to 0 when a count fails or when the rows outnumber the count.
qint64 MessageWindowModel::fetchOffset() const { return std::max<qint64>(totalMessageCount() - rowCount(), 0); }

QVMessagePtr MessageWindowModel::loadNextMessages()
{
    const int before = rowCount();
    // An empty window, or one with nothing older to fetch, has no anchor to offer.
    if (before == 0 || !canFetchMore(QModelIndex()))
        return nullptr;
    // The oldest row is taken before fetching, because the fetch puts older rows after it. The
    // caller gets back the message that was at the edge, or null when the fetch added nothing.
    const QVMessagePtr anchor = oldestMessage();
    fetchMore(QModelIndex());
    return rowCount() > before ? anchor : nullptr;
}

QVMessagePtr MessageWindowModel::messageAt(int row) const
{
    // The result is null when the row's object is not a QVMessage.
    return std::dynamic_pointer_cast<QVMessage>(objectAt(row));
}

QVMessagePtr MessageWindowModel::newestMessage() const { return rowCount() ? messageAt(0) : nullptr; }

QVMessagePtr MessageWindowModel::oldestMessage() const { return rowCount() ? messageAt(rowCount() - 1) : nullptr; }

QVMessagePtr MessageWindowModel::messageWith(const QString &uid) const
{
    if (uid.isEmpty())
        return nullptr;
    // This is a linear scan of the loaded rows only. A message outside the window gives null.
    for (int row = 0; row < rowCount(); ++row)
        if (data(index(row), UidRole).toString() == uid)
            return messageAt(row);
    return nullptr;
}

void MessageWindowModel::setTransferProgress(const QString &uid, double fraction)
{
    if (uid.isEmpty())
        return;
    // The value is clamped to the 0 to 1 range, so 1.3 is stored as 1.0 and -0.2 as 0.0. A repeat
    // of the stored value emits nothing.
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    const auto it = m_transfers.constFind(uid);
    if (it != m_transfers.constEnd() && *it == clamped)
        return;
    // Progress is keyed by uid, not by row, so rows inserted or removed around it do not shift
    // which bubble it belongs to.
    m_transfers.insert(uid, clamped);
    transferRowChanged(uid);
}

void MessageWindowModel::endTransfer(const QString &uid)
{
    // A change is signalled only when the uid actually had progress.
    if (m_transfers.remove(uid))
        transferRowChanged(uid);
}

void MessageWindowModel::transferRowChanged(const QString &uid)
{
    // This reads through StoreListModel directly, bypassing this class's own role handling. Only
    // the first row with the uid is signalled, for the progress role alone.
    for (int row = 0; row < rowCount(); ++row)
        if (StoreListModel::data(index(row), UidRole).toString() == uid) {
            emit dataChanged(index(row), index(row), {TransferProgressRole});
            return;
        }
}

QVariant MessageWindowModel::data(const QModelIndex &index, int role) const
{
    // What a screen reader says of a bubble: from the row's loaded content, when asked (never stored).
    if (role == Qt::AccessibleTextRole) {
        // A row whose bubble content cannot be read has no accessible text.
        const QVariant content = StoreListModel::data(index, BubbleRole);
        return content.canConvert<bubbles::BubbleContent>()
            ? QVariant(content.value<bubbles::BubbleContent>().accessibleText())
            : QVariant();
    }
    if (role != TransferProgressRole)
        return StoreListModel::data(index, role);
    // When no transfer is running, no row is looked up.
    if (!index.isValid() || m_transfers.isEmpty())
        return {};
    const auto it = m_transfers.constFind(StoreListModel::data(index, UidRole).toString());
    return it == m_transfers.constEnd() ? QVariant() : QVariant(*it);
}

QList<int> MessageWindowModel::rowRoles() const
{
    // objectsShownBy() finds the bubble in `values` by its position in this list. If BubbleRole
    // were dropped, that position would be -1, values.value(-1) would be an invalid QVariant, and
    // no related rows would be reported.
    return {Qt::DisplayRole, UidRole, TimeRole, IsIncomingRole,  IsReadRole,         StateRole,
            ReplyToRole,     DayRole, KindRole, IsDeliveredRole, IsReadByRemoteRole, BubbleRole};
}

static MessageWindowModel::MessageKind messageKindOf(const QVMessage &message)
{
    using Kind = MessageWindowModel::MessageKind;
    // System messages are checked first, so a system message with an attachment still counts as
    // system. A MIME type starting with "image/" makes an image, and any other attachment is a
    // file. A location needs both coordinates.
    if (dynamic_cast<const QVSystemMessage *>(&message))
        return Kind::system;
    if (const auto attachment = message.attachment())
        return attachment->mimeType().startsWith(QLatin1String("image/")) ? Kind::image : Kind::file;
    if (message.latitude().hasValue() && message.longitude().hasValue())
        return Kind::location;
    return Kind::text;
}

QVariant MessageWindowModel::objectData(const ManagedObject &object, int role) const
{
    const auto &message = static_cast<const QVMessage &>(object);
    switch (role) {
    case Qt::DisplayRole: {
        // As fetched: of a very long text its start.
        const QString text = message.loadedText();
        switch (messageKindOf(message)) {
        case MessageKind::file:
        case MessageKind::image: {
            const auto attachment = message.attachment();
            // The name as shown and saved: without bidi overrides or "../" parts.
            const QString name = attachment && !attachment->fileName().isEmpty()
                ? Paths::safeFileName(attachment->fileName(), QStringLiteral("Unknown"))
                : QString();
            // The file name and the text are joined on two lines, for example "photo.jpg" and
            // "look" give "photo.jpg\nlook".
            return text.isEmpty() ? name : name + QLatin1Char('\n') + text;
        }
        case MessageKind::location:
            // A location with no text shows the localized location word instead.
            return text.isEmpty() ? chatText(QStringLiteral("com.corvanta.chat.room.location")) : text;
        default: return text;
        }
    }
    case UidRole: return message.uid();
    case TimeRole: return message.time();
    case IsIncomingRole: return message.isIncoming().boolValue();
    case IsReadRole: return message.isRead().boolValue();
    case StateRole: return message.state().intValue();
    case ReplyToRole: return message.replyTo();
    // dayHeaderText() reads this identifier as the number year*10000 + month*100 + day.
    case DayRole: return message.sectionIdentifier();
    case KindRole: return QVariant::fromValue(messageKindOf(message));
    case IsDeliveredRole: return message.isDelivered().boolValue();
    case IsReadByRemoteRole: return message.isReadByRemote().boolValue();
    // The bubble content is built again on each read of this role.
    case BubbleRole: return QVariant::fromValue(bubbles::BubbleContent::of(message));
    default: return {};
    }
}

bool MessageWindowModel::rowsShowing(ObjectId changed, QSet<ObjectId> *rows) const
{
    // Every case returns true. Only an attachment adds a row: that of the message holding it.
    switch (changed.table) {
    case Table::Attachment:
        // A file's row is its message's: the name, size and what is on disk show in that bubble alone.
        if (const auto attachment = context().existing<QVAttachment>(changed))
            if (const auto message = attachment->inMessage())
                rows->insert(message->objectID());
        return true;
    default:
        // The conversation's own values (its draft, counters, name) show in no message row. A contact shows as
        // a group message's sender or a quoted message's author: objectsShownBy() names the rows; numbers and
        // blocked addresses show in no bubble.
        return true;
    }
}

void MessageWindowModel::objectsShownBy(const ManagedObject &object, const QVariantList &values,
                                        std::vector<ObjectId> *shown) const
{
    // The bubble as just read tells what it took from other rows: the sender's name in a group, the quoted
    // message with its author and picture.
    const qsizetype bubbleColumn = rowRoles().indexOf(BubbleRole);
    const QVariant bubble = values.value(bubbleColumn);
    if (!bubble.canConvert<bubbles::BubbleContent>())
        return;
    const auto content = bubble.value<bubbles::BubbleContent>();
    const auto &message = static_cast<const QVMessage &>(object);
    if (content.showsSender)
        if (const ObjectId sender = message.referenceId(MessageCol::senderContact))
            shown->push_back(sender);
    // The quoted message is looked up by its uid relative to the conversation's local contact.
    // When it is not found, only the sender, if any, is reported.
    if (content.hasReply && m_conversation) {
        const QVContactPtr local = m_conversation->localContact();
        if (const auto replied = QVMessage::messageWithUid(content.replyUid, local.get(), &context())) {
            shown->push_back(replied->objectID());
            if (const ObjectId author = replied->referenceId(MessageCol::senderContact))
                shown->push_back(author);
            if (const ObjectId picture = replied->referenceId(MessageCol::attachment))
                shown->push_back(picture);
        }
    }
}

// ---- flat mapped lists ---------------------------------------------------------------------------------------

FlatListProxy::FlatListProxy(bool reversed, QObject *parent) : QAbstractProxyModel(parent), m_reversed(reversed) {}

void FlatListProxy::setSourceModel(QAbstractItemModel *source)
{
    // The whole swap sits inside one reset. The old source's connections to this proxy are cut, so
    // its signals no longer reach it.
    beginResetModel();
    if (QAbstractItemModel *was = sourceModel())
        disconnect(was, nullptr, this, nullptr);
    QAbstractProxyModel::setSourceModel(source);
    // The row count is cached rather than read from the source. During an "about to" signal the
    // proxy must still report the rows it last announced.
    m_sourceRows = source ? source->rowCount() : 0;
    if (!source) {
        endResetModel();
        return;
    }
    // Each change is announced before it happens, with the rows as they are: the proxy's rows are worked out
    // from the source's count before the change.
    connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this](const QModelIndex &parent, int first, int last) {
                if (parent.isValid())
                    return;
                // Reversed, the block lands at the row just past where the first inserted row
                // would go. With 1 leading row, 5 source rows and source rows 0 to 1 inserted, the
                // proxy rows are 6 to 7. After the insert, source 0 maps to 7 and source 1 to 6.
                const int at = m_reversed ? leadingRows() + sourceRows() - first : leadingRows() + first;
                beginInsertRows({}, at, at + last - first);
            });
    connect(source, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &parent, int first, int last) {
        if (parent.isValid())
            return;
        // The cached count grows only after the insert, which keeps the begin and end calls
        // consistent.
        m_sourceRows += last - first + 1;
        endInsertRows();
    });
    connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex &parent, int first, int last) {
                if (parent.isValid())
                    return;
                const int n = sourceRows();
                // Reversal turns a block upside down, so the bounds are ordered with min and max.
                const int a = proxyRow(first, n), b = proxyRow(last, n);
                beginRemoveRows({}, std::min(a, b), std::max(a, b));
            });
    connect(source, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &parent, int first, int last) {
        if (parent.isValid())
            return;
        m_sourceRows -= last - first + 1;
        endRemoveRows();
    });
    connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this,
            [this](const QModelIndex &from, int start, int end, const QModelIndex &to, int destination) {
                if (from.isValid() || to.isValid())
                    return;
                const int n = sourceRows();
                const int a = proxyRow(start, n), b = proxyRow(end, n);
                // Before source row `destination` is after its proxy row when reversed.
                const int at = m_reversed ? leadingRows() + n - destination : leadingRows() + destination;
                beginMoveRows({}, std::min(a, b), std::max(a, b), {}, at);
            });
    connect(source, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex &from, int, int, const QModelIndex &to, int) {
                // The move is ended only for top-level moves, matching the begin above.
                if (!from.isValid() && !to.isValid())
                    endMoveRows();
            });
    connect(source, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                // Changes to child indexes are ignored, since the proxy is flat.
                if (!topLeft.isValid() || !bottomRight.isValid() || topLeft.parent().isValid())
                    return;
                const int n = sourceRows();
                const int a = proxyRow(topLeft.row(), n), b = proxyRow(bottomRight.row(), n);
                emit dataChanged(index(std::min(a, b), topLeft.column()), index(std::max(a, b), bottomRight.column()),
                                 roles);
            });
    connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(source, &QAbstractItemModel::modelReset, this, [this, source] {
        // The count is read again once the source has finished its reset.
        m_sourceRows = source->rowCount();
        endResetModel();
    });
    // A destroyed source leaves the proxy empty, with no source rows.
    connect(source, &QObject::destroyed, this, [this] {
        beginResetModel();
        m_sourceRows = 0;
        endResetModel();
    });
    connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] {
        emit layoutAboutToBeChanged();
        // Each persistent proxy index is saved together with a persistent index of its source row.
        // The source keeps the latter valid while it rearranges, so afterwards it can be mapped
        // back.
        m_layoutProxies = persistentIndexList();
        m_layoutSources.clear();
        for (const QModelIndex &proxy : std::as_const(m_layoutProxies))
            m_layoutSources << QPersistentModelIndex(mapToSource(proxy));
    });
    connect(source, &QAbstractItemModel::layoutChanged, this, [this] {
        QModelIndexList moved;
        for (qsizetype i = 0; i < m_layoutProxies.size(); ++i) {
            const QModelIndex &proxy = m_layoutProxies[i];
            // A row of the proxy's own stays where it is.
            moved << (proxy.row() < leadingRows() ? proxy : mapFromSource(m_layoutSources[i]));
        }
        changePersistentIndexList(m_layoutProxies, moved);
        m_layoutProxies.clear();
        m_layoutSources.clear();
        emit layoutChanged();
    });
    endResetModel();
}

QModelIndex FlatListProxy::index(int row, int column, const QModelIndex &parent) const
{
    // Only column 0 exists, with rows counted across the leading rows and the source rows.
    if (parent.isValid() || row < 0 || column != 0 || row >= m_leading + m_sourceRows)
        return {};
    return createIndex(row, column);
}

QModelIndex FlatListProxy::parent(const QModelIndex &) const { return {}; }

QModelIndex FlatListProxy::sibling(int row, int column, const QModelIndex &index) const
{
    return index.isValid() ? this->index(row, column) : QModelIndex();
}

int FlatListProxy::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_leading + m_sourceRows;
}

int FlatListProxy::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

bool FlatListProxy::hasChildren(const QModelIndex &parent) const { return !parent.isValid() && rowCount() > 0; }

QModelIndex FlatListProxy::mapToSource(const QModelIndex &proxyIndex) const
{
    // A leading row, or a row past the cached count, has no source index.
    if (!proxyIndex.isValid() || proxyIndex.model() != this || !sourceModel())
        return {};
    const int row = proxyIndex.row() - m_leading;
    const int n = m_sourceRows;
    if (row < 0 || row >= n)
        return {};
    // With 1 leading row and 5 source rows reversed, proxy row 1 maps to source row 4.
    return sourceModel()->index(m_reversed ? n - 1 - row : row, proxyIndex.column());
}

QModelIndex FlatListProxy::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid() || sourceIndex.model() != sourceModel() || sourceIndex.parent().isValid())
        return {};
    return createIndex(proxyRow(sourceIndex.row(), sourceRows()), sourceIndex.column());
}

// ---- oldest first -------------------------------------------------------------------------------------------

MessageListModel::MessageListModel(MessageWindowModel *window, QObject *parent)
    : FlatListProxy(true, parent), m_window(window)
{
    // The reversal turns the window's newest-first rows into oldest first.
    setSourceModel(window);
    // A row's header depends on the row above it: rows arriving or leaving above change the header of the
    // first row below them, the next newer message (the window's row just before the block). Heard from the
    // window, after this list has announced the rows to everyone: a view or proxy over this list must know of
    // the rows before it hears of a change below them.
    auto headerBelowChanged = [this, window](const QModelIndex &, int first, int) {
        // At window row 0 the block is the newest, so no newer row sits below it.
        if (first <= 0)
            return;
        // Rows before `first` keep their indexes after both an insert and a removal, so first - 1
        // still names the newer neighbour. These connections are made after setSourceModel()'s
        // own, so Qt runs the proxy's end handlers first.
        const QModelIndex below = mapFromSource(window->index(first - 1));
        if (below.isValid())
            emit dataChanged(below, below, {DayHeaderRole});
    };
    connect(window, &QAbstractItemModel::rowsInserted, this, headerBelowChanged);
    connect(window, &QAbstractItemModel::rowsRemoved, this, headerBelowChanged);
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    // A row that opens a day draws the day above its bubble: a screen reader says it first too.
    if (role == Qt::AccessibleTextRole) {
        // A header "X" over a bubble "Y" is read as "X, Y".
        const QString bubble = FlatListProxy::data(index, role).toString();
        const QString header = data(index, DayHeaderRole).toString();
        return header.isEmpty() ? bubble : header + QStringLiteral(", ") + bubble;
    }
    if (role != DayHeaderRole)
        return FlatListProxy::data(index, role);
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const QString day = index.data(MessageWindowModel::DayRole).toString();
    // A row on the same day as the row above has no header. Row 0 always has one when its day
    // parses.
    if (index.row() > 0 && this->index(index.row() - 1, 0).data(MessageWindowModel::DayRole).toString() == day)
        return QString();
    return dayHeaderText(day);
}

QString MessageListModel::dayHeaderText(const QString &day, const QLocale &locale)
{
    bool number = false;
    const int n = day.toInt(&number);
    // A value that is not a number, or whose parts make no valid date (a month of 13, for
    // example), gives no header.
    const QDate date(n / 10000, (n / 100) % 100, n % 100);
    if (!number || !date.isValid())
        return QString();
    // Asked for each row's header at every measure and paint: the format is worked out once per long format it
    // is made from (main thread only).
    static QHash<QString, QString> formats;
    // The cache is static and shared by every call. It is keyed by the locale's long date format,
    // so a locale change builds a new entry.
    const QString key = locale.dateFormat(QLocale::LongFormat);
    auto format = formats.constFind(key);
    if (format == formats.cend())
        format = formats.insert(key, mediumDateFormat(locale));
    return locale.toString(date, *format);
}

int MessageListModel::rowOfUid(const QString &uid) const
{
    // The search runs from the newest row backwards and gives -1 when the uid is absent.
    for (int row = rowCount() - 1; row >= 0; --row)
        if (index(row, 0).data(MessageWindowModel::UidRole).toString() == uid)
            return row;
    return -1;
}

// ---- the rows of the view: the loading row, then the messages -------------------------------------------------

MessageRowsModel::MessageRowsModel(MessageListModel *list, QObject *parent) : FlatListProxy(false, parent), m_list(list)
{
    // No reversal is applied here: the order stays the same and only the leading loading row is
    // added.
    setSourceModel(list);
}

MessageRowsModel::~MessageRowsModel() = default;

void MessageRowsModel::setLoadingRowShown(bool shown)
{
    if (shown == loadingRowShown())
        return;
    if (shown) {
        // The leading count changes between begin and end, so views see row 0 appear or go while
        // the message rows move by one.
        beginInsertRows(QModelIndex(), 0, 0);
        setLeadingRows(1);
        endInsertRows();
    } else {
        beginRemoveRows(QModelIndex(), 0, 0);
        setLeadingRows(0);
        endRemoveRows();
    }
}

QVariant MessageRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this)
        return {};
    // Rows past the leading one are messages and are handled by the proxy.
    if (index.row() >= leadingRows())
        return FlatListProxy::data(index, role);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return chatText(QStringLiteral("com.corvanta.chat.room.loadingOlder"));
    case LoadingRowRole: return true;
    default: return {};
    }
}

Qt::ItemFlags MessageRowsModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Shown, not chosen: the loading row is never selected or made a reply target.
    if (index.row() < leadingRows())
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    return FlatListProxy::flags(index);
}

QMap<int, QVariant> MessageRowsModel::itemData(const QModelIndex &index) const
{
    // The loading row has only its text and the loading flag.
    if (index.isValid() && index.row() < leadingRows())
        return {{Qt::DisplayRole, data(index, Qt::DisplayRole)}, {LoadingRowRole, true}};
    return FlatListProxy::itemData(index);
}

QModelIndex MessageRowsModel::mapToList(const QModelIndex &index) const { return mapToSource(index); }

int MessageRowsModel::rowOfUid(const QString &uid) const
{
    const int row = m_list->rowOfUid(uid);
    // With the loading row shown, list row 4 is row 5 here.
    return row < 0 ? -1 : row + leadingRows();
}

} // namespace tarnel
