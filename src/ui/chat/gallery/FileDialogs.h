#pragma once

#include <QString>

#include <functional>

class QFileDialog;
class QUrl;
class QMessageBox;
class QWidget;

namespace tarnel {

// The dialogs the chat's file actions open (the room's and the gallery's alike).

// The save dialog for a file or folder: non-modal, it opens where the program's file dialogs open
// (fileDialogFolder) and proposes the name there in its reduced form (a sender's "/" or "../" would move the
// dialog elsewhere), and answers the chosen path.
QFileDialog *fileSaveDialog(QWidget *parent, const QString &title, const QString &proposedName,
                            std::function<void(const QString &path)> chosen);

// The question before a file that runs code is opened: the name is the sender's, so it is shown as plain text
// (a name with markup would otherwise hide what the file is) and without hidden reordering characters.
QMessageBox *openRunnableQuestion(QWidget *parent, const QString &name, std::function<void(bool open)> answer);

// Why a file is not downloaded (above the platform's bound; the text names it), in a message box over `parent`
// as plain text.
QMessageBox *tellDownloadRefused(QWidget *parent, const QString &reason);

// Hands a file to the desktop's default application (`opener`, by default the desktop's); when nothing on
// this computer opens it, says so in a message box over `parent` (the name as plain text). Whether it opened.
bool openWithDesktop(QWidget *parent, const QUrl &url, const std::function<bool(const QUrl &)> &opener = {});

} // namespace tarnel
