#pragma once

#include <QFileDevice>
#include <QString>

namespace tarnel {

// Where the program keeps its files. TARNEL_HOME, when set, replaces the user's home folders so tests
// (and a second instance by hand) get a private tree: $TARNEL_HOME/config, /data, /documents, /logs, /cache.
// Every function creates its folder on first use. Everything in them is the user's alone (settings, the
// phonebook, chat, logs, the SIP library's files): each folder is 0700, made so at its creation and
// tightened once per process when it already existed, and the files written in them are 0600.
namespace Paths {

// The mode of every file the program writes for the user: set it on a QSaveFile before its commit (a new file
// would otherwise get 0666 less the umask), or on a QFile once it is open.
inline constexpr QFileDevice::Permissions kPrivateFilePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString configDir();    // settings stores
QString dataDir();      // "application support": chat stores, phonebook cache
QString documentsDir(); // attachments, call-log database
QString logsDir();      // "Logs" below application support
QString cacheDir();     // avatars and other caches

// The one reduced form of a name from outside (a sender's file name, a server name, an identifier) that
// becomes a file or folder name, or the name a save dialog proposes: only the part after the last "/" or "\\";
// without control characters and the invisible format characters that reorder or hide text (PeerText), so
// "\u202Egnp.sh" is saved and shown as the ".sh" it is; without leading dots (no hidden file, never "." or
// ".."); at most kMaxFileNameBytes bytes of UTF-8, cut in the stem so a short extension stays. "" when nothing
// usable is left, so a name can never climb out of the folder it is put in.
inline constexpr qsizetype kMaxFileNameBytes = 200;
QString safeFileName(const QString &name);
// The same, never empty: `fallback` when nothing is left of the name.
QString safeFileName(const QString &name, const QString &fallback);
// Where the file `name` (a name reduced as above, perhaps numbered since) is written in `folder`: "" when the
// name is not one plain path component, or when the path, with links resolved, would not be directly inside
// the folder (a link planted under that name).
QString pathInFolder(const QString &folder, const QString &name);

// Folders and files whose content is the user's alone (chat content): creates the folder and whatever is
// missing above it, and makes it and every folder between `top` and it (both included) 0700; folders above
// `top` stay as they are. `top` is the folder itself (when empty) or one of its parents. False when a folder
// cannot be made or tightened.
bool makePrivateFolder(const QString &path, const QString &top = QString());
// Makes an existing file 0600; true when it is (or does not exist).
bool makePrivateFile(const QString &path);
// Creates the file 0600 when it is missing (never readable by others for a moment, as a library's own open
// with the umask would leave it) and makes an existing one 0600; true when the file is there and private.
bool createPrivateFile(const QString &path);
// Whether the folder exists and only its owner may enter it.
bool isPrivateFolder(const QString &path);
// Makes every folder below `root` (and root) 0700 and every file in them 0600.
void makePrivateTree(const QString &root);
// Makes the files directly in `folder` 0600 (not those of its sub-folders; links are not followed).
void makePrivateFiles(const QString &folder);
} // namespace Paths

} // namespace tarnel
