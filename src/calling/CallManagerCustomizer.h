#pragma once

#include <QString>

#include <utility>
#include <vector>

namespace tarnel {

// What the shell decides about the SIP core it starts: read once by CallManager::createAndStart().
class CallManagerCustomizer
{
public:
    // One line of the SIP library's configuration set before the core is made ([section] key=value).
    struct ConfigEntry {
        QString section;
        QString key;
        QString value;
    };

    virtual ~CallManagerCustomizer() = default;

    virtual QString userAgent() const = 0;
    // TLS on: TCP off and TLS on a free port. Off: TCP on a free port and TLS off. UDP is the configuration's.
    virtual bool isTLSEnabled() const = 0;
    // SRTP or no media encryption. When SRTP is asked for and the core cannot do it, the core is not started.
    virtual bool isSRTPEnabled() const = 0;

    // Configuration lines laid over the shipped files (the tests bind the core to loopback with them).
    virtual std::vector<ConfigEntry> configOverrides() const { return {}; }
};

// The customizer the shell builds: plain fields that it fills in.
class DefaultCallManagerCustomizer : public CallManagerCustomizer
{
public:
    DefaultCallManagerCustomizer() = default;
    DefaultCallManagerCustomizer(QString userAgent, bool tls, bool srtp)
        : m_userAgent(std::move(userAgent)), m_tls(tls), m_srtp(srtp)
    {}

    QString userAgent() const override { return m_userAgent; }
    bool isTLSEnabled() const override { return m_tls; }
    bool isSRTPEnabled() const override { return m_srtp; }
    std::vector<ConfigEntry> configOverrides() const override { return m_overrides; }

    void setUserAgent(const QString &v) { m_userAgent = v; }
    void addConfigOverride(const QString &section, const QString &key, const QString &value)
    {
        m_overrides.push_back({section, key, value});
    }

private:
    QString m_userAgent;
    bool m_tls = false;
    bool m_srtp = false;
    std::vector<ConfigEntry> m_overrides;
};

} // namespace tarnel
