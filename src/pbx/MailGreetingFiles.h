#pragma once

#include <QString>
#include <QStringList>

namespace tarnel {

// Where downloaded greetings of an account's voice-mail box live, and the four greeting types the platform
// names them by: "busy", "unavail", "temp" and "greet" (the name prompt). Nothing else is a greeting type,
// so nothing else reaches a request path or a file name.
class MailGreetingFiles
{
public:
    static const QStringList &greetingTypes();
    static bool isGreetingType(const QString &type);

    // The folder of one account's greetings below the program's data folder: "MailGreeting/<server>/
    // <extension>", made 0700 when missing. Empty (and nothing made) when the server or extension cannot be a
    // folder name as it is.
    static QString folder(const QString &server, const QString &extension);
    // "<folder>/<type>.mp3", the file a download of that greeting is written to; empty for an unusable folder
    // or type. Like every download, it appears only once the whole greeting has arrived.
    static QString file(const QString &folder, const QString &type);
    // Removes the downloaded file of a greeting; true when none is left.
    static bool removeFile(const QString &folder, const QString &type);
};

} // namespace tarnel
