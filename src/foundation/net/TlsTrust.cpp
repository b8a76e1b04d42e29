#include "foundation/net/TlsTrust.h"

#include "foundation/net/SharedDefaultTrust.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>

#include <utility>
#include <vector>

namespace tarnel::net {

const QString kTrustedCAFileKey = QStringLiteral("trusted CA file");

namespace {

const Logger kTlsTrustLog("TLS");

struct Cache {
    QMutex mutex;
    bool haveBase = false;
    QSslConfiguration base; // system defaults, peer verification on
    bool haveSystem = false;
    QList<QSslCertificate> system;
    QString path; // the trusted CA file the cached configuration was made from
    qint64 size = -1;
    QDateTime modified;
    QList<QSslCertificate> extra;
    QSslConfiguration combined; // base + extra (valid only when extra is not empty)
    quint64 generation = 1;
};

Cache &cache()
{
    static Cache c;
    return c;
}

// The worker of prepareTrustedCertificates() and who waits for it (main thread).
struct Preparation {
    QMutex mutex;
    int running = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
};

Preparation &preparation()
{
    static Preparation p;
    return p;
}

QList<QSslCertificate> readCertificates(const QString &path)
{
    QList<QSslCertificate> certs = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certs.isEmpty())
        certs = QSslCertificate::fromPath(path, QSsl::Der);
    return certs;
}

// Refreshes the cache for the current setting; the caller holds the mutex.
void refreshLocked(Cache &c)
{
    if (!c.haveBase) {
        c.base = QSslConfiguration::defaultConfiguration();
        c.base.setPeerVerifyMode(QSslSocket::VerifyPeer);
        c.haveBase = true;
    }
    const QString path = StandardDefaults().string(kTrustedCAFileKey);
    if (path.isEmpty()) {
        if (!c.extra.isEmpty())
            ++c.generation;
        c.path.clear();
        c.size = -1;
        c.modified = QDateTime();
        c.extra.clear();
        return;
    }
    const QFileInfo info(path);
    const qint64 size = info.exists() ? info.size() : -1;
    const QDateTime modified = info.exists() ? info.lastModified() : QDateTime();
    if (path == c.path && size == c.size && modified == c.modified)
        return;
    c.path = path;
    c.size = size;
    c.modified = modified;
    const QList<QSslCertificate> extra = size >= 0 ? readCertificates(path) : QList<QSslCertificate>();
    if (extra != c.extra)
        ++c.generation;
    c.extra = extra;
    if (c.extra.isEmpty()) {
        kTlsTrustLog.warn("the trusted CA file {} holds no readable certificate; only the system CAs are trusted",
                          path);
        return;
    }
    // Adding certificates turns off Qt's on-demand loading of the system store, so the system CAs are
    // loaded here once and kept alongside.
    if (!c.haveSystem) {
        c.system = QSslConfiguration::systemCaCertificates();
        c.haveSystem = true;
    }
    c.combined = c.base;
    c.combined.setCaCertificates(c.system + c.extra);
}

} // namespace

QSslConfiguration trustedSslConfiguration(quint64 *generation)
{
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    refreshLocked(c);
    if (generation)
        *generation = c.generation;
    return c.extra.isEmpty() ? c.base : c.combined;
}

QList<QSslCertificate> trustedExtraCertificates()
{
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    refreshLocked(c);
    return c.extra;
}

void prepareTrustedCertificates()
{
    {
        Preparation &p = preparation();
        QMutexLocker lock(&p.mutex);
        ++p.running;
    }
    // The global pool: the application waits for it as it ends, so the load never outlives the settings.
    runOnThreadPool([] {
        trustedSslConfiguration();
        [] {
            Preparation &p = preparation();
            std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
            {
                QMutexLocker lock(&p.mutex);
                if (--p.running > 0)
                    return;
                waiting.swap(p.waiting);
            }
            if (waiting.empty() || !QCoreApplication::instance())
                return;
            runInThreadOf(QCoreApplication::instance(), [waiting = std::move(waiting)] {
                for (const auto &[context, then] : waiting) {
                    if (context)
                        then();
                }
            });
        }();
        // Then, with nobody waiting for it, the store libstrophe's TLS contexts share (one decoding of the
        // system's CAs at a time: OpenSSL's decoders serialise on their locks).
        loadSharedDefaultTrust();
    });
}

bool whenTrustedCertificatesPrepared(QObject *context, std::function<void()> then)
{
    Preparation &p = preparation();
    QMutexLocker lock(&p.mutex);
    if (p.running == 0)
        return false;
    p.waiting.emplace_back(context, std::move(then));
    return true;
}

} // namespace tarnel::net
