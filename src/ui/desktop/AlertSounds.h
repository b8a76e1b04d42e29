#pragma once

#include <QString>

#include <memory>

namespace tarnel {

// The sounds the program carries for notifications, played where the desktop's notification server plays none.
enum class AlertSound {
    Message, // a chat message (":/sounds/message.wav")
    Default, // everything else: missed calls, new voicemail (":/sounds/alert.wav")
};

// The resource of a sound, a 16-bit PCM WAV built with the program.
QString alertSoundResource(AlertSound sound);

// Plays alert sounds; play() returns at once and never fails in a way the caller sees.
class AlertSoundPlayer
{
public:
    virtual ~AlertSoundPlayer();
    virtual void play(AlertSound sound) = 0;
};

// The program's player, through Qt Multimedia on a thread of its own (started at the first sound): opening the
// sound system may wait on a sound server, and the window must not wait with it. Without an audio output, or
// when a sound cannot be played, nothing is heard and a line is logged; nothing else happens.
class QtAlertSoundPlayer final : public AlertSoundPlayer
{
public:
    QtAlertSoundPlayer();
    ~QtAlertSoundPlayer() override;
    QtAlertSoundPlayer(const QtAlertSoundPlayer &) = delete;
    QtAlertSoundPlayer &operator=(const QtAlertSoundPlayer &) = delete;

    void play(AlertSound sound) override;

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};

} // namespace tarnel
