#include "foundation/net/SipStackReads.h"

#include "foundation/Log.h"

#include <QHostAddress>
#include <QStringList>

// The stand-ins below define bctoolbox's own functions: declared by its headers, a signature that changes
// there fails the build here.
#include <bctoolbox/crypto.h>
#include <bctoolbox/port.h>
#include <bctoolbox/vconnect.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <cstring>

#include <dlfcn.h>
#include <link.h>

namespace tarnel::net {
namespace {

std::atomic<DatagramJudge> gDatagramJudge{nullptr};
std::atomic<StreamJudge> gStreamJudge{nullptr};
std::atomic<StreamForget> gStreamForget{nullptr};
std::atomic<StreamWriteGuard> gStreamWriteGuard{nullptr};
std::atomic<SocketBindGuard> gSocketBindGuard{nullptr};
std::atomic<ReadWatch> gReadWatch{nullptr};
std::atomic<quint64> gDatagramReads{0};
std::atomic<quint64> gStreamReads{0};

// bctoolbox's own definition: the next one in the loader's search, or, where the SIP stack was opened on its
// own (the program opens it after its first window, not into the global search), the one in the loaded
// bctoolbox itself.
void *bctoolboxSymbol(const char *name)
{
    // RTLD_NEXT gives the next definition after this object in the search order, which is
    // bctoolbox's own when bctoolbox is in the global scope.
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol)
        return symbol;
    // RTLD_NOLOAD only finds a library that is already loaded and never loads one; the dlclose
    // drops just the reference this dlopen took, so the library and the symbol stay.
    if (void *library = dlopen("libbctoolbox.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
        symbol = dlsym(library, name);
        dlclose(library);
    }
    return symbol;
}

// A failed look-up stores null, so the next call tries again. Two threads resolving at once both
// store the same address.
template<typename F> F resolved(std::atomic<F> &cache, const char *name)
{
    F f = cache.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<F>(bctoolboxSymbol(name));
        cache.store(f, std::memory_order_release);
    }
    return f;
}

// Typed from bctoolbox's own declarations, so the pointers called through have exactly its
// signatures.
std::atomic<decltype(&::bctbx_recvfrom)> gRealRecvfrom{nullptr};
std::atomic<decltype(&::bctbx_recv)> gRealRecv{nullptr};
std::atomic<decltype(&::bctbx_ssl_read)> gRealSslRead{nullptr};
std::atomic<decltype(&::bctbx_ssl_write)> gRealSslWrite{nullptr};
std::atomic<decltype(&::bctbx_ssl_context_free)> gRealContextFree{nullptr};
std::atomic<decltype(&::bctbx_bind)> gRealBind{nullptr};

// What the judges are handed: bctoolbox's own functions, its context seen as an opaque pointer.
ssize_t realRecvfrom(int socket, void *buffer, size_t length, int flags, sockaddr *from, socklen_t *fromLength)
{
    return resolved(gRealRecvfrom, "bctbx_recvfrom")(socket, buffer, length, flags, from, fromLength);
}
int32_t realSslRead(void *sslContext, unsigned char *buffer, size_t length)
{
    return resolved(gRealSslRead, "bctbx_ssl_read")(static_cast<bctbx_ssl_context_t *>(sslContext), buffer, length);
}
int realBind(int socket, const sockaddr *address, socklen_t length)
{
    return resolved(gRealBind, "bctbx_bind")(socket, address, length);
}
int32_t realSslWrite(void *sslContext, const unsigned char *buffer, size_t length)
{
    return resolved(gRealSslWrite, "bctbx_ssl_write")(static_cast<bctbx_ssl_context_t *>(sslContext), buffer, length);
}

} // namespace

void setSipStackJudges(const SipStackJudges &judges)
{
    gDatagramJudge.store(judges.datagram);
    gStreamJudge.store(judges.stream);
    gStreamForget.store(judges.forget);
    gStreamWriteGuard.store(judges.write);
    gSocketBindGuard.store(judges.bind);
}

void setSipStackReadWatch(ReadWatch watch) { gReadWatch.store(watch); }

// Null when bctoolbox's write cannot be found; otherwise the wrapper that the write guard is
// given.
StreamWrite sipStackSslWrite() { return resolved(gRealSslWrite, "bctbx_ssl_write") ? &realSslWrite : nullptr; }

// ---- Whether the SIP library's reads come here

