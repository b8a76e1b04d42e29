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
// message list); the controls wholly inside the strip above a top offset are not covered and stay usable.
// The dismissal gives each covered control back the enabled state it had before. One animator per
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
    // A share of the presenting screen's width (0 to 1) the sheet takes when that is wider than fixedWidth:
    // at a large window a list or a map sheet grows with the room instead of staying a strip.
    std::optional<double> widthShare;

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
    QPointer<QWidget> m_focusBefore; // where focus was when the sheet came
    QHash<QWidget *, bool> m_coveredEnabled; // the covered controls and whether each was enabled
    bool m_dismissing = false;
};

// Turns on a search field's clear button (Qt's own, drawn inside the field) and names it "Clear search" for
// screen readers, as the main search and the phonebook name theirs: unnamed, a reader says nothing for it.
void enableNamedClearButton(QLineEdit *field);

// A side sheet's top row: its title in bold and, at the trailing end, the button that closes the sheet.
QWidget *sheetTitleBar(QWidget *parent, const QString &title, const QString &closeText, QPushButton *&close);

} // namespace tarnel
