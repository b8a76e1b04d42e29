/*
 * Installs and removes the program's own sinks on the shared logger: the rolling file sink and the
 * system log sink, each at most once. Both are kept in one function-local Installed record whose
 * mutex guards every read and change, so a repeated set-up answers what is already there.
 * removeLogger empties the file sink's folder, then drops both records and every sink.
 */
#include "foundation/LogSetup.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include <QDir>
#include <QFileInfo>

#include <spdlog/sinks/syslog_sink.h>

#include <mutex>
#include <syslog.h>

namespace tarnel::logging {

namespace {

const tarnel::Logger kLogSetupLog("Logging");

// Which of our sinks the shared logger holds. Set-up and removal run on the main thread; the lock only keeps
// a reader on another thread from seeing half a change.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<RollingFileSink> file;
    spdlog::sink_ptr system;
};

Installed &installed()
{
    static Installed i;
    return i;
}

} // namespace

bool loggingSwitchOn() { return SecureSuite().integer(kLoggingSettingsKey) == 0; }

bool addSystemLogSink(const QString &socket)
{
    std::lock_guard lock(installed().mutex);
    if (installed().system)
        return true;
    if (!QFileInfo::exists(socket))
        return false;
    // Lines are tagged "tarnel" with the process id (LOG_PID) under the user facility; the last
    // argument lets the sink's own formatter shape each line.
    installed().system = std::make_shared<spdlog::sinks::syslog_sink_mt>("tarnel", LOG_PID, LOG_USER, true);
    addSink(installed().system);
    return true;
}

std::shared_ptr<RollingFileSink> setUpFileLogger(const QString &folder, const RollingFileSink::Settings &settings)
{
    // The lock is held across the sink's construction, so two threads setting up at once cannot
    // both install a file sink.
    std::lock_guard lock(installed().mutex);
    if (installed().file)
        return installed().file;
    const QString where = folder.isEmpty() ? Paths::logsDir() : folder;
    if (where.isEmpty() || !QDir().mkpath(where))
        return nullptr;
    std::shared_ptr<RollingFileSink> sink;
    // RollingFileSink opens Tarnel.log in its constructor, and a failure to open surfaces as
    // spdlog_ex.
    try {
        sink = std::make_shared<RollingFileSink>(where, settings);
    } catch (const spdlog::spdlog_ex &e) {
        // A log file that cannot be opened must not stop the program; it runs without one.
        kLogSetupLog.error("Cannot open the log file in {}: {}", where, e.what());
        return nullptr;
    }
    // Each line is the date, the time with milliseconds, the level name, then the message.
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
    installed().file = sink;
    addSink(sink);
    return sink;
}

std::shared_ptr<RollingFileSink> fileLogger()
{
    std::lock_guard lock(installed().mutex);
    return installed().file;
}

void removeLogger()
{
    if (const auto file = fileLogger()) {
        // Flushed first, so buffered lines reach the file before the folder is emptied.
        file->flush();
        const QDir dir(file->folder());
        if (!dir.exists()) {
            kLogSetupLog.info("Could not clear temp folder: {} cannot be listed", file->folder());
        } else {
            const QStringList entries =
                dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            for (const QString &entry : entries) {
                kLogSetupLog.info("{}", entry);
                const QString path = dir.filePath(entry);
                // A real directory is removed with its contents; a symbolic link, even to a
                // directory, is removed as the link alone.
                const bool removed = QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()
                    ? QDir(path).removeRecursively()
                    : QFile::remove(path);
                if (!removed) {
                    kLogSetupLog.info("Could not clear temp folder: {} could not be deleted", entry);
                    break;
                }
            }
        }
    }
    // The lock is taken only here because fileLogger above takes the same non-recursive mutex
    // itself.
    std::lock_guard lock(installed().mutex);
    installed().file.reset();
    installed().system.reset();
    setSinks({});
}

} // namespace tarnel::logging