namespace {

// In/out record for findLoaded: prefix goes in; base, dynamic section and path come out.
struct LoadedLibrary {
    const char *prefix = nullptr;
    ElfW(Addr) base = 0;
    const ElfW(Dyn) *dynamic = nullptr;
    QString path;
};

// Matches by file-name prefix after the last '/', e.g. prefix "libfoo" matches
// "/usr/lib/libfoo.so.3". Returning 1 stops dl_iterate_phdr at the first match, and the main
// program's empty name never matches.
int findLoaded(dl_phdr_info *info, size_t, void *data)
{
    auto *wanted = static_cast<LoadedLibrary *>(data);
    const char *name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    name = name ? name + 1 : info->dlpi_name;
    if (!name || std::strncmp(name, wanted->prefix, std::strlen(wanted->prefix)) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        // The dynamic segment's runtime address is the load bias plus its p_vaddr.
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            wanted->dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
    wanted->base = info->dlpi_addr;
    wanted->path = QString::fromLocal8Bit(info->dlpi_name);
    return 1;
}

// The object holding an address (its load address), or 0.
const void *objectOf(const void *address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

QString fileOf(const void *address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname ? QString::fromLocal8Bit(info.dli_fname) : QStringLiteral("nowhere");
}

} // namespace

std::optional<QString> sipStackReadsBypassed(const char *library)
{
    static const char *const kStandIns[] = {"bctbx_recvfrom",         "bctbx_ssl_read",      "bctbx_ssl_write",
                                            "bctbx_ssl_set_hostname", "bctbx_ssl_handshake", "bctbx_ssl_context_free"};
    LoadedLibrary loaded;
    loaded.prefix = library;
    // dl_iterate_phdr returns 0 when no callback returned non-zero, that is, when no loaded object
    // has the prefix.
    if (dl_iterate_phdr(&findLoaded, &loaded) == 0 || !loaded.dynamic)
        return QStringLiteral("the SIP library (%1) is not loaded").arg(QString::fromLatin1(library));
    // The loader has made the dynamic section's addresses absolute on most systems, not on all.
    auto at = [&](ElfW(Addr) value) { return value < loaded.base ? value + loaded.base : value; };
    const ElfW(Sym) *symbols = nullptr;
    const char *names = nullptr;
    const ElfW(Rela) *tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    bool relaTables = true;
    // Collects the symbol and string tables, the PLT relocations (DT_JMPREL, sized by DT_PLTRELSZ)
    // and the other Rela relocations, stopping at DT_NULL.
    for (const ElfW(Dyn) *d = loaded.dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym) *>(at(d->d_un.d_ptr)); break;
        case DT_STRTAB: names = reinterpret_cast<const char *>(at(d->d_un.d_ptr)); break;
        case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela) *>(at(d->d_un.d_ptr)); break;
        case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
        case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela) *>(at(d->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
        // Only the Rela form is read; a library using Rel tables is reported unreadable instead of
        // being misread.
        case DT_PLTREL: relaTables = relaTables && d->d_un.d_val == DT_RELA; break;
        case DT_REL: relaTables = false; break;
        default: break;
        }
    }
    if (!symbols || !names || !relaTables)
        return QStringLiteral("the SIP library's bindings cannot be read (%1)").arg(loaded.path);
    const void *here = objectOf(reinterpret_cast<const void *>(&sipStackReadsBypassed));
    QStringList elsewhere;
    for (const char *standIn : kStandIns) {
        const void *target = nullptr;
        bool called = false;
        for (int t = 0; t < 2 && !called; ++t) {
            // Entry count is byte size over entry size, e.g. 48 bytes of 24-byte 64-bit Rela
            // entries make 2.
            for (size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
                const ElfW(Rela) &r = tables[t][i];
#if __ELF_NATIVE_CLASS == 64
                const size_t symbol = ELF64_R_SYM(r.r_info);
#else
                const size_t symbol = ELF32_R_SYM(r.r_info);
#endif
                // Symbol index 0 is the null symbol, carried by relocations that name no function,
                // such as relative ones.
                if (symbol == 0 || std::strcmp(names + symbols[symbol].st_name, standIn) != 0)
                    continue;
                called = true;
                // r_offset is relative to the load base and locates the slot holding the address
                // the library currently calls.
                target = *reinterpret_cast<void *const *>(loaded.base + r.r_offset);
                break;
            }
        }
        if (!called) {
            elsewhere << QStringLiteral("it calls no %1").arg(QString::fromLatin1(standIn));
            continue;
        }
        // Bound lazily and not called yet: the slot leads back into the library, and the loader will look the
        // function up as it does for the whole program.
        if (objectOf(target) == reinterpret_cast<const void *>(loaded.base))
            target = dlsym(RTLD_DEFAULT, standIn);
        // A target in any object other than this one is reported with its file name, or "nowhere"
        // when no object holds it.
        if (objectOf(target) != here)
            elsewhere << QStringLiteral("its %1 goes to %2").arg(QString::fromLatin1(standIn), fileOf(target));
    }
    if (elsewhere.isEmpty())
        return std::nullopt;
    return QStringLiteral("the SIP library's reads do not pass through the door (%1: %2)")
        .arg(loaded.path, elsewhere.join(QStringLiteral("; ")));
}

