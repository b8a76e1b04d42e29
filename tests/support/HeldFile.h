#pragma once

#include "support/TestKit.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnel::test {

// A file that cannot be read yet: a pipe in its place, whose bytes a thread of its own writes once
// told to (or after a while, so a reader that blocks is not left waiting for ever).
class HeldFile
{
public:
    HeldFile(const QString &path, QByteArray bytes) : m_path(path)
    {
        QFile::remove(path);
        m_ok = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        m_writer = std::thread([this, bytes = std::move(bytes)] {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(kStateWaitMs), [this] { return m_release; });
            }
            // A reader may never come: the pipe is opened without waiting, tried for a while.
            const QByteArray name = QFile::encodeName(m_path);
            int fd = -1;
            for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
                fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            qsizetype written = 0;
            while (written < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
                if (n <= 0)
                    break;
                written += n;
            }
            ::close(fd);
        });
    }
    ~HeldFile()
    {
        release();
        m_writer.join();
    }
    bool ok() const { return m_ok; }
    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_release = true;
        }
        m_wake.notify_all();
    }

private:
    QString m_path;
    bool m_ok = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_release = false;
    std::thread m_writer;
};

} // namespace tarnel::test
