#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace tarnel {

// One action a URL of the program's scheme asks for, waiting in the root manager's queue until the screen that
// carries it out takes it: the login screen a login, the main screen a logout, the dial pad a call.
struct URLAction {
    enum class Kind { login, call, logout };
    // A query item of a call: its name and, when the URL gave one ("a=b", not "a"), its value.
    using QueryItem = std::pair<QString, std::optional<QString>>;

    Kind kind = Kind::logout;
    // login: the account as user "@" host.
    QString account;
    // call: the URL's query items in the URL's order.
    QList<QueryItem> queryItems;

    static URLAction login(const QString &account) { return {Kind::login, account, {}}; }
    static URLAction call(QList<QueryItem> items) { return {Kind::call, {}, std::move(items)}; }
    static URLAction logout() { return {Kind::logout, {}, {}}; }

    // The value of the first item of that name; none when there is no such item or it has no value.
    std::optional<QString> queryValue(const QString &name) const;
    // How a log line shows it: "login(200@pbx.example.com)", "call(call-target=300, call-view)", "logout".
    QString description() const;
    bool operator==(const URLAction &other) const = default;

    // The items of a URL's query as written: split at "&", each at its first "=", percent-decoded; empty
    // pieces left out.
    static QList<QueryItem> queryItemsOf(const QUrl &url);
    // Whether a call target can be dialled: a phone number (digits, "*" and "#", an optional leading "+",
    // and the usual separators: space, "-", ".", "(", ")"), or a SIP user, optionally with "sip:"/"sips:" and
    // "@" a host name or address. Anything else (scripts, other schemes, parameters, headers) is not one.
    static bool isDialableCallTarget(const QString &target);
    // What of a call target is dialled: a phone number keeps its "+", digits, "*" and "#"; a SIP user (with or
    // without scheme and host) its user part only, so the call stays on our own domain. "" for a target that is
    // neither. The dial pad and a chat room's call button both dial through it.
    static QString dialableTarget(const QString &target);
};

// The queue as a log line shows it: "[login(200@pbx), call(call-target=300)]".
QString describeURLActions(const QList<URLAction> &actions);

} // namespace tarnel
