/* A library that calls bctoolbox's read and write functions as the SIP library does: opened with its own
   bindings first (RTLD_DEEPBIND), its calls go to bctoolbox itself, past the door. */
#include <bctoolbox/crypto.h>
#include <bctoolbox/port.h>

void *const tarnel_sip_reads_probe[] = {
    (void *)&bctbx_recvfrom,         (void *)&bctbx_ssl_read,      (void *)&bctbx_ssl_write,
    (void *)&bctbx_ssl_set_hostname, (void *)&bctbx_ssl_handshake, (void *)&bctbx_ssl_context_free,
};
