#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

#include <sys/socket.h>
#include <sys/types.h>

// The SIP library reads its UDP datagrams through bctoolbox's bctbx_recvfrom and the plain text of its TLS
// connections through bctoolbox's bctbx_ssl_read, and calls both through the dynamic loader. This library defines
// both (and bctbx_ssl_write, bctbx_ssl_context_free and bctbx_bind beside them) (it is loaded with every program of ours, ahead of bctoolbox in the loader's search), so each read comes
// here first, and the calling engine's door judges what it returns before the SIP library sees a byte of it.
// Without a judge set, a read goes straight to bctoolbox.
namespace tarnel::net {

using DatagramRead = ssize_t (*)(int socket, void *buffer, size_t length, int flags, sockaddr *from,
                                 socklen_t *fromLength);
using StreamRead = int32_t (*)(void *sslContext, unsigned char *buffer, size_t length);
using StreamWrite = int32_t (*)(void *sslContext, const unsigned char *buffer, size_t length);

// A judge stands in for the read: it calls `read` (bctoolbox's own) and answers what the library gets.
using DatagramJudge = ssize_t (*)(DatagramRead read, int socket, void *buffer, size_t length, int flags,
                                  sockaddr *from, socklen_t *fromLength);
using StreamJudge = int32_t (*)(StreamRead read, void *sslContext, unsigned char *buffer, size_t length);
// The library's writes on a TLS connection come past too (bctbx_ssl_write), so that what a judge answers on the
// connection itself never cuts into a record of the library's.
using StreamWriteGuard = int32_t (*)(StreamWrite write, void *sslContext, const unsigned char *buffer, size_t length);
// A TLS context the library frees: whatever a judge kept for it goes.
using StreamForget = void (*)(void *sslContext);
// The library binds a socket (bctbx_bind: its UDP port, and its TCP connections' ends): a guard sees the socket
// before the real bind and may set it up (a socket filter then holds from the first datagram queued).
using SocketBind = int (*)(int socket, const sockaddr *address, socklen_t length);
using SocketBindGuard = int (*)(SocketBind bind, int socket, const sockaddr *address, socklen_t length);

struct SipStackJudges {
    DatagramJudge datagram = nullptr;
    StreamJudge stream = nullptr;
    StreamForget forget = nullptr;
    StreamWriteGuard write = nullptr;
    SocketBindGuard bind = nullptr;
};
// bctoolbox's own bctbx_ssl_write (null when it is not loaded).
StreamWrite sipStackSslWrite();
// Sets (or, with all null, clears) the judges; any thread.
void setSipStackJudges(const SipStackJudges &judges);

// Sees what the SIP library gets from each read, after the judges (any thread, the one that reads): each datagram
// whole, a TLS connection's plain text as it comes (source: the TLS context) and a plain TCP connection's (source:
// the socket; bctbx_recv is defined here for that alone), and a TLS context the library frees (data null). It only looks: a watcher changes nothing the library reads. One at a time; null:
// none.
using ReadWatch = void (*)(const void *source, bool stream, const char *data, size_t length);
void setSipStackReadWatch(ReadWatch watch);

// How many reads came through here since the start (any thread): proof that the library's reads reach the
// judges at all.
quint64 sipStackDatagramReads();
quint64 sipStackStreamReads();

// Where the SIP library's calls of the functions above (bctbx_recvfrom, bctbx_ssl_read, bctbx_ssl_write,
// bctbx_ssl_set_hostname, bctbx_ssl_handshake, bctbx_ssl_context_free) go, as the loader bound them in the loaded
// library whose file name starts with `library`: nothing when every one comes here, else why not (the library
// not loaded, a function it does not call, or one bound elsewhere: another loader order, a library that binds
// its own first). Any thread; reads the loader's tables, no I/O.
std::optional<QString> sipStackReadsBypassed(const char *library = "libbellesip.so");

// A TLS server given by its address: the library would match the address against the certificate's DNS names
// only. The stand-ins for bctbx_ssl_set_hostname and bctbx_ssl_handshake match it against the certificate's IP
// addresses instead (the chain is verified as before). Why a certificate (DER) does not do for the address, or
// nothing when it names it.
std::optional<QString> certificateAddressMismatch(const QByteArray &der, const QByteArray &address);

} // namespace tarnel::net
