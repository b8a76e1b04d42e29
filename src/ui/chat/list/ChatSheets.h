#pragma once

#include "directory/QVXPhonebookRecord.h"

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QLineEdit;
class QListView;
class QPushButton;

namespace tarnel {

// A screen whose message list a side sheet covers (the chat room): the list takes no input while a sheet is
// over it.
class MessageListHolder
{
public:
    virtual ~MessageListHolder() = default;
    virtual QWidget *messageListView() const = 0;
};

// Presents a screen as a side sheet inside another: pinned to the trailing edge of the presenting screen
// (below an optional top offset, with an optional fixed width and height), over a half-transparent layer
// that swallows clicks on the rest of it, fading in and out in 100 ms. While the sheet shows, what it covers
// takes neither pointer nor keyboard (the presenting screen's other children are disabled, and a covered
// message list); the dismissal gives each back the enabled state it had before. One animator per
// presentation; the sheet is the animator's until it is dismissed, then deleted.
class QVKChatRoomPresentAnimator : public QObject
{
    Q_OBJECT
public:
    explicit QVKChatRoomPresentAnimator(QObject *parent = nullptr);
    ~QVKChatRoomPresentAnimator() override;

    std::optional<int> fixedWidth;
    std::optional<int> fixedHeight;
    std::optional<int> topOffSet;

    void present(QWidget *sheet, QWidget *presenting);
    // Fades the sheet out, then removes it and the layer and gives the covered controls back.
    void dismiss();
    bool isPresenting() const { return m_sheet != nullptr && !m_dismissing; }

    QWidget *backgroundView() const { return m_background; }
    QWidget *sheet() const { return m_sheet; }

signals:
    // The sheet and layer are gone (after the fade).
    void dismissed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layOut();
    void finishDismissal();

    QPointer<QWidget> m_presenting;
    QPointer<QWidget> m_sheet;
    QPointer<QWidget> m_background;
    QHash<QWidget *, bool> m_coveredEnabled; // the covered controls and whether each was enabled
    bool m_dismissing = false;
};

// The phonebook's chat users to choose from in a new-conversation sheet, filtered by a text, checkable one or
// several at a time.
class ChatContactChoiceModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit ChatContactChoiceModel(QObject *parent = nullptr);

    // Sorted as given; the user's own entry is left out.
    void setRecords(QList<QVXPhonebookRecordPtr> records, const QVXPhonebookRecordPtr &own);
    void setFilterText(const QString &text);
    void setMultipleSelection(bool multiple) { m_multiple = multiple; }
    // In the order of the list.
    std::vector<QVXPhonebookRecordPtr> chosen() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

signals:
    void chosenChanged();

private:
    QList<QVXPhonebookRecordPtr> m_all;
    QList<QVXPhonebookRecordPtr> m_shown;
    QSet<const QVXPhonebookRecord *> m_chosen;
    bool m_multiple = false;
};

// The sheet of a new conversation: one person for a single chat, or a name and several people for a group.
class QVKNewChatSheet : public QWidget
{
    Q_OBJECT
public:
    enum class Kind { single, group };
    QVKNewChatSheet(Kind kind, QList<QVXPhonebookRecordPtr> records, const QVXPhonebookRecordPtr &own,
                    QWidget *parent = nullptr);

    Kind kind() const { return m_kind; }
    ChatContactChoiceModel *choices() const { return m_model; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *filterField() const { return m_filter; }
    QPushButton *doneButton() const { return m_done; }

signals:
    void singleChatChosen(const QVXPhonebookRecordPtr &record);
    void groupChosen(const QString &name, const std::vector<QVXPhonebookRecordPtr> &members);
    void closeRequested();

private:
    void updateDone();
    void finish();

    Kind m_kind;
    ChatContactChoiceModel *m_model;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_filter = nullptr;
    QListView *m_list = nullptr;
    QPushButton *m_done = nullptr;
};

} // namespace tarnel
