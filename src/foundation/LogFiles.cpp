#include "foundation/LogFiles.h"

#include "foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tarnel {

namespace {

const QString kRolledTimeFormat = QStringLiteral("yyyyMMdd-HHmmss-zzz");

const QRegularExpression &rolledName()
{
    static const QRegularExpression re(QStringLiteral("^Tarnel\\.(\\d{8}-\\d{6}-\\d{3})(?:-(\\d+))?\\.log$"));
    return re;
}

// Where a file stands among the log files: the current one first, then rolled ones by their start, newest first.
struct LogFileOrder {
    QString name;
    bool current = false;
    QString began;
    int counter = 0;
};

} // namespace

namespace LogFiles {

bool isLogFile(const QString &fileName) { return fileName == kFileName || rolledName().match(fileName).hasMatch(); }

QStringList logFiles(const QString &folder)
{
    std::vector<LogFileOrder> files;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (name == kFileName) {
            files.push_back({name, true, {}, 0});
            continue;
        }
        const auto m = rolledName().match(name);
        if (m.hasMatch())
            files.push_back({name, false, m.captured(1), m.captured(2).toInt()});
    }
    std::sort(files.begin(), files.end(), [](const LogFileOrder &a, const LogFileOrder &b) {
        if (a.current != b.current)
            return a.current;
        if (a.began != b.began)
            return a.began > b.began;
        return a.counter > b.counter;
    });
    QStringList out;
    for (const auto &f : files)
        out.append(f.name);
    return out;
}

void removeBeyond(const QString &folder, int keep)
{
    const QStringList files = logFiles(folder);
    for (qsizetype i = std::max(keep, 0); i < files.size(); ++i)
        QFile::remove(folder + QLatin1Char('/') + files.at(i));
}

} // namespace LogFiles

RollingFileSink::RollingFileSink(QString folder, Settings settings)
    : m_folder(std::move(folder)), m_settings(std::move(settings))
{
    // Log lines carry the user's numbers and names: the folder and every file in it (the SIP library's call
    // logs beside ours included) are the user's alone, also when an older version left them open.
    Paths::makePrivateFolder(m_folder);
    Paths::makePrivateFiles(m_folder);
    openCurrent();
    LogFiles::removeBeyond(m_folder, m_settings.maxFiles);
}

RollingFileSink::~RollingFileSink() = default;

// The log file is made 0600 before the sink opens it: spdlog would make it 0666 less the umask.
void RollingFileSink::createPrivate(const QString &path)
{
    Paths::createPrivateFile(path);
}

void RollingFileSink::openCurrent()
{
    const QString path = m_folder + QLatin1Char('/') + LogFiles::kFileName;
    const QFileInfo info(path);
    if (info.exists()) {
        // A file left by an earlier run keeps counting its age from when it was begun.
        m_began = info.birthTime().isValid() ? info.birthTime().toUTC() : info.lastModified().toUTC();
        m_size = info.size();
    } else {
        m_began = m_settings.clock();
        m_size = 0;
    }
    createPrivate(path);
    m_file.open(path.toStdString(), false);
}

void RollingFileSink::roll()
{
    m_file.close();
    const QString stem = QStringLiteral("Tarnel.") + m_began.toUTC().toString(kRolledTimeFormat);
    QString target = m_folder + QLatin1Char('/') + stem + QStringLiteral(".log");
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = m_folder + QLatin1Char('/') + stem + QStringLiteral("-%1.log").arg(n);
    QFile::rename(m_folder + QLatin1Char('/') + LogFiles::kFileName, target);
    m_began = m_settings.clock();
    m_size = 0;
    const QString current = m_folder + QLatin1Char('/') + LogFiles::kFileName;
    createPrivate(current);
    m_file.open(current.toStdString(), true);
    LogFiles::removeBeyond(m_folder, m_settings.maxFiles);
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg &msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const qint64 length = qint64(formatted.size());
    const bool tooOld = m_began.secsTo(m_settings.clock()) >= m_settings.maxAge.count();
    const bool tooLarge = m_size > 0 && m_size + length > m_settings.maxFileSize;
    if (tooOld || tooLarge)
        roll();
    m_file.write(formatted);
    m_size += length;
}

void RollingFileSink::flush_() { m_file.flush(); }

} // namespace tarnel
