#include "ui/common/FileDialogFolder.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace tarnel {
namespace {

QString &lastFolder()
{
    static QString folder;
    return folder;
}

} // namespace

QString fileDialogFolder()
{
    const QString last = lastFolder();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    return QDir::homePath();
}

void rememberFileDialogFolder(const QString &chosenPath)
{
    if (!chosenPath.isEmpty())
        lastFolder() = QFileInfo(chosenPath).absolutePath();
}

void useFileDialogFolder(QFileDialog *dialog)
{
    dialog->setDirectory(fileDialogFolder());
    // Read once accepted: Qt's own dialog, the desktop portal and GTK's each announce the choice with other
    // signals, but all of them leave it in selectedUrls().
    QObject::connect(dialog, &QFileDialog::accepted, dialog, [dialog] {
        for (const QUrl &url : dialog->selectedUrls())
            if (url.isLocalFile()) {
                rememberFileDialogFolder(url.toLocalFile());
                return;
            }
    });
}

} // namespace tarnel
