/*
 * Builds the per-account greeting folder and greeting file paths. A name is accepted only when it
 * comes back unchanged from Paths::safeFileName, and a type only when it is one of the four, so a
 * returned path is empty or built from checked parts; removal goes through the same check.
 */
#include "pbx/MailGreetingFiles.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QFile>

namespace tarnel {
namespace {

const Logger kMailGreetingFilesLog("MailGreetingFiles");

// A name is used only exactly as given: one that safeFileName would change is refused rather than
// replaced by its altered form.
bool isUsableGreetingFolderName(const QString &name) { return !name.isEmpty() && Paths::safeFileName(name) == name; }

} // namespace

const QStringList &MailGreetingFiles::greetingTypes()
{
    static const QStringList types{QStringLiteral("busy"), QStringLiteral("unavail"), QStringLiteral("temp"),
                                   QStringLiteral("greet")};
    return types;
}

bool MailGreetingFiles::isGreetingType(const QString &type) { return greetingTypes().contains(type); }

QString MailGreetingFiles::folder(const QString &server, const QString &extension)
{
    if (!isUsableGreetingFolderName(server) || !isUsableGreetingFolderName(extension))
        return {};
    const QString root = Paths::dataDir() + QStringLiteral("/MailGreeting");
    const QString path = root + QLatin1Char('/') + server + QLatin1Char('/') + extension;
    // A failure is only logged and the path is still returned, so later writes there fail on their
    // own.
    if (!Paths::makePrivateFolder(path, root))
        kMailGreetingFilesLog.error("cannot make the greeting folder of the account");
    return path;
}

QString MailGreetingFiles::file(const QString &folder, const QString &type)
{
    if (folder.isEmpty() || !isGreetingType(type))
        return {};
    return folder + QLatin1Char('/') + type + QStringLiteral(".mp3");
}

bool MailGreetingFiles::removeFile(const QString &folder, const QString &type)
{
    const QString path = file(folder, type);
    // A missing file, or an unusable folder or type, counts as nothing left.
    if (path.isEmpty() || !QFile::exists(path))
        return true;
    if (QFile::remove(path))
        return true;
    // Only the type reaches the log, never the path.
    kMailGreetingFilesLog.error("cannot remove the downloaded {} greeting", type);
    return false;
}

} // namespace tarnel
