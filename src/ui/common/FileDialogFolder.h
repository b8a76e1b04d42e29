#pragma once

#include <QString>

class QFileDialog;

namespace tarnel {

// Where the program's file dialogs open: the folder the user last chose a file or a place in while the program
// runs (while it is still there), else the user's home; never the folder the program happened to be started
// in. One memory for every chooser and save dialog, as a desktop's own applications keep it.
QString fileDialogFolder();
// A file or folder the user just chose: its folder is where the dialogs open next.
void rememberFileDialogFolder(const QString &chosenPath);
// Opens `dialog` in fileDialogFolder() and remembers where the user goes with it, once accepted. A save dialog's
// proposed name is selected after this, so that it lands in that folder.
void useFileDialogFolder(QFileDialog *dialog);

} // namespace tarnel
