// The OpenSSL functions this library calls, each a stand-in of the same name that opens libcrypto on the first
// call of any of them and goes on into the real one.
//
// Linked as a dependency, libcrypto costs the program's start about 3,400 symbol look-ups of the dynamic loader
// (it binds all its calls at load) before the first window can show, and nothing before the first window
// needs it: the stored secrets are opened after it, and the TLS back end loads libssl later anyway (which then
// finds libcrypto open). With these definitions nothing of this library refers to libcrypto any more, so the
// linker (--as-needed) leaves it out of the library's dependencies. The export map keeps the stand-ins inside
// this library: programs and libraries that call OpenSSL themselves still link it and reach it directly.
#include <QtGlobal>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <dlfcn.h>

#include <array>
#include <cstddef>

namespace tarnel::crypto {
namespace {

#define TARNEL_CRYPTO_TEXT(x) #x
#define TARNEL_CRYPTO_SONAME(version) "libcrypto.so." TARNEL_CRYPTO_TEXT(version)

// The functions, in the order of kLibcryptoNames.
enum LibcryptoFunction : std::size_t {
    kLibcryptoMemcmp,
    kLibcryptoCipherCtxFree,
    kLibcryptoCipherCtxNew,
    kLibcryptoCipherCtxSetPadding,
    kLibcryptoCipherFinal,
    kLibcryptoCipherInit,
    kLibcryptoCipherUpdate,
    kLibcryptoDigest,
    kLibcryptoAes128Cbc,
    kLibcryptoAes192Cbc,
    kLibcryptoAes256Cbc,
    kLibcryptoMd5,
    kLibcryptoSha256,
    kLibcryptoHmac,
    kLibcryptoCleanse,
    kLibcryptoPbkdf2,
    kLibcryptoRandBytes,
    kLibcryptoFunctionCount
};

constexpr std::array<const char *, kLibcryptoFunctionCount> kLibcryptoNames = {
    "CRYPTO_memcmp", "EVP_CIPHER_CTX_free", "EVP_CIPHER_CTX_new", "EVP_CIPHER_CTX_set_padding",
    "EVP_CipherFinal_ex", "EVP_CipherInit_ex", "EVP_CipherUpdate", "EVP_Digest", "EVP_aes_128_cbc",
    "EVP_aes_192_cbc", "EVP_aes_256_cbc", "EVP_md5", "EVP_sha256", "HMAC", "OPENSSL_cleanse",
    "PKCS5_PBKDF2_HMAC", "RAND_bytes"};

struct LibcryptoFunctions {
    std::array<void *, kLibcryptoFunctionCount> functions{};
};

// Opened once, by whichever thread calls first (the others wait for it); never closed. A program without the
// library it was built against cannot go on safely, so a missing library or function ends it.
const LibcryptoFunctions &cryptoLibrary()
{
    static const LibcryptoFunctions library = [] {
        LibcryptoFunctions opened;
        const char *soname = TARNEL_CRYPTO_SONAME(OPENSSL_SHLIB_VERSION);
        void *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            qFatal("cannot open %s: %s", soname, dlerror());
        for (std::size_t i = 0; i < kLibcryptoFunctionCount; ++i) {
            opened.functions[i] = dlsym(handle, kLibcryptoNames[i]);
            if (!opened.functions[i])
                qFatal("%s has no %s", soname, kLibcryptoNames[i]);
        }
        return opened;
    }();
    return library;
}

template <typename Function>
Function real(Function, LibcryptoFunction which)
{
    return reinterpret_cast<Function>(cryptoLibrary().functions[which]);
}

} // namespace
} // namespace tarnel::crypto

// Each stand-in has the type OpenSSL's header declares (real() takes it from the declaration).
#define TARNEL_CRYPTO_LATE(which, result, name, parameters, arguments)                                             \
    extern "C" result name parameters                                                                              \
    {                                                                                                              \
        return tarnel::crypto::real(&::name, tarnel::crypto::which) arguments;                                     \
    }

TARNEL_CRYPTO_LATE(kLibcryptoMemcmp, int, CRYPTO_memcmp, (const void *a, const void *b, size_t len), (a, b, len))
TARNEL_CRYPTO_LATE(kLibcryptoCipherCtxFree, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
TARNEL_CRYPTO_LATE(kLibcryptoCipherCtxNew, EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (void), ())
TARNEL_CRYPTO_LATE(kLibcryptoCipherCtxSetPadding, int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * ctx, int pad),
                   (ctx, pad))
TARNEL_CRYPTO_LATE(kLibcryptoCipherFinal, int, EVP_CipherFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl),
                   (ctx, out, outl))
TARNEL_CRYPTO_LATE(kLibcryptoCipherInit, int, EVP_CipherInit_ex,
                   (EVP_CIPHER_CTX * ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
                    const unsigned char *iv, int enc),
                   (ctx, cipher, impl, key, iv, enc))
TARNEL_CRYPTO_LATE(kLibcryptoCipherUpdate, int, EVP_CipherUpdate,
                   (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
                   (ctx, out, outl, in, inl))
TARNEL_CRYPTO_LATE(kLibcryptoDigest, int, EVP_Digest,
                   (const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type,
                    ENGINE *impl),
                   (data, count, md, size, type, impl))
TARNEL_CRYPTO_LATE(kLibcryptoAes128Cbc, const EVP_CIPHER *, EVP_aes_128_cbc, (void), ())
TARNEL_CRYPTO_LATE(kLibcryptoAes192Cbc, const EVP_CIPHER *, EVP_aes_192_cbc, (void), ())
TARNEL_CRYPTO_LATE(kLibcryptoAes256Cbc, const EVP_CIPHER *, EVP_aes_256_cbc, (void), ())
TARNEL_CRYPTO_LATE(kLibcryptoMd5, const EVP_MD *, EVP_md5, (void), ())
TARNEL_CRYPTO_LATE(kLibcryptoSha256, const EVP_MD *, EVP_sha256, (void), ())
TARNEL_CRYPTO_LATE(kLibcryptoHmac, unsigned char *, HMAC,
                   (const EVP_MD *md, const void *key, int keyLength, const unsigned char *data, size_t dataLength,
                    unsigned char *out, unsigned int *outLength),
                   (md, key, keyLength, data, dataLength, out, outLength))
TARNEL_CRYPTO_LATE(kLibcryptoCleanse, void, OPENSSL_cleanse, (void *ptr, size_t len), (ptr, len))
TARNEL_CRYPTO_LATE(kLibcryptoPbkdf2, int, PKCS5_PBKDF2_HMAC,
                   (const char *pass, int passLength, const unsigned char *salt, int saltLength, int iterations,
                    const EVP_MD *digest, int keyLength, unsigned char *out),
                   (pass, passLength, salt, saltLength, iterations, digest, keyLength, out))
TARNEL_CRYPTO_LATE(kLibcryptoRandBytes, int, RAND_bytes, (unsigned char *buffer, int count), (buffer, count))

#undef TARNEL_CRYPTO_LATE
#undef TARNEL_CRYPTO_SONAME
#undef TARNEL_CRYPTO_TEXT
