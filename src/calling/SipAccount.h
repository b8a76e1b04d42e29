#pragma once

#include <QString>

#include <memory>

namespace linphone {
class Address;
}

namespace tarnel {

// How the SIP account reaches its server; the sign-in stores it from the login reply's protocol.
enum class SipConnectionMode { Udp = 0, Tls = 1 };

// What the calling engine needs of the signed-in account to register. The shell fills it from the profile:
// user = sipUsername, password = sipPassword, server = server, and port/mode from the values the sign-in
// stored (fromStoredSettings()).
struct SipAccount {
    // Password suite, text; "5060" when missing or not text.
    static inline const QString kServerPortKey = QStringLiteral("com.corvanta.tarnel.server.port");
    // Standard store, integer: 1 = TLS, anything else UDP.
    static inline const QString kConnectionModeKey = QStringLiteral("com.corvanta.tarnel.connection.mode");
    static inline const QString kDefaultPort = QStringLiteral("5060");

    QString user;
    QString password;
    QString server;
    QString port = kDefaultPort;
    SipConnectionMode mode = SipConnectionMode::Udp;

    static QString storedPort();
    static SipConnectionMode storedConnectionMode();
    static SipAccount fromStoredSettings(const QString &user, const QString &password, const QString &server);
};

// SIP addresses are built field by field through the SIP library's address type, from a host and port that
// passed these checks; nothing outside (a user name from the login reply, a server typed by the user) is ever
// pasted into URI text.
namespace SipAddresses {

// A DNS name (letters, digits, hyphens; labels of 1-63 characters, 253 in all), an IPv4 address, or an IPv6
// address with or without brackets.
bool isValidHost(const QString &host);
// Decimal digits only, 1 to 65535.
bool isValidPort(const QString &port);

// "sip:<user>@<host>:<port>"; null when the host, port or user is unusable.
std::shared_ptr<linphone::Address> identity(const QString &user, const QString &host, const QString &port);
// "sip:<host>:<port>" with ";transport=tls" in TLS mode (UDP is the plain URI's own transport); null when the
// host or port is unusable. The same address serves as server address and outbound route.
std::shared_ptr<linphone::Address> server(const QString &host, const QString &port, SipConnectionMode mode);

} // namespace SipAddresses
} // namespace tarnel
