#pragma once

#include <QString>

namespace tarnel {

// What the phonebook reads of a chat user of the chat store (its QVContact), to find the user's phonebook
// record. The chat store sits above the directory and implements this view on its contact objects;
// ChatContactValue is a plain implementation for callers that only have the values.
class ChatContactView
{
public:
    virtual ~ChatContactView() = default;

    // The chat user name; SMS contacts' names begin with "sms_".
    virtual QString userId() const = 0;
    // The linked server of the user; absent (null) for the user's own server.
    virtual QString inServerName() const = 0;
    // "system_" or "native_" and the identifier of a phonebook record or address-book contact; may be absent.
    virtual QString externalIdentifier() const = 0;

    // externalIdentifier without its "system_" or "native_" prefix; absent when it has neither.
    virtual QString externalConactId() const { return stripExternalPrefix(externalIdentifier()); }
    // An SMS contact: the user name begins with "sms_".
    virtual bool isExternal() const;

    static QString stripExternalPrefix(const QString &externalIdentifier);
};

class ChatContactValue final : public ChatContactView
{
public:
    ChatContactValue() = default;
    ChatContactValue(QString userId, QString inServerName = {}, QString externalIdentifier = {})
        : m_userId(std::move(userId)), m_inServerName(std::move(inServerName)),
          m_externalIdentifier(std::move(externalIdentifier))
    {}

    QString userId() const override { return m_userId; }
    QString inServerName() const override { return m_inServerName; }
    QString externalIdentifier() const override { return m_externalIdentifier; }

private:
    QString m_userId;
    QString m_inServerName;
    QString m_externalIdentifier;
};

} // namespace tarnel
