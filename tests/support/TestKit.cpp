#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QThread>

#include <memory>

namespace tarnel::test {

bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return cond();
        waitStep();
    }
    return true;
}

void waitStep()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
    QThread::usleep(500);
}

void processEventsFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
}

void runOnSmallStack(const std::function<void()> &fn, unsigned stackBytes)
{
    std::unique_ptr<QThread> thread(QThread::create(fn));
    thread->setStackSize(stackBytes);
    thread->start();
    thread->wait();
}

void drainEvents()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QString home() { return qEnvironmentVariable("TARNEL_HOME"); }

QString sourcePath(const QString &relative) { return QStringLiteral(TARNEL_SOURCE_DIR "/tests/") + relative; }

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool peersRequired() { return qEnvironmentVariable("TARNEL_REQUIRE_PEERS") == QLatin1String("1"); }

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace tarnel::test
