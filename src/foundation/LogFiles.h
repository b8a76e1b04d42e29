#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace tarnel {

// The program's log files in one folder: the current file is always "Tarnel.log"; a rolled file is renamed to
// "Tarnel.<yyyyMMdd-HHmmss-zzz>[-n].log" after the time its writing began. Only these names count as log
// files, so the SIP library's "tarnel_call" files in the same folder are never rolled or removed here.
namespace LogFiles {
inline const QString kFileName = QStringLiteral("Tarnel.log");
bool isLogFile(const QString &fileName);
// The folder's log files, newest first (the current file, then the rolled ones by the time they began).
QStringList logFiles(const QString &folder);
// Removes the oldest log files beyond `keep` (the current file counts as one).
void removeBeyond(const QString &folder, int keep);
} // namespace LogFiles

// A file sink that rolls "Tarnel.log" once it is `maxAge` old or a line would take it past `maxFileSize`,
// and keeps at most `maxFiles` log files. Thread-safe like every spdlog sink.
class RollingFileSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    struct Settings {
        qint64 maxFileSize = 20971520;      // 20 MiB
        std::chrono::seconds maxAge{86400}; // 24 h
        int maxFiles = 7;
        std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    };

    explicit RollingFileSink(QString folder, Settings settings);
    ~RollingFileSink() override;

    const QString &folder() const { return m_folder; }
    const Settings &settings() const { return m_settings; }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;

private:
    static void createPrivate(const QString &path);
    void openCurrent();
    void roll();

    QString m_folder;
    Settings m_settings;
    spdlog::details::file_helper m_file;
    QDateTime m_began;
    qint64 m_size = 0;
};

} // namespace tarnel