quint64 sipStackDatagramReads() { return gDatagramReads.load(); }
quint64 sipStackStreamReads() { return gStreamReads.load(); }

} // namespace tarnel::net

using namespace tarnel::net;

extern "C" __attribute__((visibility("default"))) ssize_t bctbx_recvfrom(bctbx_socket_t socket, void *buffer,
                                                                         size_t length, int flags, sockaddr *from,
                                                                         socklen_t *fromLength)
{
    if (!resolved(gRealRecvfrom, "bctbx_recvfrom")) {
        errno = ENOSYS;
        return -1;
    }
    // The datagram counter goes up before the judge decides anything about this read.
    ++gDatagramReads;
    const DatagramJudge judge = gDatagramJudge.load();
    const ssize_t read = judge ? judge(&realRecvfrom, socket, buffer, length, flags, from, fromLength)
                               : realRecvfrom(socket, buffer, length, flags, from, fromLength);
    // Only bytes actually consumed are watched: a MSG_PEEK read leaves them to be read again, and
    // they would otherwise be seen twice. The socket number, cast through intptr_t, serves as the
    // watch's key, and false marks a datagram.
    if (const ReadWatch watch = gReadWatch.load(); watch && read > 0 && !(flags & MSG_PEEK))
        watch(reinterpret_cast<const void *>(intptr_t(socket)), false, static_cast<const char *>(buffer), size_t(read));
    return read;
}

// A plain TCP connection's reads: only watched (the program's accounts use UDP or TLS; tests talk TCP).
extern "C" __attribute__((visibility("default"))) ssize_t bctbx_recv(bctbx_socket_t socket, void *buffer, size_t length,
                                                                     int flags)
{
    // No counter and no judge here: the read goes straight to bctoolbox and the result is only
    // shown to the watch.
    const auto real = resolved(gRealRecv, "bctbx_recv");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t read = real(socket, buffer, length, flags);
    if (const ReadWatch watch = gReadWatch.load(); watch && read > 0 && !(flags & MSG_PEEK))
        watch(reinterpret_cast<const void *>(intptr_t(socket)), true, static_cast<const char *>(buffer), size_t(read));
    return read;
}

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_read(bctbx_ssl_context_t *sslContext,
                                                                         unsigned char *buffer, size_t length)
{
    if (!resolved(gRealSslRead, "bctbx_ssl_read"))
        return -1;
    ++gStreamReads;
    const StreamJudge judge = gStreamJudge.load();
    const int32_t read = judge ? judge(&realSslRead, sslContext, buffer, length) : realSslRead(sslContext, buffer, length);
    // Keyed by the TLS context pointer, with true marking a stream.
    if (const ReadWatch watch = gReadWatch.load(); watch && read > 0)
        watch(sslContext, true, reinterpret_cast<const char *>(buffer), size_t(read));
    return read;
}

