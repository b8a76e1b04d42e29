// The chat init reply comes from the chat server: the XMPP account, the linked sites and, from 5.1 on, the
// partners with their last messages and unread counts. Reading any reply never crashes; the partners'
// conversations are made and saved in the store, the conversion answers exactly once with at most one stanza
// per partner, and every stanza survives its own text form.
#include "chat/QVXInitRequest.h"
#include "fuzz/ChatReplyFuzz.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <cstdint>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatReplyFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ChatReplyStore &s = chatReplyStore();
    auto request = QVXNetworkTokenRequest::create<QVXInitRequest>(QStringLiteral("tok"), QStringLiteral("1001"),
                                                                  QStringLiteral("5.2"));
    request->setAlsoInitMessages(true);
    if (!request->takeReplyForTesting(200, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size))))
        return 0;
    request->requestSuccessFilter();
    (void)request->domain(), (void)request->xmppUsername(), (void)request->xmppPassword();
    const QVariantMap sites = request->linkedServers();
    replyFuzzCheck(!sites.contains(QString()), "a linked site without a name");

    request->setLocalContact(s.local);
    request->setMyJID(Jid::make(QStringLiteral("1001"), QStringLiteral("xmpp.local"), QStringLiteral("dev")));
    std::atomic<int> answers{0};
    std::optional<QList<MessageStanza>> stanzas;
    request->convertResponseToXmlArrayWithPersistenceController(s.controller.get(),
                                                                [&](std::optional<QList<MessageStanza>> made) {
                                                                    stanzas = std::move(made);
                                                                    answers.fetch_add(1);
                                                                });
    while (answers.load() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    replyFuzzCheck(!s.controller->mainContext()->hasChanges(), "the partners' conversations were not saved");
    const QJsonArray partners = request->responseJSON().toObject().value(QLatin1String("contact")).toArray();
    replyFuzzCheck(!stanzas || stanzas->size() <= partners.size(), "more stanzas than partners");
    for (const MessageStanza &m : stanzas.value_or(QList<MessageStanza>())) {
        const std::optional<MessageStanza> again = MessageStanza::parse(m.toString());
        replyFuzzCheck(again && *again == m, "a stanza does not survive its text form");
    }
    request.reset(); // the request's queue ends with it: nothing of it runs on
    replyFuzzCheck(answers.load() == 1, "the conversion answered more than once");
    return 0;
}
