#pragma once

#include <QObject>
#include <QString>

namespace tarnel {

// What one screen's logic tells screens it does not hold, as typed signals, each defined once here: the side
// menu's chat badge recounts when the chat list reloads or a message is announced on the desktop, the chat
// list reloads when the details screen got a group's new picture, and the voicemail badge follows what the
// voicemail tab read or deleted. The two ends of each are made by different screens and come and go on their
// own (the chat screen is made ahead, the voicemail tab when first shown), so they meet here instead of being
// connected by whoever made them. Main thread only: emitted and received there.
class ScreenEvents : public QObject
{
    Q_OBJECT
public:
    static ScreenEvents &shared();

signals:
    // The chat list reloaded, or a live message was announced: the unread counts may have changed.
    void chatDataDidUpdate();
    // The details screen has the group's new picture (`groupId`: the group conversation's id).
    void groupPictureDidChange(const QString &groupId);
    // A conversation's draft was stored or removed (drafts live in the settings: the store announces nothing).
    void conversationDraftDidChange();
    // A read or a deletion the server confirmed left `count` new messages in `server`'s mailbox `extension`.
    void voicemailUnreadCountDidChange(const QString &server, const QString &extension, qint64 count);

private:
    ScreenEvents() = default;
};

} // namespace tarnel
