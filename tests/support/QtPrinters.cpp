#include "support/QtPrinters.h"

// Only the declaration of the store's object identity (a table and a row number), no code of the store: the
// kit stays below every layer, and printing an identity does not need the store linked.
#include "chatstore/StoreTypes.h"
#include "foundation/XmlElement.h"

#include <QByteArray>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QVariant>

#include <ostream>

namespace {

// A text in double quotes as C would write it: quotes, backslashes and control characters escaped, everything
// else (any script, emoji) as itself in UTF-8, so the message shows the text a reader would see.
void printQuoted(QStringView s, std::ostream *os)
{
    QString out;
    out.reserve(s.size() + 2);
    out += u'"';
    for (const QChar c : s) {
        switch (c.unicode()) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += u'"';
    *os << out.toStdString();
}

bool isUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(bytes);
    return !decoder.hasError();
}

std::string compactJson(const QJsonDocument &document) { return document.toJson(QJsonDocument::Compact).toStdString(); }

} // namespace

void PrintTo(const QString &s, std::ostream *os)
{
    if (s.isNull())
        *os << "(null)";
    else
        printQuoted(s, os);
}

void PrintTo(QStringView s, std::ostream *os) { printQuoted(s, os); }

void PrintTo(QChar c, std::ostream *os)
{
    *os << '\'' << QString(c).toStdString() << "' (U+" << QString::number(c.unicode(), 16).toUpper().toStdString()
        << ')';
}

void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        *os << (i ? ", " : " ");
        PrintTo(list.at(i), os);
    }
    *os << (list.isEmpty() ? "}" : " }");
}

// UTF-8 bytes (most of what tests compare: XML, JSON, protocol lines) as text; anything else byte by byte.
void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    if (bytes.isNull()) {
        *os << "(null)";
        return;
    }
    if (isUtf8(bytes)) {
        printQuoted(QString::fromUtf8(bytes), os);
        return;
    }
    std::string out = "\"";
    static const char hex[] = "0123456789abcdef";
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b >= 0x20 && b < 0x7f) {
            out += char(b);
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    out += "\" (" + std::to_string(bytes.size()) + " bytes, not UTF-8)";
    *os << out;
}

void PrintTo(const QVariant &value, std::ostream *os)
{
    if (!value.isValid()) {
        *os << "QVariant(invalid)";
        return;
    }
    *os << value.typeName() << '(';
    switch (value.typeId()) {
    case QMetaType::QString: PrintTo(value.toString(), os); break;
    case QMetaType::QByteArray: PrintTo(value.toByteArray(), os); break;
    case QMetaType::QStringList: PrintTo(value.toStringList(), os); break;
    case QMetaType::QVariantList: *os << testing::PrintToString(value.toList()); break;
    case QMetaType::QVariantMap: PrintTo(value.toMap(), os); break;
    case QMetaType::QVariantHash: PrintTo(value.toHash(), os); break;
    case QMetaType::QJsonValue: PrintTo(value.toJsonValue(), os); break;
    case QMetaType::QJsonObject: PrintTo(value.toJsonObject(), os); break;
    case QMetaType::QJsonArray: PrintTo(value.toJsonArray(), os); break;
    case QMetaType::Bool: *os << (value.toBool() ? "true" : "false"); break;
    default:
        if (value.isNull()) {
            *os << "null";
        } else if (value.canConvert<QString>()) {
            *os << value.toString().toStdString();
        } else {
            // Qt's own debug form covers the types above it has (dates, URLs, geometry, our meta types).
            QString text;
            QDebug(&text).nospace().noquote() << value;
            *os << text.toStdString();
        }
    }
    *os << ')';
}

void PrintTo(const QJsonValue &value, std::ostream *os)
{
    if (value.isUndefined()) {
        *os << "undefined";
        return;
    }
    // A scalar is JSON text only inside a container: the one-element array's brackets come off.
    const std::string text = compactJson(QJsonDocument(QJsonArray{value}));
    *os << text.substr(1, text.size() - 2);
}

void PrintTo(const QJsonObject &object, std::ostream *os) { *os << compactJson(QJsonDocument(object)); }

void PrintTo(const QJsonArray &array, std::ostream *os) { *os << compactJson(QJsonDocument(array)); }

void PrintTo(const QJsonDocument &document, std::ostream *os)
{
    if (document.isNull())
        *os << "(null JSON document)";
    else
        *os << compactJson(document);
}

std::ostream &operator<<(std::ostream &os, const QString &s) { return os << s.toStdString(); }

namespace tarnel {

void PrintTo(const XmlElement &element, std::ostream *os)
{
    if (element.isNull())
        *os << "(null element)";
    else
        *os << element.toString().toStdString();
}

} // namespace tarnel

namespace tarnel::chatstore {

void PrintTo(const ObjectId &id, std::ostream *os)
{
    const char *table = "?";
    switch (id.table) {
    case Table::Contact: table = "Contact"; break;
    case Table::ExternalNumber: table = "ExternalNumber"; break;
    case Table::Conversation: table = "Conversation"; break;
    case Table::Message: table = "Message"; break;
    case Table::Attachment: table = "Attachment"; break;
    case Table::BlockItem: table = "BlockItem"; break;
    case Table::Count: table = nullptr; break;
    }
    if (!table || id.isNull())
        *os << "ObjectId(null)";
    else
        *os << "ObjectId(" << table << ", row " << id.row << ')';
}

} // namespace tarnel::chatstore
