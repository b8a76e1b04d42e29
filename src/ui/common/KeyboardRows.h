#pragma once

#include <QModelIndex>

class QAbstractItemView;

namespace tarnel {

// Where the keyboard starts in a list the user reads. A list's current row is where its arrows, Enter and Delete
// act; Qt keeps it while the list scrolls away (the wheel, new rows, a refresh that moved it), and makes the
// first row current when the keyboard comes to a list with none, however far above the view it lies. So when the
// keyboard comes back to the list (Tab, Shift+Tab, the window becoming active again), a current row out of view
// is no choice, nor is one Qt chose: the list has none, Enter and Delete act on nothing, and the first arrow (or
// Page Up, Page Down, Home, End) starts from a row in view: Up from the lowest, the others from the highest. A row
// the user chose and still sees stays current. A click gives the row it hits, as always.
//
// The view keeps its selection throughout (a list may select the row it has open without the keyboard on it).
// Installed on the view as an event filter; it goes with the view.
void startKeysWhereTheUserLooks(QAbstractItemView *view);

// The keyboard into the view from a field above it (Down in a search field): the current row stays when it is in
// view; else the first row in view that can be chosen becomes current (the first of all when none shows yet).
void enterRowsWhereTheUserLooks(QAbstractItemView *view);

// For a view's rowsAboutToBeRemoved(), before its own: a current row that leaves the list (a refresh dropped it) is
// no choice, where Qt would make the row that takes its place current (and select it, in a single-selection list):
// Enter, Delete or a row's button would then act on an item the user never chose. The keyboard starts from what is
// in view again. For lists where something else than the user's own act removes rows.
void forgetCurrentLeaving(QAbstractItemView *view, const QModelIndex &parent, int first, int last);

// Whether any part of `index`'s row shows in the view's viewport.
bool rowIsInView(const QAbstractItemView *view, const QModelIndex &index);

// The first row in view that can be chosen (not a section's title), from the viewport's top or its bottom;
// invalid when none shows.
QModelIndex choosableRowInView(const QAbstractItemView *view, bool fromBottom);

} // namespace tarnel
