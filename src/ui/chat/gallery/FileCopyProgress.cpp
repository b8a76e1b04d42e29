#include "ui/chat/gallery/FileCopyProgress.h"

#include "ui/chat/common/ChatText.h"

#include <algorithm>

namespace tarnel {

FileWorkProgress &FileWorkProgress::shared()
{
    static FileWorkProgress *progress = new FileWorkProgress; // lives as long as the queue it watches
    return *progress;
}

FileWorkProgress::FileWorkProgress(QObject *parent) : QObject(parent)
{
    // Often enough for a bar to move smoothly, seldom enough to cost nothing while a copy runs.
    m_poll.setInterval(100);
    connect(&m_poll, &QTimer::timeout, this, &FileWorkProgress::refresh);
}

void FileWorkProgress::track(CopyProgressPtr copy)
{
    if (!copy)
        return;
    m_copies << std::move(copy);
    if (!m_poll.isActive())
        m_poll.start();
    refresh();
}

QString FileWorkProgress::text() const
{
    if (m_copies.isEmpty())
        return QString();
    int files = 0;
    int done = 0;
    for (const CopyProgressPtr &copy : m_copies) {
        files += copy->files();
        done += std::min(copy->filesDone(), copy->files());
    }
    if (files <= 1)
        return chatText(QStringLiteral("com.corvanta.chat.copy.progress.one")).arg(percent());
    return chatText(QStringLiteral("com.corvanta.chat.copy.progress.many"))
        .arg(std::min(done + 1, files))
        .arg(files)
        .arg(percent());
}

int FileWorkProgress::percent() const
{
    // Only copies that have looked at their files know their size; one waiting adds its bytes when it starts.
    qint64 total = 0;
    qint64 done = 0;
    for (const CopyProgressPtr &copy : m_copies) {
        total += copy->bytesTotal();
        done += std::min(copy->bytesDone(), copy->bytesTotal());
    }
    return total > 0 ? int(done * 100 / total) : 0;
}

void FileWorkProgress::cancel()
{
    for (const CopyProgressPtr &copy : m_copies)
        copy->cancel();
    refresh();
}

void FileWorkProgress::refresh()
{
    // A cancelled copy goes at once: its worker stops at its next chunk, or returns as soon as it starts.
    m_copies.removeIf([](const CopyProgressPtr &copy) { return copy->isFinished() || copy->isCancelled(); });
    if (m_copies.isEmpty())
        m_poll.stop();
    const QString now = text();
    const int percentNow = isActive() ? percent() : -1;
    if (now == m_shown && percentNow == m_percentShown)
        return;
    m_shown = now;
    m_percentShown = percentNow;
    emit changed();
}

} // namespace tarnel
