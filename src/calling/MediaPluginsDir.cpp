// The media plug-in folders, known at configure time: the only file that sees their definitions, so the rest of
// the SIP wrapper compiles in the library's unity batches (src/calling/CMakeLists.txt).
#include "calling/QVKLinphoneWrapper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tarnel {

QString QVKLinphoneWrapper::mediaPluginsDir()
{
    if (QCoreApplication::instance()) {
        const QString installed = QDir(QCoreApplication::applicationDirPath())
                                      .absoluteFilePath(QStringLiteral(TARNEL_INSTALLED_MEDIA_PLUGINS_DIR));
        if (QFileInfo(installed).isDir())
            return QDir::cleanPath(installed);
    }
    return QStringLiteral(TARNEL_MEDIA_PLUGINS_DIR);
}

} // namespace tarnel
