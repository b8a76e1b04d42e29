#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarnel::test {

// A file the demo site's chat history carries: the attachment of one message, its bytes and (for a picture) the
// thumbnail the server hands out. All made here on every run: a painted picture, a one-page PDF, a short tone.
struct DemoChatFile {
    QString messageId;
    QString fid;
    QString fileName;
    QString mimeType;
    int attachmentType = 0; // 1: a voice clip
    QByteArray bytes;
    QByteArray thumbnail; // empty: none
};

QByteArray demoHarbourPicture(int width);
QByteArray demoAgendaPdf();

// The "attachment" element of the chat's stanzas for a file, as the server relays it.
QString demoAttachmentXml(const DemoChatFile &file);
// The "location" element of a shared place.
QString demoLocationXml(double latitude, double longitude);
// The message's history XML with these elements added to the stanza.
QString withStanzaElements(QString xml, const QString &elements);

} // namespace tarnel::test
