#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tarnel {

// The chat tab's own state: the connection line (title and status label), whether the "no conversations"
// layer shows, and keeping the chat stream connected when the tab shows and the program becomes active again
// after the panel server's websocket failed. What it reads and does comes in as functions, so a test gives
// exactly the engine it exercises. Main thread only.
class ChatRootState : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        // The chat stream: 1 disconnected, 2 connecting, 3 authenticating, 4 authenticated, 0 otherwise; none
        // while there is no chat engine (the title then stays as it is).
        std::function<std::optional<int>()> streamState;
        // The engine's fetch state: 0 init sent, 1 init processed, 2 fetching, 3 parsing, 4 parsed, 5 retrying.
        std::function<int()> fetchState;
        std::function<bool()> isInitSuccess;
        // The last start failed and is tried again by itself.
        std::function<bool()> startFailed;
        std::function<void()> connect;
        std::function<void()> sendInitRequest;
        // Disconnect, then a manual reconnect attempt.
        std::function<void()> reconnect;
        // Whether the user has any listed conversation; none: unknown (the layer stays hidden).
        std::function<std::optional<bool>()> hasConversations;
    };

    // The title's localisation key for a stream and fetch state (table "Chat"), and whether the last start
    // failed; empty: no title.
    static QString titleKey(int streamState, int fetchState, bool startFailed = false);

    explicit ChatRootState(QObject *parent = nullptr);
    void setSources(Sources sources);

    QString title() const { return m_title; }
    bool showsNoChatLayer() const { return m_showsNoChatLayer; }

    // Reads the states again (the stream's or the fetch's change, the tab showing).
    void updateTitle();
    // The tab is about to show: title, then the empty layer.
    void willAppear();
    // The tab shows: an unauthenticated stream connects (after a finished init) or the init is sent again.
    void didAppear();
    void updateNoChatLayer();
    // The panel server's websocket failed: reconnect the chat when the program becomes active again.
    void webSocketDidFail();
    void applicationDidBecomeActive();

signals:
    void titleChanged(const QString &title);
    void noChatLayerChanged(bool shown);

private:
    Sources m_sources;
    QString m_title;
    bool m_showsNoChatLayer = false;
    bool m_needReconnect = false;
};

} // namespace tarnel
