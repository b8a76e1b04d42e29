#include "foundation/net/SipStackReads.h"

#include "foundation/Log.h"

#include <QHostAddress>
#include <QStringList>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <dlfcn.h>

namespace tarnel::net {
namespace {

std::atomic<DatagramJudge> gDatagramJudge{nullptr};
std::atomic<StreamJudge> gStreamJudge{nullptr};
std::atomic<StreamForget> gStreamForget{nullptr};
std::atomic<StreamWriteGuard> gStreamWriteGuard{nullptr};
std::atomic<quint64> gDatagramReads{0};
std::atomic<quint64> gStreamReads{0};

// bctoolbox's own definition: the next one in the loader's search, or, where the SIP stack was opened on its
// own (the program opens it after its first window, not into the global search), the one in the loaded
// bctoolbox itself.
void *bctoolboxSymbol(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol)
        return symbol;
    if (void *library = dlopen("libbctoolbox.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
        symbol = dlsym(library, name);
        dlclose(library);
    }
    return symbol;
}

template<typename F> F resolved(std::atomic<F> &cache, const char *name)
{
    F f = cache.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<F>(bctoolboxSymbol(name));
        cache.store(f, std::memory_order_release);
    }
    return f;
}

std::atomic<DatagramRead> gRealRecvfrom{nullptr};
std::atomic<StreamRead> gRealSslRead{nullptr};
std::atomic<StreamWrite> gRealSslWrite{nullptr};
using ContextFree = void (*)(void *);
std::atomic<ContextFree> gRealContextFree{nullptr};

} // namespace

void setSipStackJudges(const SipStackJudges &judges)
{
    gDatagramJudge.store(judges.datagram);
    gStreamJudge.store(judges.stream);
    gStreamForget.store(judges.forget);
    gStreamWriteGuard.store(judges.write);
}

StreamWrite sipStackSslWrite() { return resolved(gRealSslWrite, "bctbx_ssl_write"); }

quint64 sipStackDatagramReads() { return gDatagramReads.load(); }
quint64 sipStackStreamReads() { return gStreamReads.load(); }

} // namespace tarnel::net

using namespace tarnel::net;

extern "C" __attribute__((visibility("default"))) ssize_t bctbx_recvfrom(int socket, void *buffer, size_t length,
                                                                         int flags, sockaddr *from,
                                                                         socklen_t *fromLength)
{
    const DatagramRead read = resolved(gRealRecvfrom, "bctbx_recvfrom");
    if (!read) {
        errno = ENOSYS;
        return -1;
    }
    ++gDatagramReads;
    if (const DatagramJudge judge = gDatagramJudge.load())
        return judge(read, socket, buffer, length, flags, from, fromLength);
    return read(socket, buffer, length, flags, from, fromLength);
}

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_read(void *sslContext, unsigned char *buffer,
                                                                         size_t length)
{
    const StreamRead read = resolved(gRealSslRead, "bctbx_ssl_read");
    if (!read)
        return -1;
    ++gStreamReads;
    if (const StreamJudge judge = gStreamJudge.load())
        return judge(read, sslContext, buffer, length);
    return read(sslContext, buffer, length);
}

extern "C" __attribute__((visibility("default"))) void bctbx_ssl_context_free(void *sslContext)
{
    if (const StreamForget forget = gStreamForget.load())
        forget(sslContext);
    if (const ContextFree free = resolved(gRealContextFree, "bctbx_ssl_context_free"))
        free(sslContext);
}

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_write(void *sslContext, const unsigned char *buffer,
                                                                          size_t length)
{
    const StreamWrite write = sipStackSslWrite();
    if (!write)
        return -1;
    if (const StreamWriteGuard guard = gStreamWriteGuard.load())
        return guard(write, sslContext, buffer, length);
    return write(sslContext, buffer, length);
}

// ---- A TLS server given by its address
//
// The TLS library matches the server's name against the certificate's DNS names alone, so a server reached by
// its address is refused even when its certificate names that address. For an address the name check is left
// to the program: the chain is verified as ever, and once the handshake is through the certificate must name
// the address among its IP addresses, or the connection is refused.

