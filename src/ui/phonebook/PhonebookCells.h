#pragma once

#include "directory/QVXPhonebookRecord.h"
#include "ui/common/TableKit.h"
#include "ui/phonebook/PhonebookSplit.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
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

// What a cell of `width` pixels measures of `text`: the whole text when it is short, else only as much as could
// ever be seen there (no glyph is narrower than a pixel) and an ellipsis, never splitting a character. A very
// long field (a 10,000-character name) then costs a paint no more than a short one.
QString boundedCellText(const QString &text, int width);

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

    void setAvatarManager(QVKAvatarManager *manager)
    {
        m_avatars = manager;
        m_pictures.clear();
        m_requested.clear();
    }
    void setColumnLayout(const PhonebookColumnLayout &layout) { m_layout = layout; }
    const PhonebookColumnLayout &columnLayout() const { return m_layout; }
    // Picker mode: names only, number rows pick.
    void setNameOnly(bool nameOnly) { m_nameOnly = nameOnly; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

    static int rowHeight(const QFont &font);

    // A person's thumbnail as the avatar cache holds it, read once and kept (the same image each paint, so the
    // drawn disc is reused). A person without one has its download started in the background, a few at a time;
    // the row shows the default picture meanwhile and is repainted when a picture arrives.
    QImage picture(const QString &imUser) const;
    int picturesRequested() const { return int(m_requested.size()); }

signals:
    void callRequested(const QModelIndex &index, const QString &number, bool video);
    void pictureArrived();

private:
    PhonebookColumnLayout effectiveLayout(const QStyleOptionViewItem &option) const;
    void pictureDownloaded(const QString &imUser, const QImage &image);

    QPointer<QVKAvatarManager> m_avatars;
    PhonebookColumnLayout m_layout;
    bool m_nameOnly = false;
    QVKTableHeaderRowView m_header;
    mutable QHash<QString, QImage> m_pictures;
    mutable QSet<QString> m_requested;
};

} // namespace tarnel
