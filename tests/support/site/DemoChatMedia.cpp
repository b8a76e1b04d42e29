/*
 * Makes the demo chat's file contents at run time, together with the XML that attaches them to
 * history messages. demoHarbourPicture paints a scene with QPainter at the requested width and
 * encodes it in memory. demoAgendaPdf writes a one-page PDF into a byte buffer. demoAttachmentXml
 * and demoLocationXml build extension elements as text, and withStanzaElements splices such text
 * into a message stanza just before its closing tag.
 */
#include "support/site/DemoChatMedia.h"

#include "foundation/XmlElement.h"

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>

#include <cmath>

namespace tarnel::test {

QByteArray demoHarbourPicture(int width)
{
    // A harbour at dusk: sky, sun, water with its reflection, hills and two boats, drawn as shapes.
    const int height = width * 2 / 3;
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The sky fills the top 60 % of the height, and the water fills the rest from 0.6 down.
    QLinearGradient sky(0, 0, 0, height * 0.6);
    sky.setColorAt(0, QColor(0x2b, 0x4c, 0x7e));
    sky.setColorAt(1, QColor(0xf6, 0xa5, 0x5b));
    p.fillRect(QRectF(0, 0, width, height * 0.6), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd8, 0x6b));
    p.drawEllipse(QPointF(width * 0.68, height * 0.52), width * 0.07, width * 0.07);
    QPainterPath hills;
    hills.moveTo(0, height * 0.6);
    // The ridge is sampled every 4 px from two sine waves around half the height, so it stays
    // between 0.41 and 0.59 and above the water line at 0.6. It is drawn after the sun, so it can
    // cover the sun's lower part.
    for (int x = 0; x <= width; x += 4)
        hills.lineTo(x, height * (0.5 - 0.06 * std::sin(x * 6.0 / width) - 0.03 * std::sin(x * 17.0 / width)));
    hills.lineTo(width, height * 0.6);
    hills.closeSubpath();
    p.setBrush(QColor(0x3a, 0x4a, 0x3f));
    p.drawPath(hills);
    QLinearGradient sea(0, height * 0.6, 0, height);
    sea.setColorAt(0, QColor(0x3b, 0x6e, 0x8f));
    sea.setColorAt(1, QColor(0x13, 0x2d, 0x46));
    p.fillRect(QRectF(0, height * 0.6, width, height * 0.4), sea);
    p.setBrush(QColor(0xff, 0xd8, 0x6b, 90));
    // Six translucent stripes with alpha 90 reflect the sun, each narrower than the last: from
    // 0.16 down to 0.06 of the width.
    for (int i = 0; i < 6; ++i)
        p.drawRect(QRectF(width * (0.6 + 0.01 * (i % 3)), height * (0.62 + 0.05 * i), width * (0.16 - 0.02 * i),
                          height * 0.012));
    // `at` is the centre of the waterline; the hull is a trapezoid below it and the sail a
    // triangle above it.
    auto boat = [&p](QPointF at, qreal size, QColor hull) {
        QPainterPath body;
        body.moveTo(at + QPointF(-size, 0));
        body.lineTo(at + QPointF(size, 0));
        body.lineTo(at + QPointF(size * 0.7, size * 0.35));
        body.lineTo(at + QPointF(-size * 0.7, size * 0.35));
        body.closeSubpath();
        p.setBrush(hull);
        p.drawPath(body);
        QPainterPath sail;
        sail.moveTo(at + QPointF(0, -size * 1.4));
        sail.lineTo(at + QPointF(size * 0.8, -size * 0.1));
        sail.lineTo(at + QPointF(0, -size * 0.1));
        sail.closeSubpath();
        p.setBrush(QColor(0xf4, 0xf1, 0xea));
        p.drawPath(sail);
    };
    boat(QPointF(width * 0.25, height * 0.72), width * 0.06, QColor(0xb2, 0x3a, 0x2e));
    boat(QPointF(width * 0.45, height * 0.8), width * 0.04, QColor(0x1f, 0x3b, 0x5c));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Pictures wider than 300 px are saved as JPEG at quality 88 and smaller ones as PNG, so the
    // 240-wide thumbnails come out as PNG.
    image.save(&buffer, width > 300 ? "JPG" : "PNG", 88);
    return bytes;
}

QByteArray demoAgendaPdf()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter pdf(&buffer);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    // At 150 dpi the drawText rectangles are in device pixels, so x 100 sits about 17 mm from the
    // page edge.
    pdf.setResolution(150);
    pdf.setTitle(QStringLiteral("Demo team agenda"));
    pdf.setCreator(QStringLiteral("Tarnel demo site"));
    QPainter p(&pdf);
    QFont title = p.font();
    title.setPointSize(20);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRect(100, 100, 1000, 100), Qt::AlignLeft, QStringLiteral("Demo team agenda"));
    QFont body = p.font();
    body.setPointSize(12);
    body.setBold(false);
    p.setFont(body);
    const QStringList items{QStringLiteral("1. Stand-up at 10:30"), QStringLiteral("2. Harbour office move"),
                            QStringLiteral("3. New phone numbers for the team"),
                            QStringLiteral("4. Any other business")};
    // The items start below the title and step 60 px down each.
    int y = 260;
    for (const QString &item : items) {
        p.drawText(QRect(100, y, 1000, 60), Qt::AlignLeft, item);
        y += 60;
    }
    p.end();
    return bytes;
}

// toHtmlEscaped turns &, <, > and " into entities.
static QString escapedXml(const QString &text) { return text.toHtmlEscaped(); }

QString demoAttachmentXml(const DemoChatFile &file)
{
    // fileSize is the byte count, and thumbnail is a 0/1 flag for whether a thumbnail exists;
    // attachmentType is written as a number.
    return QStringLiteral("<attachment xmlns='%1'><fid>%2</fid><fileName>%3</fileName><fileType>%4</fileType>"
                          "<fileSize>%5</fileSize><thumbnail>%6</thumbnail><attachmentType>%7</attachmentType>"
                          "</attachment>")
        .arg(escapedXml(imNamespace()), escapedXml(file.fid), escapedXml(file.fileName), escapedXml(file.mimeType))
        .arg(file.bytes.size())
        .arg(file.thumbnail.isEmpty() ? QStringLiteral("0") : QStringLiteral("1"))
        .arg(file.attachmentType);
}

QString demoLocationXml(double latitude, double longitude)
{
    // Coordinates are written in fixed notation with six decimals, and isLive is always 0 here.
    return QStringLiteral("<location xmlns='%1' isLive='0' latitude='%2' longitude='%3'/>")
        .arg(escapedXml(imNamespace()))
        .arg(latitude, 0, 'f', 6)
        .arg(longitude, 0, 'f', 6);
}

QString withStanzaElements(QString xml, const QString &elements)
{
    // Inserts before the last closing message tag; without that tag the XML comes back unchanged.
    const int end = xml.lastIndexOf(QStringLiteral("</message>"));
    if (end >= 0)
        xml.insert(end, elements);
    return xml;
}

} // namespace tarnel::test
