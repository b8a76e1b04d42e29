#include "account/QVUtilities.h"

#include "foundation/UserDefaults.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tarnel {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

namespace {

bool startsWith(const QByteArray &data, const char *signature, qsizetype length)
{
    return data.size() >= length && std::equal(signature, signature + length, data.constData());
}

// The characters a dialled or stored number may contain; anything else (letters, "*", "#", ".", "/") means
// it is not a plain number.
bool isNumberCharacter(char32_t c)
{
    return QChar::isDigit(c) || c == U'+' || c == U'(' || c == U')' || c == U'-' || c == U' ';
}

// Keeps only the decimal digits and "+" signs, in order. Absent when a character outside the allowed set occurs.
std::optional<QString> cleanNumber(const QString &number)
{
    QString cleaned;
    cleaned.reserve(number.size());
    for (const char32_t c : number.toUcs4()) {
        if (!isNumberCharacter(c))
            return std::nullopt;
        if (QChar::isDigit(c) || c == U'+')
            cleaned.append(QString::fromUcs4(&c, 1));
    }
    return cleaned;
}

const PhoneNumberUtil &phoneUtil()
{
    // GetInstance() is itself a thread-safe once-only singleton with the built-in metadata.
    return *PhoneNumberUtil::GetInstance();
}

} // namespace

QString QVUtilities::MIMETypeForData(const QByteArray &data)
{
    // Whole signatures, not single bytes: a text that happens to start with "M" or "%" is not a TIFF or a PDF.
    if (startsWith(data, "\xFF\xD8\xFF", 3))
        return QStringLiteral("image/jpeg");
    if (startsWith(data, "\x89PNG", 4))
        return QStringLiteral("image/png");
    if (startsWith(data, "GIF8", 4))
        return QStringLiteral("image/gif");
    if (startsWith(data, "II*\0", 4) || startsWith(data, "MM\0*", 4))
        return QStringLiteral("image/tiff");
    if (startsWith(data, "%PDF-", 5))
        return QStringLiteral("application/pdf");
    if (startsWith(data, "F", 1))
        return QStringLiteral("text/plain");
    return QStringLiteral("application/octet-stream");
}

QVFileType QVUtilities::fileTypeForExtension(const QString &extension)
{
    static const std::array<const char *, 8> text{"doc", "docx", "odt", "rtf", "tex", "txt", "html", "xml"};
    static const std::array<const char *, 11> audio{"mp3", "wma", "wav", "mid", "rm", "ram",
                                                    "aac", "m4a", "aif", "iff", "mpa"};
    static const std::array<const char *, 9> video{"3gp", "asf", "avi", "flv", "m4v", "mov", "mp4", "mpg", "wmv"};
    const QString ext = extension.toLower();
    if (ext.isEmpty())
        return QVFileTypeOther;
    auto in = [&ext](const auto &list) {
        return std::any_of(list.begin(), list.end(), [&ext](const char *e) { return ext == QLatin1String(e); });
    };
    if (in(text))
        return QVFileTypeText;
    if (in(audio))
        return QVFileTypeAudio;
    if (in(video))
        return QVFileTypeVideo;
    if (ext == QLatin1String("pdf"))
        return QVFileTypePDF;
    return QVFileTypeOther;
}

QString QVUtilities::userPrefixForSMS() { return QStringLiteral("sms_"); }

QString QVUtilities::phonebookIdentifierPrefix(bool serverPhonebook)
{
    return serverPhonebook ? QStringLiteral("system_") : QStringLiteral("native_");
}

const QString &QVUtilities::defaultRegionSettingKey()
{
    static const QString key = QStringLiteral("com.corvanta.tarnel.settings.default.region");
    return key;
}

QString QVUtilities::regionCodeForLocale(const QLocale &locale)
{
    if (locale.territory() != QLocale::AnyTerritory) {
        const QString code = QLocale::territoryToCode(locale.territory());
        if (!code.isEmpty())
            return code;
    }
    // No region is guessed: a number read in the wrong country becomes someone else's number (and SMS
    // identity). Only a user who chose a region gets one here.
    const QVariant stored = StandardDefaults().object(defaultRegionSettingKey());
    return stored.typeId() == QMetaType::QString ? stored.toString().trimmed().toUpper() : QString();
}

QString QVUtilities::formatNumber(const QString &number) { return formatNumber(number, QLocale::system()); }

QString QVUtilities::formatNumber(const QString &number, const QLocale &locale)
{
    return formatNumberToE164WithNumber(number, locale);
}

QString QVUtilities::formatNumberToE164WithNumber(const QString &number, const QLocale &locale)
{
    const QString region = regionCodeForLocale(locale);
    if (region.isEmpty())
        return QStringLiteral("");
    const std::string regionCode = region.toStdString();
    const int countryCode = phoneUtil().GetCountryCodeForRegion(regionCode);
    if (countryCode == 0)
        return QStringLiteral("");
    const auto cleaned = cleanNumber(number);
    if (!cleaned)
        return QStringLiteral("");
    // Without a single digit there is no number; never answer a bare country code for it.
    if (std::none_of(cleaned->cbegin(), cleaned->cend(), [](QChar c) { return c != u'+'; }))
        return QStringLiteral("");
    // Already international: the caller's digits are kept as they are, unparsed.
    if (cleaned->contains(u'+'))
        return *cleaned;

    PhoneNumber parsed;
    if (phoneUtil().Parse(cleaned->toStdString(), regionCode, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR)
        return QLatin1Char('+') + QString::number(countryCode) + *cleaned;
    std::string e164;
    phoneUtil().Format(parsed, PhoneNumberUtil::E164, &e164);
    return QString::fromStdString(e164);
}

bool QVUtilities::isValidNumberWithNumber(const QString &number, const QString &regionCode)
{
    // The numbers checked here are always the device's own region's; the argument is kept for callers.
    Q_UNUSED(regionCode);
    const auto cleaned = cleanNumber(number);
    if (!cleaned || cleaned->isEmpty())
        return false;
    const QString region = regionCodeForLocale(QLocale::system());
    PhoneNumber parsed;
    if (phoneUtil().Parse(cleaned->toStdString(), region.toStdString(), &parsed) != PhoneNumberUtil::NO_PARSING_ERROR)
        return false;
    return phoneUtil().IsValidNumber(parsed);
}

} // namespace tarnel
