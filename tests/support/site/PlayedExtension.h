#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace linphone {
class Core;
}

namespace tarnel::test {

class PeerCore;

// One extension of the demo site played by a SIP core in the site's process, registered at the site's
// registrar. What it does is set by its role:
//  - Answer: accepts every call after a second and keeps it until the caller hangs up;
//  - CallBack: declines a call, then calls the caller back a few seconds later (once per call it declined);
//    besides, it calls the demo user as soon as that user is registered (it tries every few seconds until the
//    call rings), once;
//  - ReturnCalls: declines a call and calls the caller back ten seconds later, but never calls on its own, so
//    the user decides when its call rings (beside another caller's, for two calls ringing at once).
class PlayedExtension : public QObject
{
public:
    enum class Role { Answer, CallBack, ReturnCalls };

    PlayedExtension(const QString &extension, Role role);
    ~PlayedExtension() override;

    // Starts the core and registers it; the demo user is the one this extension calls (CallBack).
    bool start(const QString &registrar, quint16 port, const QString &password, const QString &demoUser);
    void stop();
    bool isRegistered() const;
    // The extension's SIP core (null before start and after stop).
    std::shared_ptr<linphone::Core> core() const;
    // A message summary (RFC 3842 body) sent to the demo user once this extension's call reaches that user,
    // as the mailbox server would announce waiting voicemail. Empty: none is sent.
    void setMessageSummary(const QString &body) { m_messageSummary = body; }
    QString extension() const { return m_extension; }
    // As the person at this extension does when the demo's walk asks (the site's control): calls the demo user,
    // hangs up every call, and says what state each call is in ("StreamsRunning", "PausedByRemote", ...; one word
    // per call, "none" without a call).
    void callDemoUser();
    void hangUp();
    QString callStates() const;

private:
    class Listener;
    void call(const QString &number);
    void tryCallingDemoUser();
    void sendMessageSummary();

    QString m_extension;
    Role m_role;
    QString m_registrar;
    quint16 m_port = 0;
    QString m_demoUser;
    bool m_reachedDemoUser = false;
    QString m_messageSummary;
    std::unique_ptr<PeerCore> m_peer;
    std::shared_ptr<Listener> m_listener;
    QTimer m_demoCallTimer;
};

} // namespace tarnel::test
