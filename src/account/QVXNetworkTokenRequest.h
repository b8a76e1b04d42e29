#pragma once

#include "foundation/net/QVXNetworkRequest.h"

#include <QString>

#include <functional>
#include <memory>
#include <type_traits>

namespace tarnel {

// The name of the notification a token request posts when the server answers 401: the shell takes it as an
// expired token and signs out.
extern const QString QVXTokenInvalidNotification; // "com.corvanta.notification.token.invalid"

// The base of every REST request that carries the account's network token. It cannot exist without a token:
// subclasses are made through create(), which answers null for an absent or empty token, so nothing is sent.
//
//   auto r = QVXNetworkTokenRequest::create<QVXExpireTokenRequest>(token, username);
//   if (r) { r->setDelegate(this); r->start(); }
//
// Every request carries "X-zelvo-Mobile: 1", "X-zelvo-App-Token: <token>" and "X-Client-Timestamp: <whole
// seconds since 1970, UTC>", computed when it goes out. On any failure the failure filter logs the error; a
// 401 also posts QVXTokenInvalidNotification once, with the request as object. A subclass that supplies its
// own failure filter replaces this one.
class QVXNetworkTokenRequest : public QVXNetworkRequest
{
public:
    // A subclass's constructor takes the token first and hands it on here.
    explicit QVXNetworkTokenRequest(const QString &token);

    template<typename T, typename... Args> static std::shared_ptr<T> create(const QString &token, Args &&...args)
    {
        static_assert(std::is_base_of_v<QVXNetworkTokenRequest, T>);
        if (token.isEmpty())
            return nullptr;
        return std::make_shared<T>(token, std::forward<Args>(args)...);
    }

    QString token() const { return m_token; }
    void setToken(const QString &token) { m_token = token; }

    QMap<QString, QString> requestHeaderFields() const override;
    tarnel::Error checkBeforeSending() const override;
    void requestFailureFilter() override;

    // The signed-in account's network token, as the installed source tells it (empty when none is installed
    // or nobody is signed in). The account module installs the source at start-up.
    using TokenSource = std::function<QString()>;
    static void setTokenSource(TokenSource source);
    static QString currentToken();

    // The clock of "X-Client-Timestamp" (seconds since 1970); tests pin it.
    using Clock = std::function<qint64()>;
    static void setClockForTesting(Clock clock);

private:
    QString m_token;
};

} // namespace tarnel
