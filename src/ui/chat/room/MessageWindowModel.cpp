#include "ui/chat/room/MessageWindowModel.h"

#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/StoreQueries.h"
#include "foundation/Paths.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/list/ChatText.h"
#include "ui/main/SideMenuState.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace tarnel {

using namespace chatstore;

MessageWindowModel::MessageWindowModel(std::shared_ptr<Context> context, QVConversationPtr conversation,
                                       QObject *parent)
    : StoreListModel(std::move(context), parent), m_conversation(std::move(conversation))
{
    setPageSize(kPageSize);
    if (m_conversation)
        requery();
}

FetchRequest MessageWindowModel::listRequest() const
{
    return queries::newestMessagesInConversation(m_conversation ? m_conversation->objectID() : ObjectId(), 0);
}

qint64 MessageWindowModel::totalMessageCount() const
{
    if (!m_conversation)
        return 0;
    // A failed count counts as none: the window then simply holds what it fetched.
    return std::max<qint64>(context().count(listRequest()), 0);
}

qint64 MessageWindowModel::fetchOffset() const { return std::max<qint64>(totalMessageCount() - rowCount(), 0); }

QVMessagePtr MessageWindowModel::loadNextMessages()
{
    const int before = rowCount();
    if (before == 0 || !canFetchMore(QModelIndex()))
        return nullptr;
    const QVMessagePtr anchor = oldestMessage();
    fetchMore(QModelIndex());
    return rowCount() > before ? anchor : nullptr;
}

QVMessagePtr MessageWindowModel::messageAt(int row) const
{
    return std::dynamic_pointer_cast<QVMessage>(objectAt(row));
}

QVMessagePtr MessageWindowModel::newestMessage() const { return rowCount() ? messageAt(0) : nullptr; }

QVMessagePtr MessageWindowModel::oldestMessage() const { return rowCount() ? messageAt(rowCount() - 1) : nullptr; }

QVMessagePtr MessageWindowModel::messageWith(const QString &uid) const
{
    if (uid.isEmpty())
        return nullptr;
    for (int row = 0; row < rowCount(); ++row)
        if (data(index(row), UidRole).toString() == uid)
            return messageAt(row);
    return nullptr;
}

void MessageWindowModel::setTransferProgress(const QString &uid, double fraction)
{
    if (uid.isEmpty())
        return;
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    const auto it = m_transfers.constFind(uid);
    if (it != m_transfers.constEnd() && *it == clamped)
        return;
    m_transfers.insert(uid, clamped);
    transferRowChanged(uid);
}

void MessageWindowModel::endTransfer(const QString &uid)
{
    if (m_transfers.remove(uid))
        transferRowChanged(uid);
}

void MessageWindowModel::transferRowChanged(const QString &uid)
{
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
        const QVariant content = StoreListModel::data(index, BubbleRole);
        return content.canConvert<bubbles::BubbleContent>()
            ? QVariant(content.value<bubbles::BubbleContent>().accessibleText())
            : QVariant();
    }
    if (role != TransferProgressRole)
        return StoreListModel::data(index, role);
    if (!index.isValid() || m_transfers.isEmpty())
        return {};
    const auto it = m_transfers.constFind(StoreListModel::data(index, UidRole).toString());
    return it == m_transfers.constEnd() ? QVariant() : QVariant(*it);
}

QList<int> MessageWindowModel::rowRoles() const
{
    return {Qt::DisplayRole, UidRole, TimeRole, IsIncomingRole,  IsReadRole,         StateRole,
            ReplyToRole,     DayRole, KindRole, IsDeliveredRole, IsReadByRemoteRole, BubbleRole};
}

static MessageWindowModel::MessageKind messageKindOf(const QVMessage &message)
{
    using Kind = MessageWindowModel::MessageKind;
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
    case Qt::DisplayRole:
        switch (messageKindOf(message)) {
        case MessageKind::file:
        case MessageKind::image: {
            const auto attachment = message.attachment();
            // The name as shown and saved: without bidi overrides or "../" parts.
            const QString name = attachment && !attachment->fileName().isEmpty()
                ? Paths::safeFileName(attachment->fileName(), QStringLiteral("Unknown"))
                : QString();
            return message.text().isEmpty() ? name : name + QLatin1Char('\n') + message.text();
        }
        case MessageKind::location:
            return message.text().isEmpty() ? chatText(QStringLiteral("com.corvanta.chat.room.location"))
                                            : message.text();
        default: return message.text();
        }
    case UidRole: return message.uid();
    case TimeRole: return message.time();
    case IsIncomingRole: return message.isIncoming().boolValue();
    case IsReadRole: return message.isRead().boolValue();
    case StateRole: return message.state().intValue();
    case ReplyToRole: return message.replyTo();
    case DayRole: return message.sectionIdentifier();
    case KindRole: return QVariant::fromValue(messageKindOf(message));
    case IsDeliveredRole: return message.isDelivered().boolValue();
    case IsReadByRemoteRole: return message.isReadByRemote().boolValue();
    case BubbleRole: return QVariant::fromValue(bubbles::BubbleContent::of(message));
    default: return {};
    }
}

