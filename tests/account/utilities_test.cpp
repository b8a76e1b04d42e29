/*
 * Checks the static helpers of QVUtilities with table-driven cases: sniffing leading bytes into
 * MIME types, mapping file extensions to QVFileType, fixed identity prefixes, and formatting and
 * validating phone numbers. Each table test loops over its cases and streams the failing input
 * (hex bytes, extension, or number with locale name) into the failure message, so one run reports
 * every wrong case. The region test writes the shared StandardDefaults region setting several
 * times in a row, so each of its assertions depends on the value the step before left, and it
 * requires the setting to start absent.
 */
#include "account/QVUtilities.h"
#include "foundation/UserDefaults.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>

#include <gtest/gtest.h>

using namespace tarnel;

TEST(QVUtilities, MIMETypeFromLeadingBytes)
{
    // Pairs raw input bytes with the expected MIME name. The QByteArray(pointer, length) form
    // keeps embedded zero bytes, which a plain C string literal would cut off at the first zero.
    struct Case {
        QByteArray data;
        const char *mime;
    };
    // Covers truncated signatures (a four-byte PNG prefix still counts), texts whose first byte is
    // shared with a signature, and both the empty and the null QByteArray, which must both fall
    // back to application/octet-stream.
    const Case cases[] = {
        {QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "image/jpeg"},
        {QByteArray("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {QByteArray("\x89PNG", 4), "image/png"},
        {"GIF89a", "image/gif"},
        {"GIF87a", "image/gif"},
        {QByteArray("II*\0\x08\0\0\0", 8), "image/tiff"},
        {QByteArray("MM\0*\0\0\0\x08", 8), "image/tiff"},
        {"%PDF-1.7\n", "application/pdf"},
        {"F", "text/plain"},
        {"From: somebody", "text/plain"},
        // One matching byte is not a signature: ordinary texts stay generic.
        {"Meeting notes", "application/octet-stream"},
        {"Invoice 42", "application/octet-stream"},
        {"Good morning", "application/octet-stream"},
        {"%hello", "application/octet-stream"},
        {QByteArray("\xFF\xFE", 2), "application/octet-stream"},
        {QByteArray("\x89", 1), "application/octet-stream"},
        {"hello", "application/octet-stream"},
        {QByteArray("", 0), "application/octet-stream"},
        {QByteArray(), "application/octet-stream"},
    };
    // toHex() puts the input into the failure message even when its bytes are unprintable.
    for (const Case &c : cases)
        EXPECT_EQ(QVUtilities::MIMETypeForData(c.data), QString::fromLatin1(c.mime)) << c.data.toHex().constData();
}

// Sniffs bytes written by Qt's own encoders instead of hand-written prefixes, so real headers from
// QImage and QPdfWriter are covered as well.
TEST(QVUtilities, MIMETypeOfRealFiles)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    for (const auto &[format, mime] : {std::pair{"PNG", "image/png"}, std::pair{"JPG", "image/jpeg"}}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // Stopping here if Qt has no encoder for the format avoids reporting a misleading MIME
        // mismatch on an empty buffer.
        ASSERT_TRUE(image.save(&buffer, format));
        EXPECT_EQ(QVUtilities::MIMETypeForData(bytes), QString::fromLatin1(mime)) << format;
    }
    QByteArray pdf;
    {
        // The inner scope destroys the painter and then the writer before the check, which ends
        // the document and writes it into the buffer; checking inside the scope would look at
        // unfinished output.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        QPainter painter(&writer);
        painter.drawText(100, 100, "page");
    }
    EXPECT_EQ(QVUtilities::MIMETypeForData(pdf), "application/pdf");
}

TEST(QVUtilities, FileTypeFromExtension)
{
    struct Case {
        QString extension;
        QVFileType type;
    };
    // Matching ignores letter case ("pdf", "PDF" and "Pdf" all give PDF). A leading dot, a
    // compound extension, an empty or null string, and an image extension all give
    // QVFileTypeOther.
    const Case cases[] = {
        {"pdf", QVFileTypePDF},   {"PDF", QVFileTypePDF},       {"Pdf", QVFileTypePDF},    {"mp3", QVFileTypeAudio},
        {"RM", QVFileTypeAudio},  {"ram", QVFileTypeAudio},     {"m4a", QVFileTypeAudio},  {"mpa", QVFileTypeAudio},
        {"3gp", QVFileTypeVideo}, {"MOV", QVFileTypeVideo},     {"wmv", QVFileTypeVideo},  {"docx", QVFileTypeText},
        {"xml", QVFileTypeText},  {"HTML", QVFileTypeText},     {"tex", QVFileTypeText},   {"jpeg", QVFileTypeOther},
        {"", QVFileTypeOther},    {QString(), QVFileTypeOther}, {".pdf", QVFileTypeOther}, {"tar.gz", QVFileTypeOther},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVUtilities::fileTypeForExtension(c.extension), c.type) << c.extension.toStdString();
}

TEST(QVUtilities, IdentityPrefixes)
{
    EXPECT_EQ(QVUtilities::userPrefixForSMS(), "sms_");
    // The flag picks one of the two phonebook prefixes: true gives "system_" and false gives
    // "native_".
    EXPECT_EQ(QVUtilities::phonebookIdentifierPrefix(true), "system_");
    EXPECT_EQ(QVUtilities::phonebookIdentifierPrefix(false), "native_");
}

TEST(QVUtilities, FormatsNumbersToE164ForTheLocaleRegion)
{
    // Each locale's territory supplies the region used to read national numbers, for example the
    // Netherlands turns "06 12345678" into +31612345678.
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale nl(QLocale::Dutch, QLocale::Netherlands);
    const QLocale gb(QLocale::English, QLocale::UnitedKingdom);
    const QLocale hk(QLocale::English, QLocale::HongKong);
    const QLocale eg(QLocale::Arabic, QLocale::Egypt);
    struct Case {
        QString number;
        QLocale locale;
        const char *e164;
    };
    const Case cases[] = {
        {"(650) 253-0000", us, "+16502530000"},
        {"650 253 0000", us, "+16502530000"},
        {"06 12345678", nl, "+31612345678"},
        {"020 7946 0958", gb, "+442079460958"},
        // Already international: only the plus sign and the digits are kept, the number is not parsed.
        {"+44 20-7946 0958", us, "+442079460958"},
        {"+1 (555) 0100", nl, "+15550100"},
        // A plus sign in the middle is kept where it is.
        {"12+34", us, "12+34"},
        // Anything but digits, "+", "(", ")", "-" and spaces means it is not a number.
        {"555.1234", us, ""},
        {"555-CALL-NOW", us, ""},
        {"123*4", us, ""},
        {"123#", us, ""},
        {"12/34", us, ""},
        // A number the library cannot parse keeps its national form behind the country code.
        {"0123", hk, "+8520123"},
        {"1", us, "+11"},
        // Digits of other scripts count as digits.
        {QString::fromUtf8("٠١٠٠١٢٣٤٥٦٧"), eg, "+201001234567"},
        // Nothing to format: no digits at all.
        {"", us, ""},
        {" - ", us, ""},
        {"+", us, ""},
        {"( )", gb, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVUtilities::formatNumberToE164WithNumber(c.number, c.locale), QString::fromUtf8(c.e164))
            << c.number.toStdString() << " in " << c.locale.name().toStdString();
    // With an explicit locale, formatNumber gives the same E.164 result as
    // formatNumberToE164WithNumber.
    EXPECT_EQ(QVUtilities::formatNumber("650 253 0000", us), "+16502530000");
    // Without a locale argument, formatNumber behaves exactly as if QLocale::system() were passed.
    EXPECT_EQ(QVUtilities::formatNumber("650 253 0000"), QVUtilities::formatNumber("650 253 0000", QLocale::system()));
}

TEST(QVUtilities, LocaleWithoutRegionFormatsNothingUnlessARegionIsSet)
{
    const QLocale c = QLocale::c();
    // Precondition: the C locale has no territory, so any region must come from the default-region
    // setting.
    ASSERT_EQ(c.territory(), QLocale::AnyTerritory);
    // No country is guessed: a Dutch mobile number read as American would become someone else's number.
    ASSERT_FALSE(StandardDefaults().has(QVUtilities::defaultRegionSettingKey()));
    EXPECT_EQ(QVUtilities::regionCodeForLocale(c), "");
    // Nothing is formatted while no region is known, not even "+31 6 12345678", which keeps its
    // digits under the US locale in the previous test.
    for (const char *number : {"0612345678", "650 253 0000", "(202) 555-0143", "1", "+31 6 12345678"})
        EXPECT_EQ(QVUtilities::formatNumberToE164WithNumber(number, c), "") << number;

    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "US");
    EXPECT_EQ(QVUtilities::regionCodeForLocale(c), "US");
    EXPECT_EQ(QVUtilities::formatNumber("650 253 0000", c), "+16502530000") << "a chosen region is used";

    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "de");
    // The stored region code is upper-cased: "de" is reported as "DE".
    EXPECT_EQ(QVUtilities::regionCodeForLocale(c), "DE");
    EXPECT_EQ(QVUtilities::formatNumber("030 1234567", c), "+49301234567");
    EXPECT_EQ(QVUtilities::regionCodeForLocale(QLocale(QLocale::French, QLocale::France)), "FR")
        << "a locale with a region wins over the setting";

    // A region that is switched off, or unknown to the library, formats nothing.
    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "");
    EXPECT_EQ(QVUtilities::formatNumber("030 1234567", c), "");
    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "ZZ");
    // "ZZ" is taken as a region the library does not know, so formatting gives an empty string.
    EXPECT_EQ(QVUtilities::formatNumber("030 1234567", c), "");
}

TEST(QVUtilities, ValidatesNumbers)
{
    EXPECT_TRUE(QVUtilities::isValidNumberWithNumber("+1 650-253-0000", "US"));
    // An international number is valid whatever default region is passed.
    EXPECT_TRUE(QVUtilities::isValidNumberWithNumber("+44 20 7946 0958", "US"));
    EXPECT_FALSE(QVUtilities::isValidNumberWithNumber("+1 555", "US"));
    // A dot makes the number invalid even when its digits would form a valid number.
    EXPECT_FALSE(QVUtilities::isValidNumberWithNumber("+44 20 7946.0958", "GB"));
    EXPECT_FALSE(QVUtilities::isValidNumberWithNumber("call me", "US"));
    EXPECT_FALSE(QVUtilities::isValidNumberWithNumber("", "US"));
}
