/*
 * Adapts a VoicemailBox to Qt's list model. The box's signals become the model's reset, remove and
 * dataChanged notifications. data() reads each row's record and its tick and download flags into
 * roles. setData() writes back only the tick, so every other change has to come from the box
 * itself.
 */
#include "ui/voicemail/VoicemailListModel.h"

#include "account/QVXUserProfile.h"
#include "ui/common/PbxText.h"
#include "ui/voicemail/VoicemailBox.h"

#include <QStringList>

namespace tarnel {

VoicemailListModel::VoicemailListModel(VoicemailBox *box, QObject *parent) : QAbstractListModel(parent), m_box(box)
{
    // A reset is bracketed by the box's two signals, so views drop their indexes before the rows
    // change and read them again afterwards.
    connect(box, &VoicemailBox::aboutToReset, this, [this] { beginResetModel(); });
    connect(box, &VoicemailBox::didReset, this, [this] { endResetModel(); });
    // Rows are removed one at a time, and the begin/end pair covers exactly the announced row.
    // Each aboutToRemoveRow therefore has to be followed by rowRemoved, or the model stays inside
    // an open removal.
    connect(box, &VoicemailBox::aboutToRemoveRow, this, [this](int row) { beginRemoveRows({}, row, row); });
    connect(box, &VoicemailBox::rowRemoved, this, [this] { endRemoveRows(); });
    // A first..last range becomes a single dataChanged with no role list, so views refresh every
    // role of those rows.
    connect(box, &VoicemailBox::rowsChanged, this,
            [this](int first, int last) { emit dataChanged(index(first), index(last)); });
}

int VoicemailListModel::rowCount(const QModelIndex &parent) const
{
    // This is a flat list, so only the invisible root has children. A box that has already been
    // destroyed (the QPointer reads null) shows as empty.
    return parent.isValid() || !m_box ? 0 : m_box->count();
}

QVariant VoicemailListModel::data(const QModelIndex &index, int role) const
{
    // Indexes from another model, indexes out of range and indexes with a parent are rejected
    // before row() is asked for them.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !m_box)
        return QVariant();
    const VoicemailBox::Row &row = m_box->row(index.row());
    switch (role) {
    case Qt::DisplayRole: return VoicemailBox::callerText(row.record);
    case Qt::AccessibleTextRole: {
        // What the row draws, in reading order: the new dot, the caller and the time, then the length, the
        // mailbox and the download state.
        QStringList parts;
        if (!row.record.isRead())
            parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.row.new"));
        parts << VoicemailBox::callerText(row.record) << row.record.time()
              << VoicemailBox::durationText(row.record.duration());
        if (row.record.isVideo())
            parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.row.video"));
        // The mailbox text comes from MailboxRole through a recursive data() call, so the spoken
        // text and DetailRole always name the same extension.
        parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.mailbox")).arg(data(index, MailboxRole).toString());
        if (row.downloading)
            parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.downloading"));
        else if (row.hasFile)
            parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.downloaded"));
        return parts.join(QStringLiteral(", "));
    }
    case Qt::CheckStateRole: return row.ticked ? Qt::Checked : Qt::Unchecked;
    case TimeRole: return row.record.time();
    case DurationRole: return VoicemailBox::durationText(row.record.duration());
    case MailboxRole: {
        // Every row reports the same mailbox: the profile's extension, or an empty string when
        // there is no profile.
        const auto &profile = m_box->sources().profile;
        return profile ? profile->extension() : QString();
    }
    case UnreadRole: return !row.record.isRead();
    case HasFileRole: return row.hasFile;
    case DownloadingRole: return row.downloading;
    case VideoRole: return row.record.isVideo();
    case IdRole: return row.record.vmId();
    case DetailRole: {
        // This role holds only the length, the video note and the mailbox. The delegate draws the
        // caller, the time and the download state itself.
        QStringList parts{VoicemailBox::durationText(row.record.duration())};
        // A video message plays in a window with its picture: the row says so before it is opened.
        if (row.record.isVideo())
            parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.row.video"));
        parts << pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.mailbox")).arg(data(index, MailboxRole).toString());
        // The parts are joined by spaces rather than commas because this text is drawn, not read
        // aloud.
        return parts.join(QStringLiteral("   "));
    }
    default: return QVariant();
    }
}

bool VoicemailListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole || !m_box
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    // Any value other than Qt::Checked, including PartiallyChecked, unticks the row. No
    // dataChanged is emitted here: views update only when the box reports the row through
    // rowsChanged.
    m_box->setTicked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags VoicemailListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Items are checkable but not editable, so setData is reached only for the check state.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QHash<int, QByteArray> VoicemailListModel::roleNames() const
{
    // The base names, such as display, are kept, and the custom roles are added. CheckStateRole
    // and AccessibleTextRole get no new names.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(TimeRole, "time");
    names.insert(DurationRole, "duration");
    names.insert(MailboxRole, "mailbox");
    names.insert(UnreadRole, "unread");
    names.insert(HasFileRole, "hasFile");
    names.insert(DownloadingRole, "downloading");
    names.insert(VideoRole, "video");
    names.insert(IdRole, "vmId");
    names.insert(DetailRole, "detail");
    return names;
}

} // namespace tarnel
