#pragma once

#include <QString>

class QMessageBox;

namespace tarnel {

// Texts a peer or a server chose, for the places where Qt decides by itself whether a text is rich: a tooltip,
// a message box's informative text, a notification server that reads markup. There `<img src="…">` in a message
// would load a local file (a FIFO blocks the window) and `<b>` would change what the user reads; these forms
// show the text exactly as it came.
namespace PlainText {

// The text as a tooltip shows it, character for character (line breaks kept); an empty text stays empty, so
// no tooltip shows.
QString toolTip(const QString &text);

// Every text of the box read as plain text: its text and its informative text (which Qt otherwise reads as
// rich, with links that open). Call after the texts are set.
void keepPlain(QMessageBox *box);

} // namespace PlainText

} // namespace tarnel
