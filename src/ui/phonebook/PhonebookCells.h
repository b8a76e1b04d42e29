#pragma once

#include "directory/QVXPhonebookRecord.h"
#include "ui/common/TableKit.h"
#include "ui/phonebook/PhonebookSplit.h"

#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>

class QStyleOptionViewItem;

namespace tarnel {

class QVKAvatarManager;

// The phone-number cell of a record row: the direct, mobile and other number, each shown only when not
// empty, each with an audio and a video call button tagged 0 (direct), 1 (mobile) and 2 (other).
class QVKPhonebookNumberTableCellView
{
public:
    void configure(const QVXPhonebookRecord &record);
    // The numbers shown, by tag; an empty text for one that is hidden.
    QString number(int tag) const;
    bool isShown(int tag) const { return !number(tag).isEmpty(); }
    // The number a button of `tag` calls; none for a hidden number or a tag other than 0, 1 or 2.
    std::optional<QString> numberForTag(int tag) const;

private:
    QString m_numbers[3];
};

// Where the parts of a list row are painted: the columns the layout shows and, in the phone-number column,
// each shown number's line with its two buttons.
struct PhonebookRowGeometry {
    struct NumberSlot {
        int tag = 0;
        QString number;
        QRect audio;
        QRect video;
        QRect text;
    };
    QRect name;
    QRect company;
    QRect email;
    QRect phone;
    QList<NumberSlot> numbers;
};
PhonebookRowGeometry phonebookRowGeometry(const QRect &row, const PhonebookColumnLayout &layout,
                                          const QVXPhonebookRecord *record, int lineHeight);

// Paints every row of the contact lists (no widget per row): section titles on the light blue, a record with
// its cached picture, name, company and department, e-mail and numbers with their call buttons, an address-book
// contact by name with the default picture, number rows as "number (label)", and the "show more" row. A click
// on a number's button asks for that call.
class PhonebookRowDelegate : public QVKTableRowView
{
    Q_OBJECT
public:
    explicit PhonebookRowDelegate(QObject *parent = nullptr);

    void setAvatarManager(QVKAvatarManager *manager) { m_avatars = manager; }
    void setColumnLayout(const PhonebookColumnLayout &layout) { m_layout = layout; }
    const PhonebookColumnLayout &columnLayout() const { return m_layout; }
    // Picker mode: names only, number rows pick.
    void setNameOnly(bool nameOnly) { m_nameOnly = nameOnly; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

    static int rowHeight(const QFont &font);

signals:
    void callRequested(const QModelIndex &index, const QString &number, bool video);

private:
    PhonebookColumnLayout effectiveLayout(const QStyleOptionViewItem &option) const;

    QPointer<QVKAvatarManager> m_avatars;
    PhonebookColumnLayout m_layout;
    bool m_nameOnly = false;
    QVKTableHeaderRowView m_header;
};

} // namespace tarnel
