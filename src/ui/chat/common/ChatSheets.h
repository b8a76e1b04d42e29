#pragma once

#include "directory/QVXPhonebookRecord.h"
#include "ui/common/SharedViews.h"

#include <QAbstractListModel>
#include <QHash>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QAbstractItemView;
class QLineEdit;
class QListView;
class QPushButton;

namespace tarnel {

// A screen whose message list a side sheet covers (the chat room): the list takes no input while a sheet is
// over it, and once the last sheet over the screen goes, focus comes to rest where the user types (the composer).
class MessageListHolder
{
public:
    virtual ~MessageListHolder() = default;
    virtual QWidget *messageListView() const = 0;
    // Where focus goes when no sheet covers the screen any more; none: back where it was before the sheet.
    virtual QWidget *restingFocus() const { return nullptr; }
    // The last sheet over the screen is gone and what it covered is usable again.
    virtual void uncovered() {}
};

// Presents a screen as a side sheet inside another: pinned to the trailing edge of the presenting screen
// (below an optional top offset, with an optional fixed width and height), over a half-transparent layer
// that swallows clicks on the rest of it, fading in and out in 100 ms. While the sheet shows, what it covers
// takes neither pointer nor keyboard (the presenting screen's other children are disabled, and a covered
// message list); the controls wholly inside the strip above a top offset are not covered and stay usable.
// Sheets over one screen nest, whatever order they go in: the first to cover a control records its enabled
// state, and the last to leave it gives that state back (a sheet under a later one is covered by it too).
// The sheet opens with focus on its first field (a text field, else a list, else its first control); Esc
// dismisses it. One animator per presentation; the sheet is the animator's until it is dismissed, then deleted.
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
    // How many sheets are presented over `presenting` now (those fading out included).
    static int sheetsOver(const QWidget *presenting);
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
    void giveBack();

    QPointer<QWidget> m_presenting;
    QPointer<QWidget> m_sheet;
    QPointer<QWidget> m_background;
    QPointer<QWidget> m_focusBefore; // where focus was when the sheet came
    QList<QPointer<QWidget>> m_covered; // what this sheet covers (the presenting screen's record holds the states)
    bool m_dismissing = false;
};

// The control of a sheet that takes focus when it opens: its first text field, else its first list, else its
// first control that takes focus by Tab (in the focus chain's order); none when nothing in it takes focus.
QWidget *sheetFirstField(QWidget *sheet);

// Gives a search field the shared named clear button (addNamedClearButton), named "Clear search" for screen
// readers, as the main search and the phonebook name theirs: unnamed, a reader says nothing for it.
void enableNamedClearButton(QLineEdit *field);

// A side sheet's top row: its title in bold and, at the trailing end, the button that closes the sheet.
QWidget *sheetTitleBar(QWidget *parent, const QString &title, const QString &closeText, QPushButton *&close);

} // namespace tarnel
