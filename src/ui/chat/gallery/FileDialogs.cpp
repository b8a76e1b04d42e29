/*
 * Builds the chat's file dialogs and message boxes. Each is made on the heap, deletes itself when
 * closed, and is shown through openBesideCalls. Answers reach the caller through a callback
 * connected with the dialog as context, so the callback goes away with the dialog. Names that come
 * from a sender pass through Paths::safeFileName and are shown as plain text.
 */
#include "ui/chat/gallery/FileDialogs.h"

#include "foundation/Paths.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/FileDialogFolder.h"

#include <QFileDialog>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

namespace tarnel {

QFileDialog *fileSaveDialog(QWidget *parent, const QString &title, const QString &proposedName,
                            std::function<void(const QString &path)> chosen)
{
    // The desktop's portal dialog where the platform offers one.
    auto *dialog = new QFileDialog(parent, title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    useFileDialogFolder(dialog);
    dialog->selectFile(Paths::safeFileName(proposedName));
    // Only an accepted dialog calls `chosen`; a cancelled one never calls it.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [chosen = std::move(chosen)](const QString &path) { chosen(path); });
    openBesideCalls(dialog);
    return dialog;
}

QMessageBox *openRunnableQuestion(QWidget *parent, const QString &name, std::function<void(bool open)> answer)
{
    auto *box = new QMessageBox(QMessageBox::Warning, chatText(QStringLiteral("com.corvanta.chat.open.runnable.title")),
                                chatText(QStringLiteral("com.corvanta.chat.open.runnable.text"))
                                    .arg(Paths::safeFileName(name, QStringLiteral("Unknown"))),
                                QMessageBox::Open | QMessageBox::Cancel, parent);
    box->setTextFormat(Qt::PlainText);
    // Cancel as default means Enter or a stray keypress never opens a runnable file.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer = std::move(answer)](int result) { answer(result == QMessageBox::Open); });
    openBesideCalls(box);
    return box;
}

QMessageBox *tellDownloadRefused(QWidget *parent, const QString &reason)
{
    auto *box = new QMessageBox(QMessageBox::Information, chatText(QStringLiteral("com.corvanta.chat.gallery.download")),
                                reason, QMessageBox::Ok, parent);
    // The fixed object name lets the box be found among the parent's children, e.g. with
    // findChild.
    box->setObjectName(QStringLiteral("downloadRefused"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    openBesideCalls(box);
    return box;
}

bool openWithDesktop(QWidget *parent, const QUrl &url, const std::function<bool(const QUrl &)> &opener)
{
    // A given `opener` replaces the desktop's handler entirely, and its false leads to the same
    // message box.
    if (opener ? opener(url) : QDesktopServices::openUrl(url))
        return true;
    // A URL without a local file name yields an empty name, so the whole URL text is shown
    // instead.
    const QString name = Paths::safeFileName(QFileInfo(url.toLocalFile()).fileName(), url.toString());
    auto *box = new QMessageBox(QMessageBox::Information, chatText(QStringLiteral("com.corvanta.chat.open.noHandler.title")),
                                chatText(QStringLiteral("com.corvanta.chat.open.noHandler.text")).arg(name),
                                QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    openBesideCalls(box);
    // The box is not handed back; it lives until the user closes it.
    return false;
}

} // namespace tarnel
