#pragma once

// What the chat store fuzz targets share: the store stack of one server on a file of a private home in memory
// (FuzzScratch.h), the user's own contact in it, the domains of two sites ("xmpp.local" is ours, "xmpp.b" is
// "site-b"'s), and quiet logs and console.
#include "chatstore/Context.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Console.h"
#include "foundation/XmppDomainLookup.h"
#include "fuzz/FuzzScratch.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

class FuzzSiteDomains final : public tarnel::XmppDomainLookup
{
public:
    QString serverNameOfXmppDomain(const QString &domain) const override
    {
        if (domain == QLatin1String("xmpp.local"))
            return QString();
        return domain == QLatin1String("xmpp.b") ? QStringLiteral("site-b") : QStringLiteral("");
    }
    QString xmppDomainOfServerName(const QString &serverName) const override
    {
        if (serverName.isEmpty())
            return QStringLiteral("xmpp.local");
        return serverName == QLatin1String("site-b") ? QStringLiteral("xmpp.b")
                                                     : QStringLiteral("__INVALID_XMPP_DOMAIN__");
    }
};

struct ChatStoreFuzz {
    ChatStoreFuzz()
    {
        qputenv("TARNEL_HOME", home.path().toUtf8());
        tarnel::XmppDomainLookup::install(&domains);
        controller = std::make_unique<tarnel::chatstore::QVXPersistenceController>(QStringLiteral("fuzz.example"));
        if (!controller->isLoaded())
            std::abort();
        main = controller->mainContext();
        local = main->insert<tarnel::chatstore::QVContact>();
        local->setUserId(QStringLiteral("me"));
        local->setTargetUserIdToSendMsg(QStringLiteral("me"));
        if (!main->save())
            std::abort();
    }

    QTemporaryDir home{fuzzScratchTemplate()};
    FuzzSiteDomains domains;
    std::unique_ptr<tarnel::chatstore::QVXPersistenceController> controller;
    tarnel::chatstore::Context *main = nullptr;
    std::shared_ptr<tarnel::chatstore::QVContact> local;
};

inline void setUpChatStoreFuzzing(int *argc, char ***argv)
{
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "off");
    tarnel::console::setOutputForTesting([](const QString &) {});
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
}

inline ChatStoreFuzz &chatStore()
{
    static ChatStoreFuzz store;
    return store;
}

inline void storeFuzzCheck(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "store fuzz: %s\n", what);
        std::abort();
    }
}

// A file path built from outside values stays inside its folder.
inline bool staysInside(const QString &path, const QString &folder)
{
    const QString clean = QDir::cleanPath(path);
    return clean.startsWith(QDir::cleanPath(folder) + QLatin1Char('/')) && !clean.contains(QLatin1String("/../"));
}
