#pragma once

#include <QAbstractListModel>
#include <QPointer>

namespace tarnel {

class VoicemailBox;

// The mailbox's rows as a list model: the caller as display text, the tick as check state (settable), and
// the row's other texts and states in roles. Each change of the box arrives as its exact signal: a fetch
// resets, a delete removes rows one by one, a tick, download or mark-read changes rows.
class VoicemailListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        TimeRole = Qt::UserRole + 1,
        DurationRole,
        MailboxRole,
        UnreadRole,
        HasFileRole,
        DownloadingRole,
        VideoRole,
        IdRole,
        // The line under the caller: the length, "video" for a video message, and the mailbox.
        DetailRole,
    };

    explicit VoicemailListModel(VoicemailBox *box, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QPointer<VoicemailBox> m_box;
};

} // namespace tarnel