// The judge's state and the watch's state for this context are dropped before bctoolbox frees it.
// A later context given the same address therefore starts with none of the old state. The null
// buffer with length 0 is the watch's end signal.
extern "C" __attribute__((visibility("default"))) void bctbx_ssl_context_free(bctbx_ssl_context_t *sslContext)
{
    if (const StreamForget forget = gStreamForget.load())
        forget(sslContext);
    if (const ReadWatch watch = gReadWatch.load())
        watch(sslContext, true, nullptr, 0);
    if (const auto free = resolved(gRealContextFree, "bctbx_ssl_context_free"))
        free(sslContext);
}

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_write(bctbx_ssl_context_t *sslContext,
                                                                          const unsigned char *buffer, size_t length)
{
    // The guard receives bctoolbox's write so it can call it itself, or decide not to.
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
// Guarded by gAddressHostsMutex, since set_hostname and handshake may be called from different
// threads.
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
    // X509_check_ip_asc returns 1 only when an iPAddress entry equals the address. The loop below
    // merely lists the names for the message.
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
                // Four bytes are an IPv4 address in network order, e.g. c0 00 02 01 gives
                // 0xC0000201, which is 192.0.2.1. Sixteen bytes are IPv6; any other length leaves
                // a null address, printed empty.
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

using SetHostname = decltype(&::bctbx_ssl_set_hostname);
using Handshake = decltype(&::bctbx_ssl_handshake);
using PeerCertificate = decltype(&::bctbx_ssl_get_peer_certificate);
using DerLength = decltype(&::bctbx_x509_certificate_get_der_length);
using Der = decltype(&::bctbx_x509_certificate_get_der);
std::atomic<SetHostname> gRealSetHostname{nullptr};
std::atomic<Handshake> gRealHandshake{nullptr};
std::atomic<PeerCertificate> gRealPeerCertificate{nullptr};
std::atomic<DerLength> gRealDerLength{nullptr};
std::atomic<Der> gRealDer{nullptr};

constexpr int32_t kInvalidCertificate = BCTBX_ERROR_INVALID_CERTIFICATE;

} // namespace

// An entry is recorded per context for an address, and erased for a name, so a context later given
// a name is never checked against an earlier address.
extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_set_hostname(bctbx_ssl_context_t *sslContext,
                                                                                 const char *hostname)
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

extern "C" __attribute__((visibility("default"))) int32_t bctbx_ssl_handshake(bctbx_ssl_context_t *sslContext)
{
    const Handshake handshake = tarnel::net::resolved(gRealHandshake, "bctbx_ssl_handshake");
    if (!handshake)
        return -1;
    // Any non-zero result, whether failure or not yet done, passes through untouched; the address
    // check runs only once the handshake has completed.
    const int32_t result = handshake(sslContext);
    if (result != 0)
        return result;
    QByteArray address;
    {
        // The address is copied out so the lock is not held while the certificate is read and
        // parsed.
        std::lock_guard lock(tarnel::net::gAddressHostsMutex);
        const auto it = tarnel::net::gAddressHosts.find(sslContext);
        if (it == tarnel::net::gAddressHosts.end())
            return result;
        address = it->second;
    }
    const PeerCertificate peer = tarnel::net::resolved(gRealPeerCertificate, "bctbx_ssl_get_peer_certificate");
    const DerLength derLength = tarnel::net::resolved(gRealDerLength, "bctbx_x509_certificate_get_der_length");
    const Der der = tarnel::net::resolved(gRealDer, "bctbx_x509_certificate_get_der");
    // bctoolbox hands the certificate out const, and reads its DER through a non-const pointer.
    auto *certificate = peer ? const_cast<bctbx_x509_certificate_t *>(peer(sslContext)) : nullptr;
    QByteArray bytes;
    if (certificate && derLength && der) {
        const int32_t length = derLength(certificate);
        if (length > 0) {
            // The buffer handed over is one byte longer than the DER length and is cut back to it
            // on success, e.g. 1200 becomes 1201, then 1200 again.
            bytes.resize(length + 1);
            if (der(certificate, reinterpret_cast<unsigned char *>(bytes.data()), size_t(bytes.size())) == 0)
                bytes.resize(length);
            else
                bytes.clear();
        }
    }
    // A certificate that cannot be fetched or read is refused as well, so an address host is never
    // accepted unchecked.
    const std::optional<QString> why = bytes.isEmpty()
        ? std::optional<QString>(QStringLiteral("the SIP server's certificate cannot be read"))
        : tarnel::net::certificateAddressMismatch(bytes, address);
    if (!why)
        return result;
    tarnel::net::kTlsLog.error("{}: the connection to {} is refused", *why, QString::fromLatin1(address));
    return kInvalidCertificate;
}

extern "C" __attribute__((visibility("default"))) int bctbx_bind(bctbx_socket_t socket, const struct sockaddr *address,
                                                                 socklen_t addressLength)
{
    if (!resolved(gRealBind, "bctbx_bind")) {
        errno = ENOSYS;
        return -1;
    }
    // The guard receives bctoolbox's bind and its result is returned as the bind's result; without
    // a guard the bind goes straight through.
    if (const SocketBindGuard guard = gSocketBindGuard.load())
        return guard(&realBind, socket, address, addressLength);
    return realBind(socket, address, addressLength);
}