namespace tarnel::net {
namespace {

const Logger kTlsLog("CallManager");

std::mutex gAddressHostsMutex;
std::map<void *, QByteArray> gAddressHosts; // TLS context -> the address it was asked to reach

// The address in a host ("[::1]" -> "::1"), or nothing for a name.
std::optional<QByteArray> addressHost(const char *host)
{
    if (!host)
        return std::nullopt;
    QByteArray text(host);
    if (text.startsWith('[') && text.endsWith(']'))
        text = text.mid(1, text.size() - 2);
    if (QHostAddress(QString::fromLatin1(text)).isNull())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QString> certificateAddressMismatch(const QByteArray &der, const QByteArray &address)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *certificate = d2i_X509(nullptr, &data, long(der.size()));
    if (!certificate)
        return QStringLiteral("the SIP server's certificate cannot be read");
    const bool named = X509_check_ip_asc(certificate, address.constData(), 0) == 1;
    QStringList names;
    if (auto *alternatives = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(alternatives, i);
            if (name->type == GEN_DNS) {
                names << QStringLiteral("DNS:")
                        + QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)),
                                              ASN1_STRING_length(name->d.dNSName));
            } else if (name->type == GEN_IPADD) {
                const int length = ASN1_STRING_length(name->d.iPAddress);
                const unsigned char *bytes = ASN1_STRING_get0_data(name->d.iPAddress);
                QHostAddress ip;
                if (length == 4)
                    ip = QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
                else if (length == 16)
                    ip = QHostAddress(bytes);
                names << QStringLiteral("IP:") + ip.toString();
            }
        }
        GENERAL_NAMES_free(alternatives);
    }
    X509_free(certificate);
    if (named)
        return std::nullopt;
    return QStringLiteral("the SIP server's certificate does not name the address %1 (it names %2)")
        .arg(QString::fromLatin1(address), names.isEmpty() ? QStringLiteral("no address or host") : names.join(QStringLiteral(", ")));
}

} // namespace tarnel::net

namespace {

using SetHostname = int32_t (*)(void *, const char *);
using Handshake = int32_t (*)(void *);
using PeerCertificate = void *(*)(void *);
using DerLength = int32_t (*)(void *);
using Der = int32_t (*)(void *, unsigned char *, size_t);
std::atomic<SetHostname> gRealSetHostname{nullptr};
std::atomic<Handshake> gRealHandshake{nullptr};
std::atomic<PeerCertificate> gRealPeerCertificate{nullptr};
std::atomic<DerLength> gRealDerLength{nullptr};
std::atomic<Der> gRealDer{nullptr};

// bctoolbox's "the certificate is not valid".
constexpr int32_t kInvalidCertificate = -0x70020000;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_set_hostname(void *sslContext, const char *hostname)
{
    const SetHostname set = tarnel::net::resolved(gRealSetHostname, "bctbx_ssl_set_hostname");
    if (!set)
        return -1;
    const std::optional<QByteArray> address = tarnel::net::addressHost(hostname);
    {
        std::lock_guard lock(tarnel::net::gAddressHostsMutex);
        if (address)
            tarnel::net::gAddressHosts[sslContext] = *address;
        else
            tarnel::net::gAddressHosts.erase(sslContext);
    }
    // An address is no name to send or match as one (and the TLS library would match it against DNS names).
    return set(sslContext, address ? nullptr : hostname);
}

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_handshake(void *sslContext)
{
    const Handshake handshake = tarnel::net::resolved(gRealHandshake, "bctbx_ssl_handshake");
    if (!handshake)
        return -1;
    const int32_t result = handshake(sslContext);
    if (result != 0)
        return result;
    QByteArray address;
    {
        std::lock_guard lock(tarnel::net::gAddressHostsMutex);
        const auto it = tarnel::net::gAddressHosts.find(sslContext);
        if (it == tarnel::net::gAddressHosts.end())
            return result;
        address = it->second;
    }
    const PeerCertificate peer = tarnel::net::resolved(gRealPeerCertificate, "bctbx_ssl_get_peer_certificate");
    const DerLength derLength = tarnel::net::resolved(gRealDerLength, "bctbx_x509_certificate_get_der_length");
    const Der der = tarnel::net::resolved(gRealDer, "bctbx_x509_certificate_get_der");
    void *certificate = peer ? peer(sslContext) : nullptr;
    QByteArray bytes;
    if (certificate && derLength && der) {
        const int32_t length = derLength(certificate);
        if (length > 0) {
            bytes.resize(length + 1);
            if (der(certificate, reinterpret_cast<unsigned char *>(bytes.data()), size_t(bytes.size())) == 0)
                bytes.resize(length);
            else
                bytes.clear();
        }
    }
    const std::optional<QString> why = bytes.isEmpty()
        ? std::optional<QString>(QStringLiteral("the SIP server's certificate cannot be read"))
        : tarnel::net::certificateAddressMismatch(bytes, address);
    if (!why)
        return result;
    tarnel::net::kTlsLog.error("{}: the connection to {} is refused", *why, QString::fromLatin1(address));
    return kInvalidCertificate;
}
