/*
 * Builds the TLS configuration for the platform's servers with peer verification always on. When
 * the setting names a CA file, it adds that file's PEM certificates to the system CAs. The
 * combined list is cached process-wide under a mutex and read again only when the path or the
 * file's modification time changes.
 */
#include "account/TlsTrust.h"

#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QSslCertificate>

namespace tarnel::tlstrust {
namespace {

const Logger kLog("TlsTrust");

struct Cache {
    QMutex mutex;
    QString path;
    QDateTime modified;
    QList<QSslCertificate> certificates; // system CAs plus the file's
};

Cache &cache()
{
    static Cache c;
    return c;
}

} // namespace

const char *const kTrustedCaFileKey = "trusted CA file";

QSslConfiguration serverConfiguration()
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString path = StandardDefaults().string(QString::fromLatin1(kTrustedCaFileKey));
    if (path.isEmpty())
        return conf;

    const QFileInfo file(path);
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    // A different path or a newer modification time reloads the list. A file with no readable
    // certificate still caches the system CAs alone, so its warning repeats only after a change.
    if (c.path != path || c.modified != file.lastModified()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(path, QSsl::Pem);
        if (extra.isEmpty())
            kLog.warn("No CA certificate could be read from the trusted CA file {}; using the system CAs only", path);
        // Naming the CAs explicitly switches off the on-demand loading of the system's, so list both.
        c.certificates = QSslConfiguration::systemCaCertificates() + extra;
        c.path = path;
        c.modified = file.lastModified();
    }
    conf.setCaCertificates(c.certificates);
    return conf;
}

} // namespace tarnel::tlstrust
