// Stanzas from the server: whatever libstrophe's parser accepts must become an element of ours that writes
// out as text which reads back as the very same element, or, nested beyond our parser's limit, none.
#include "chat/xmpp/StropheElement.h"
#include "foundation/XmlElement.h"

#include <strophe.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static xmpp_ctx_t *ctx = [] {
        xmpp_initialize();
        return xmpp_ctx_new(nullptr, nullptr);
    }();
    if (std::memchr(data, 0, size))
        return 0; // the parser takes C strings
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    xmpp_stanza_t *stanza = xmpp_stanza_new_from_string(ctx, text.constData());
    if (!stanza)
        return 0;
    const tarnel::XmlElement element = tarnel::xmpp::elementFromStropheStanza(stanza, QStringLiteral("jabber:client"));
    xmpp_stanza_release(stanza);
    if (element.isNull()) {
        // Only nesting beyond our parser's limit is refused, and our parser refuses that text as well.
        if (tarnel::XmlElement::parse(QByteArrayView(text)))
            __builtin_trap();
        return 0;
    }
    const QByteArray written = element.toUtf8();
    const auto again = tarnel::XmlElement::parse(QByteArrayView(written));
    if (!again || *again != element)
        __builtin_trap();
    return 0;
}
