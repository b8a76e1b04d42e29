#pragma once

// The fuzz targets of what arrives on the chat stream: the signed-in user's stream manager with its modules,
// without a server, and the handlers called the way the stream calls them. What the handlers send in answer
// is dropped (the stream is not connected).
#include "chat/QVChatStreamManager.h"
#include "fuzz/ChatFuzzSetup.h"
#include "foundation/XmlElement.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

struct ChatHandlerFixture : tarnel::chat::QVChatStreamManagerDelegate {
    static constexpr const char *kOwnJid = "me@xmpp.local/dev";

    ChatHandlerFixture()
    {
        manager = std::make_unique<tarnel::chat::QVChatStreamManager>(
            QStringLiteral("me"), QStringLiteral("pw"), QStringLiteral("xmpp.local"), QStringLiteral("127.0.0.1"), 5222,
            QStringLiteral("5.2"));
        manager->xmppStream()->setMyJID(tarnel::Jid::parse(QString::fromLatin1(kOwnJid)));
        manager->setDelegate(this);
    }
    ~ChatHandlerFixture() override { manager->setDelegate(nullptr); }

    tarnel::xmpp::XmppStream *stream() const { return manager->xmppStream(); }

    void didReceiveMessage(tarnel::chat::QVChatStreamManager *, const tarnel::chat::MessageStanza &) override {}
    void didSendMessage(tarnel::chat::QVChatStreamManager *, const tarnel::chat::MessageStanza &) override {}
    void didFailToSendMessage(tarnel::chat::QVChatStreamManager *, const tarnel::chat::MessageStanza &,
                              const tarnel::Error &) override
    {}
    void onlinePresenceDidSend(tarnel::chat::QVChatStreamManager *) override { ++onlinePresences; }
    void didDisconnectWithError(tarnel::chat::QVChatStreamManager *, const tarnel::Error &) override {}

    std::unique_ptr<tarnel::chat::QVChatStreamManager> manager;
    int onlinePresences = 0;
};

inline void setUpChatHandlerFuzzing(int *argc, char ***argv)
{
    setUpChatFuzzing();
    // Modules and the stream are QObjects with timers: they want an application.
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
}

inline ChatHandlerFixture &chatHandlers()
{
    static ChatHandlerFixture fixture;
    return fixture;
}

// The fuzz input as a stanza of that name: the element the stream would hand over, or none when the text is
// not one element (the stream never hands over anything else). Another top-level name is renamed, so the
// fuzzer spends its time on what the handler reads.
inline std::optional<tarnel::XmlElement> stanzaNamed(const QString &name, const uint8_t *data, size_t size)
{
    std::optional<tarnel::XmlElement> e =
        tarnel::XmlElement::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!e || e->name() == name)
        return e;
    tarnel::XmlElement renamed(name, e->namespaceUri());
    for (const tarnel::XmlAttribute &a : e->attributes())
        renamed.setAttribute(a.name, a.value);
    renamed.setText(e->text());
    for (const tarnel::XmlElement &c : e->children())
        renamed.appendChild(c);
    return renamed;
}

inline void fuzzCheck(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "handler fuzz: %s\n", what);
        std::abort();
    }
}
