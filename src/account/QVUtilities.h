#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>

namespace tarnel {

// The icon family of an attached file.
enum QVFileType {
    QVFileTypePDF = 0,
    QVFileTypeAudio = 1,
    QVFileTypeVideo = 2,
    QVFileTypeText = 3,
    QVFileTypeOther = 4,
};

// Small helpers that the chat store, the chat engine, the directory and the chat screens share. Stateless
// apart from libphonenumber's own shared instance; every function is safe from any thread.
class QVUtilities
{
public:
    // The MIME type of an attachment from its leading bytes: JPEG, PNG, GIF, TIFF and PDF by their signatures,
    // "text/plain" for data starting with 'F', "application/octet-stream" for anything else and for no data.
    static QString MIMETypeForData(const QByteArray &data);
    // The file kind of a file-name extension (without the dot), compared case-insensitively.
    static QVFileType fileTypeForExtension(const QString &extension);

    // "sms_": the chat identity of an external SMS user is this prefix and the digits of the E.164 number.
    static QString userPrefixForSMS();
    // "system_" for identifiers from the server phonebook, "native_" for the local address book.
    static QString phonebookIdentifierPrefix(bool serverPhonebook);

    // The number in E.164 form for the region of the user's current locale, or "" when it cannot be formatted.
    static QString formatNumber(const QString &number);
    static QString formatNumber(const QString &number, const QLocale &locale);
    static QString formatNumberToE164WithNumber(const QString &number, const QLocale &locale);
    // Whether the number is a valid number of the device's region.
    static bool isValidNumberWithNumber(const QString &number, const QString &regionCode);

    // The region numbers are read in: the locale's own territory, else the "default region" setting of the
    // standard domain (a two-letter code), else none. A C/POSIX locale names no territory: unless the user
    // set a region, every number then formats to "".
    static QString regionCodeForLocale(const QLocale &locale);
    static const QString &defaultRegionSettingKey();
};

} // namespace tarnel
