// Following the service monitor's decisions: the REST base, the SIP registration, the panel websocket and the
// chat stream each move to the host or address it names. The root manager keeps no state of its own for it:
// each service's current host is the one that service holds, so a move to the host in use changes nothing.
#include "shell/QVKRootManager.h"

#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "chat/QVChatManager.h"
#include "chat/QVChatStreamManager.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/Log.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkConfig.h"

namespace tarnel {

namespace {

const Logger kRootManagerFailoverLog("QVKRootManager");

} // namespace

void QVKRootManager::serviceMonitorManager(ServiceMonitorManager *, MonitoringServiceType type, const QUrl &toURL)
{
    switch (type) {
    case MonitoringServiceType::sip: switchCallService(toURL.host()); break;
    case MonitoringServiceType::http: switchHttpService(toURL.host()); break;
    case MonitoringServiceType::pushToTalk: kRootManagerFailoverLog.info("Tarnel doesn't support PTT yet."); break;
    case MonitoringServiceType::eventDispatcher:
        if (m_webSocketManager)
            m_webSocketManager->switchToWebSocketURL(toURL);
        break;
    case MonitoringServiceType::im: {
        const auto stream = m_chatManager ? m_chatManager->streamManager() : nullptr;
        const int port = toURL.port();
        if (stream && !toURL.host().isEmpty() && port > 0 && port <= 65535)
            stream->switchToHost(toURL.host(), quint16(port));
        break;
    }
    }
}

void QVKRootManager::serviceMonitorManager(ServiceMonitorManager *, MonitoringServiceType type, const QString &toHost)
{
    switch (type) {
    case MonitoringServiceType::sip: switchCallService(toHost); break;
    case MonitoringServiceType::http: switchHttpService(toHost); break;
    case MonitoringServiceType::pushToTalk: kRootManagerFailoverLog.info("Tarnel doesn't support PTT yet."); break;
    case MonitoringServiceType::eventDispatcher: {
        if (!m_webSocketManager)
            break;
        const QUrl current = m_webSocketManager->currentWebSocketURL();
        if (!current.isValid()) {
            kRootManagerFailoverLog.info(
                "Cannot create components from currentURL {} when trying to switch event dispatcher to host {}",
                current.toString(), toHost);
            break;
        }
        QUrl moved = current;
        moved.setHost(toHost);
        if (!moved.isValid() || moved.host().isEmpty()) {
            kRootManagerFailoverLog.info(
                "Cannot create newURL from components {} when trying to switch event dispatcher to host {}",
                moved.toString(), toHost);
            break;
        }
        m_webSocketManager->switchToWebSocketURL(moved);
        break;
    }
    case MonitoringServiceType::im: {
        const auto stream = m_chatManager ? m_chatManager->streamManager() : nullptr;
        if (stream)
            stream->switchToHost(toHost, stream->port());
        break;
    }
    }
}

void QVKRootManager::switchHttpService(const QString &host)
{
    kRootManagerFailoverLog.info("switchHttpService to host = {}", host);
    QVXNetworkAgent *agent = QVXNetworkAgent::sharedInstance();
    if (!agent)
        return;
    const QVXNetworkConfig current = agent->currentConfig();
    const QUrl base = current.baseURL();
    if (base.isEmpty())
        return;
    kRootManagerFailoverLog.info("current baseURL = {}", base.toString());
    if (base.host() == host) {
        kRootManagerFailoverLog.info("Switching to same host. Do nothing.");
        return;
    }
    QUrl moved = base;
    moved.setHost(host);
    if (!moved.isValid() || moved.host().isEmpty())
        return;
    kRootManagerFailoverLog.info("new baseURL = {}", moved.toString());
    // Only the base moves; the agent's timings stay.
    QVXNetworkConfig config = current;
    config.setBaseURL(moved);
    agent->configure(config);
    if (m_userProfile && m_userProfile->hasIMModule() && m_avatarManager)
        m_avatarManager->setBaseURL(moved);
}

void QVKRootManager::switchCallService(const QString &host)
{
    kRootManagerFailoverLog.info("switchCallService to host = {}", host);
    if (host.isEmpty() || !m_callManager || !m_callManager->core())
        return;
    // Same user, password, port and connection mode on the new host; the host in use changes nothing.
    if (!m_callManager->reRegister(host))
        kRootManagerFailoverLog.info("Cannot set up proxyConfig");
}

} // namespace tarnel
