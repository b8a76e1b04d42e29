#include "foundation/net/SipStackReads.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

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
