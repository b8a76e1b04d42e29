#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tarnel {

// Files whose opening runs code: the user is asked before such a file is handed to the desktop. Any of the
// name's extensions from the runnable list (scripts, launchers, programs, packages), an execute bit, a "#!"
// at the start, or a content or name type the desktop runs (programs, scripts, launchers, Java archives).
bool openNeedsConfirmation(const QString &path);

// The name under which `name` can be written into `folder` without replacing anything: the name itself
// while it is free, else "stem (2).ext", "stem (3).ext", …
QString freeFileName(const QString &folder, const QString &name);

// Copies files into a folder under their names, each reduced to a safe base name (Paths::safeFileName;
// "Unknown" when nothing is left) and written only inside the folder, links resolved (a clash takes the next
// free name, never replacing a file); a copy that fails is counted and the others go on.
struct FolderCopy {
    QString source;
    QString name;
};
struct FolderCopyOutcome {
    QStringList written; // the paths written, in order
    QStringList failed;  // the names that could not be copied
};
FolderCopyOutcome copyIntoFolder(const QString &folder, const QList<FolderCopy> &files);

// Copies one file to a path the user chose in the save dialog (which already asked about replacing).
bool exportFileTo(const QString &source, const QString &destination);

} // namespace tarnel
