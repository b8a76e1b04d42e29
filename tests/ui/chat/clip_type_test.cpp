// A voice clip's file is whatever its sender sent: the media player is handed only files whose bytes are sound
// (or a video container), whatever the name says; anything else is refused before it is decoded.
#include "support/TestKit.h"
#include "ui/chat/gallery/MessageActions.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

QByteArray le32(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
    return b;
}

// A second of 8 kHz 8-bit mono silence.
QByteArray wavBytes()
{
    QByteArray b("RIFF");
    b += le32(36 + 8000);
    b += "WAVEfmt ";
    b += le32(16);
    b += QByteArray::fromHex("0100" "0100") + le32(8000) + le32(8000) + QByteArray::fromHex("0100" "0800");
    b += "data";
    b += le32(8000);
    b += QByteArray(8000, char(0x80));
    return b;
}

// The start of an MPEG-4 audio file as the clip recorder writes it (an "ftyp" box of brand "M4A ").
QByteArray m4aBytes()
{
    QByteArray b = QByteArray::fromHex("00000020") + "ftypM4A " + QByteArray::fromHex("00000200") + "M4A mp42isom"
        + QByteArray(4, '\0');
    b += QByteArray::fromHex("00000008") + "free";
    b += QByteArray::fromHex("00000010") + "mdat" + QByteArray(8, '\0');
    return b;
}

QByteArray pngBytes()
{
    QImage image(2000, 2000, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

TEST(VoiceClipType, OnlySoundIsHandedToThePlayerWhateverTheName)
{
    QTemporaryDir dir;
    struct Case {
        const char *file;
        QByteArray bytes;
        bool playable;
    };
    const Case cases[] = {
        {"clip.m4a", m4aBytes(), true},
        {"clip.wav", wavBytes(), true},
        {"recording.m4a", wavBytes(), true}, // sound under another sound's name
        {"picture.m4a", pngBytes(), false},
        {"page.m4a", QByteArray("<!DOCTYPE html><html><body>hello</body></html>"), false},
        {"notes.m4a", QByteArray("just some words\nand more words\n"), false},
        {"empty.m4a", QByteArray(), false},
        {"script.m4a", QByteArray("#!/bin/sh\necho hi\n"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = dir.filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(write(path, c.bytes));
        EXPECT_EQ(isPlayableClipFile(path), c.playable);
    }
}

TEST(VoiceClipType, APictureSentAsAClipIsRefusedAndNothingPlays)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("clip.m4a"));
    ASSERT_TRUE(write(picture, pngBytes()));
    EXPECT_FALSE(makeMediaClipPlayer()->load(picture));

    VoiceClipPlayback playback; // the program's own player
    QStringList loaded;
    QObject::connect(&playback, &VoiceClipPlayback::loadedChanged, [&](const QString &uid) { loaded << uid; });
    EXPECT_FALSE(playback.play(QStringLiteral("m-png"), picture));
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_EQ(playback.loadedUid(), QString());
    EXPECT_FALSE(playback.timer().isActive());
    EXPECT_TRUE(loaded.isEmpty());
}

} // namespace
