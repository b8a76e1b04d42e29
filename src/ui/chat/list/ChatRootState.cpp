/*
 * Turns the stream and fetch states, read through the injected functions, into the tab's
 * connection title and the "no conversations" flag, and drives connecting. updateTitle and
 * updateNoChatLayer store a new value and emit its signal only when it differs from the stored
 * one. willAppear runs both; didAppear connects or sends the init again. webSocketDidFail sets a
 * reconnect flag that the next applicationDidBecomeActive carries out and clears.
 */
#include "ui/chat/list/ChatRootState.h"

#include "ui/chat/common/ChatText.h"

namespace tarnel {

ChatRootState::ChatRootState(QObject *parent) : QObject(parent) {}

void ChatRootState::setSources(Sources sources) { m_sources = std::move(sources); }

// Cases are tried in order, so a failed start wins unless the stream is authenticated. For
// example, stream 1 with fetch 0 gives "connecting", stream 1 with fetch 2 gives "disconnected",
// and stream 4 with fetch 4 gives no title.
QString ChatRootState::titleKey(int streamState, int fetchState, bool startFailed)
{
    // Until a start succeeds, the user learns that it failed and is tried again, never "Connecting…" for good.
    if (startFailed && streamState != 4)
        return QStringLiteral("com.corvanta.chat.connection.start.failed");
    // A fetch still at 0 (init sent) falls through to "connecting" even while the stream is
    // disconnected.
    if (fetchState > 0 && streamState == 1)
        return QStringLiteral("com.corvanta.chat.connection.disconnected");
    if (streamState == 4)
        return fetchState == 2 || fetchState == 3 ? QStringLiteral("com.corvanta.chat.fetching.messages") : QString();
    return QStringLiteral("com.corvanta.chat.connection.connecting");
}

void ChatRootState::updateTitle()
{
    const std::optional<int> stream = m_sources.streamState ? m_sources.streamState() : std::nullopt;
    // With no chat engine the title is left as it is and nothing is emitted.
    if (!stream)
        return;
    const int fetch = m_sources.fetchState ? m_sources.fetchState() : 0;
    // A missing startFailed function counts as no failure.
    const QString key = titleKey(*stream, fetch, m_sources.startFailed && m_sources.startFailed());
    const QString title = key.isEmpty() ? QString() : chatText(key);
    if (title == m_title)
        return;
    m_title = title;
    emit titleChanged(m_title);
}

void ChatRootState::updateNoChatLayer()
{
    const std::optional<bool> has = m_sources.hasConversations ? m_sources.hasConversations() : std::nullopt;
    // An unknown answer counts as "has conversations", so the layer stays hidden.
    const bool shown = has.has_value() && !*has;
    if (shown == m_showsNoChatLayer)
        return;
    m_showsNoChatLayer = shown;
    emit noChatLayerChanged(shown);
}

void ChatRootState::willAppear()
{
    updateTitle();
    updateNoChatLayer();
}

void ChatRootState::didAppear()
{
    const std::optional<int> stream = m_sources.streamState ? m_sources.streamState() : std::nullopt;
    // An authenticated stream, or no engine, needs nothing.
    if (!stream || *stream == 4)
        return;
    if (m_sources.isInitSuccess && m_sources.isInitSuccess()) {
        if (m_sources.connect)
            m_sources.connect();
        // A pending reconnect is dropped because connect has just been called.
        m_needReconnect = false;
    } else if (m_sources.sendInitRequest) {
        m_sources.sendInitRequest();
    }
}

void ChatRootState::webSocketDidFail() { m_needReconnect = true; }

void ChatRootState::applicationDidBecomeActive()
{
    const std::optional<int> stream = m_sources.streamState ? m_sources.streamState() : std::nullopt;
    // At most one reconnect per failure; the flag is cleared even when no reconnect function is
    // set.
    if (!stream || !m_needReconnect)
        return;
    if (m_sources.reconnect)
        m_sources.reconnect();
    m_needReconnect = false;
}

} // namespace tarnel