bool MessageWindowModel::rowsShowing(ObjectId changed, QSet<ObjectId> *rows) const
{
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

// ---- oldest first -------------------------------------------------------------------------------------------

MessageListModel::MessageListModel(MessageWindowModel *window, QObject *parent)
    : QSortFilterProxyModel(parent), m_window(window)
{
    setSourceModel(window);
    setDynamicSortFilter(true);
    sort(0, Qt::AscendingOrder);
    // A row's header depends on the row above it: rows arriving or leaving above change the header of the
    // first row below them, the next newer message (the window's row just before the block). Heard from the
    // window, after this list has announced the rows to everyone: a view or proxy over this list must know of
    // the rows before it hears of a change below them.
    auto headerBelowChanged = [this, window](const QModelIndex &, int first, int) {
        if (first <= 0)
            return;
        const QModelIndex below = mapFromSource(window->index(first - 1));
        if (below.isValid())
            emit dataChanged(below, below, {DayHeaderRole});
    };
    connect(window, &QAbstractItemModel::rowsInserted, this, headerBelowChanged);
    connect(window, &QAbstractItemModel::rowsRemoved, this, headerBelowChanged);
}

bool MessageListModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // The window is newest first: a later window row is an older message.
    return left.row() > right.row();
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    // A row that opens a day draws the day above its bubble: a screen reader says it first too.
    if (role == Qt::AccessibleTextRole) {
        const QString bubble = QSortFilterProxyModel::data(index, role).toString();
        const QString header = data(index, DayHeaderRole).toString();
        return header.isEmpty() ? bubble : header + QStringLiteral(", ") + bubble;
    }
    if (role != DayHeaderRole)
        return QSortFilterProxyModel::data(index, role);
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const QString day = index.data(MessageWindowModel::DayRole).toString();
    if (index.row() > 0 && this->index(index.row() - 1, 0).data(MessageWindowModel::DayRole).toString() == day)
        return QString();
    return dayHeaderText(day);
}

QString MessageListModel::dayHeaderText(const QString &day, const QLocale &locale)
{
    bool number = false;
    const int n = day.toInt(&number);
    const QDate date(n / 10000, (n / 100) % 100, n % 100);
    if (!number || !date.isValid())
        return QString();
    return locale.toString(date, SideMenuState::mediumDateFormat(locale));
}

int MessageListModel::rowOfUid(const QString &uid) const
{
    for (int row = rowCount() - 1; row >= 0; --row)
        if (index(row, 0).data(MessageWindowModel::UidRole).toString() == uid)
            return row;
    return -1;
}

// ---- the rows of the view: the loading row, then the messages -------------------------------------------------

class MessageRowsModel::LoadingRow : public QAbstractListModel
{
public:
    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() || !shown ? 0 : 1;
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() != 0 || !shown)
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return chatText(QStringLiteral("com.corvanta.chat.room.loadingOlder"));
        case MessageRowsModel::LoadingRowRole: return true;
        default: return {};
        }
    }
    // Shown, not chosen: the loading row is never selected or made a reply target.
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
    }
    void setShown(bool on)
    {
        if (on == shown)
            return;
        if (on) {
            beginInsertRows(QModelIndex(), 0, 0);
            shown = true;
            endInsertRows();
        } else {
            beginRemoveRows(QModelIndex(), 0, 0);
            shown = false;
            endRemoveRows();
        }
    }
    bool shown = false;
};

MessageRowsModel::MessageRowsModel(MessageListModel *list, QObject *parent)
    : QConcatenateTablesProxyModel(parent), m_list(list), m_loading(std::make_unique<LoadingRow>())
{
    addSourceModel(m_loading.get());
    addSourceModel(list);
}

MessageRowsModel::~MessageRowsModel()
{
    removeSourceModel(m_list);
    removeSourceModel(m_loading.get());
}

void MessageRowsModel::setLoadingRowShown(bool shown) { m_loading->setShown(shown); }

bool MessageRowsModel::loadingRowShown() const { return m_loading->shown; }

QModelIndex MessageRowsModel::mapToList(const QModelIndex &index) const
{
    const QModelIndex source = mapToSource(index);
    return source.model() == m_list ? source : QModelIndex();
}

int MessageRowsModel::rowOfUid(const QString &uid) const
{
    const int row = m_list->rowOfUid(uid);
    return row < 0 ? -1 : row + m_loading->rowCount();
}

} // namespace tarnel
