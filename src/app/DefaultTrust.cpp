// The program's SSL_CTX_set_default_verify_paths: the program comes first in the dynamic loader's search, so
// every library's call (libstrophe's at each STARTTLS) arrives here, and is answered as the foundation decides
// (src/foundation/net/SharedDefaultTrust.h): OpenSSL's own answer, or the trust store loaded once.
#include "foundation/net/SharedDefaultTrust.h"

extern "C" __attribute__((visibility("default"))) int SSL_CTX_set_default_verify_paths(ssl_ctx_st *ctx)
{
    return tarnel::net::setDefaultVerifyPaths(ctx);
}
