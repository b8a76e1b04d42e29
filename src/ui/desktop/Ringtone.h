#pragma once

#include <QString>

#include <memory>

namespace tarnel {

// The ringtone of an incoming call, looped while its window rings.
class RingtonePlayer
{
public:
    static inline const QString kRingtoneKey = QStringLiteral("com.corvanta.tarnel.ringtone");
    // The sound repeats this many times after the first play, then stops by itself.
    static constexpr int kRepeats = 100;

    virtual ~RingtonePlayer();
    // Starts ringtone `index` (the call settings' choice); a ringtone the program does not carry plays nothing.
    virtual void start(int index) = 0;
    virtual void stop() = 0;

    // The resource of ringtone `index` (":/sounds/ringtone_<index>.mp3"), or "" when there is none.
    static QString resource(int index);
    // The same sound as plain PCM (":/sounds/ringtone_<index>.wav"), what the player plays, or "".
    static QString playbackResource(int index);
    // The index the user chose (standard user defaults; 0 when none is stored).
    static int chosenIndex();
};

// Plays the PCM rendition through a plain audio output (Qt Multimedia's sound effect) on a thread of its own
// (started at the first ring): opening the sound system may wait on a sound server, and the window must not
// wait with it. A media player would load a whole decoding stack (GStreamer or FFmpeg with their plug-ins)
// and keep it for the rest of the session; the sound effect only opens an audio stream, and the stream is
// closed again when the ring stops or ends. Without an audio output nothing is heard and a line is logged.
class QtRingtonePlayer final : public RingtonePlayer
{
public:
    // `repeats`: how many times the sound plays again after the first (a preview plays once: 0).
    explicit QtRingtonePlayer(int repeats = kRepeats, const QString &threadName = QStringLiteral("ringtone"));
    ~QtRingtonePlayer() override;
    QtRingtonePlayer(const QtRingtonePlayer &) = delete;
    QtRingtonePlayer &operator=(const QtRingtonePlayer &) = delete;

    void start(int index) override;
    void stop() override;

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
    int m_repeats;
    QString m_threadName;
};

} // namespace tarnel
