/*
 * Wraps the login reply object and the login cipher, and answers each LoginResult getter by
 * looking up one key on demand. Plain texts go through text(), the three secret fields go through
 * encryptedText(), which decrypts them, and nested values go through objectIn(), so a wrong type
 * collapses to an empty object instead of failing. malformedField() walks the same keys and
 * reports the first one whose JSON type the getters would otherwise silently ignore, so a caller
 * can reject the reply. wemloSettings() reshapes one settings block into Qt values.
 */
#include "account/QVXDeviceLoginReply.h"

#include "foundation/PeerText.h"

#include <QJsonArray>

namespace tarnel {

namespace {

// Any non-string value reads as a null text, including numbers, so 1 and "1" are not the same to
// hasIMModule or serverModules.
QString stringIn(const QJsonValue &v) { return v.isString() ? v.toString() : QString(); }

// A non-object becomes an empty object, which lets chained lookups such as healthCare.homeUrl run
// without a check at each level.
QJsonObject objectIn(const QJsonValue &v) { return v.isObject() ? v.toObject() : QJsonObject(); }

// Qt values of an object, leaving its null-valued entries out (nested values are copied as they are).
QVariantMap withoutNulls(const QJsonObject &o)
{
    QVariantMap out;
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!it.value().isNull() && !it.value().isUndefined())
            out.insert(it.key(), it.value().toVariant());
    return out;
}

} // namespace

// A reply that is an array or null is stored as an empty object, and every getter then reads as
// absent.
QVXDeviceLoginReply::QVXDeviceLoginReply(const QJsonValue &reply, QVAESCryptor cryptor)
    : m_reply(objectIn(reply)), m_cryptor(std::move(cryptor))
{}

QString QVXDeviceLoginReply::decryptField(const QVAESCryptor &cryptor, const QString &cipherText)
{
    // An empty cipher text is never handed to the cryptor.
    if (cipherText.isEmpty())
        return {};
    const auto plain = cryptor.decryptString(cipherText);
    // A failed decryption gives a null text, the same as a missing field.
    return plain ? *plain : QString();
}

QString QVXDeviceLoginReply::text(const char *key) const { return stringIn(m_reply.value(QLatin1String(key))); }

QString QVXDeviceLoginReply::encryptedText(const char *key) const { return decryptField(m_cryptor, text(key)); }

// Only token, sipUser and sipSecret are decrypted; every other text is taken as sent.
QString QVXDeviceLoginReply::token() const { return encryptedText("token"); }
QString QVXDeviceLoginReply::userExtension() const { return text("extension"); }
QString QVXDeviceLoginReply::sipUser() const { return encryptedText("sipUser"); }
QString QVXDeviceLoginReply::sipSecret() const { return encryptedText("sipSecret"); }
QString QVXDeviceLoginReply::serverVersion() const { return text("serverVersion"); }
QString QVXDeviceLoginReply::serverType() const { return text("serverType"); }
QString QVXDeviceLoginReply::fullName() const
{
    // Shown in the side menu: a line break or terminal escape from the server has no business there, nor a
    // bidi override or zero-width character that makes the name read as another.
    return PeerText::withoutHiddenControls(text("fullname"));
}
QString QVXDeviceLoginReply::codecs() const { return text("codec"); }
QString QVXDeviceLoginReply::serverPort() const { return text("serverPort"); }
QString QVXDeviceLoginReply::encryption() const { return text("encryption"); }
QString QVXDeviceLoginReply::loginProtocol() const { return text("protocol"); }

QString QVXDeviceLoginReply::healthCareHomeUrl() const
{
    return stringIn(objectIn(m_reply.value(QLatin1String("healthCare"))).value(QLatin1String("homeUrl")));
}

bool QVXDeviceLoginReply::hasIMModule() const
{
    // Only the exact text "1" turns the module on; a boolean true or the number 1 reads as off.
    return stringIn(objectIn(m_reply.value(QLatin1String("serverModule"))).value(QLatin1String("IM")))
        == QLatin1String("1");
}

QString QVXDeviceLoginReply::primaryServer() const { return text("primaryServerIp"); }
QString QVXDeviceLoginReply::backupServer() const { return text("backupServerIp"); }
QString QVXDeviceLoginReply::serverGmtOffset() const { return text("serverGmtOffset"); }
QString QVXDeviceLoginReply::representative() const { return text("representative"); }

QStringList QVXDeviceLoginReply::serverModules() const
{
    const QJsonObject modules = objectIn(m_reply.value(QLatin1String("serverModule")));
    QStringList on;
    // QJsonObject iterates in sorted key order, so {"IM":"1","CMS":"0","Fax":"1"} gives
    // ["Fax","IM"].
    for (auto it = modules.begin(); it != modules.end(); ++it)
        if (stringIn(it.value()) == QLatin1String("1"))
            on.append(it.key());
    return on;
}

QVariantMap QVXDeviceLoginReply::aclPermission() const
{
    return withoutNulls(objectIn(m_reply.value(QLatin1String("aclPermission"))));
}

QStringList QVXDeviceLoginReply::cmsServerIds() const
{
    const QJsonValue ids = objectIn(m_reply.value(QLatin1String("serverCMSInfo"))).value(QLatin1String("serverId"));
    QStringList out;
    if (!ids.isArray())
        return out;
    // Non-text identifiers are skipped, not converted: ["a", 7, "b"] gives ["a", "b"].
    for (const QJsonValue &id : ids.toArray())
        if (id.isString())
            out.append(id.toString());
    return out;
}

// The match is exact and case-sensitive, so "2fa" does not ask for a second factor.
bool QVXDeviceLoginReply::requireTwoFactorAuth() const { return text("loginType") == QLatin1String("2FA"); }

bool QVXDeviceLoginReply::verificationCodeInvalid() const
{
    const QJsonValue valid = m_reply.value(QLatin1String("valid"));
    // Only an explicit false marks the code invalid; a missing or non-boolean "valid" reads as not
    // invalid.
    return valid.isBool() && !valid.toBool();
}

QString QVXDeviceLoginReply::targetEmail() const
{
    const QJsonObject email = objectIn(objectIn(m_reply.value(QLatin1String("method"))).value(QLatin1String("email")));
    return stringIn(email.value(QLatin1String("target")));
}

int QVXDeviceLoginReply::verificationCodeExpiration() const
{
    // The platform has not said where the code's lifetime travels; the address's own key is read as a
    // number, which in practice (an address) leaves the default of ten.
    const QJsonObject email = objectIn(objectIn(m_reply.value(QLatin1String("method"))).value(QLatin1String("email")));
    const QJsonValue v = email.value(QLatin1String("target"));
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Numbers outside 1 to a million fall back to ten; a fraction inside the range is
        // truncated, so 2.7 gives 2.
        if (d >= 1 && d <= 1e6)
            return int(d);
    }
    return 10;
}

QString QVXDeviceLoginReply::malformedField() const
{
    // Null and missing keys pass everywhere; only a present value of the wrong type is reported.
    const auto present = [](const QJsonValue &v) { return !v.isNull() && !v.isUndefined(); };
    // The order of the checks decides which name comes back when several fields are wrong:
    // top-level texts first, then objects, then "valid", then the nested fields.
    for (const char *key : {"token", "extension", "sipUser", "sipSecret", "serverVersion", "serverType", "fullname",
                            "codec", "serverPort", "encryption", "protocol", "primaryServerIp", "backupServerIp",
                            "serverGmtOffset", "representative", "loginType"}) {
        const QJsonValue v = m_reply.value(QLatin1String(key));
        if (present(v) && !v.isString())
            return QString::fromLatin1(key);
    }
    for (const char *key : {"serverModule", "aclPermission", "serverCMSInfo", "healthCare", "method"}) {
        const QJsonValue v = m_reply.value(QLatin1String(key));
        if (present(v) && !v.isObject())
            return QString::fromLatin1(key);
    }
    if (const QJsonValue v = m_reply.value(QLatin1String("valid")); present(v) && !v.isBool())
        return QStringLiteral("valid");
    // When serverCMSInfo is itself not an object, this finds nothing, because the object loop
    // above has already reported it.
    const QJsonValue ids = objectIn(m_reply.value(QLatin1String("serverCMSInfo"))).value(QLatin1String("serverId"));
    if (present(ids)) {
        if (!ids.isArray())
            return QStringLiteral("serverCMSInfo.serverId");
        // One non-text element is enough: ["a", 7] reports "serverCMSInfo.serverId", although
        // cmsServerIds would still return ["a"].
        for (const QJsonValue &id : ids.toArray())
            if (!id.isString())
                return QStringLiteral("serverCMSInfo.serverId");
    }
    const QJsonValue homeUrl = objectIn(m_reply.value(QLatin1String("healthCare"))).value(QLatin1String("homeUrl"));
    if (present(homeUrl) && !homeUrl.isString())
        return QStringLiteral("healthCare.homeUrl");
    // A null text means every checked field has an acceptable type.
    return {};
}

QVariantMap QVXDeviceLoginReply::wemloSettings() const
{
    const QJsonObject wemlo = objectIn(m_reply.value(QLatin1String("wemlo")));
    QVariantMap out;
    for (auto it = wemlo.begin(); it != wemlo.end(); ++it) {
        const QString &key = it.key();
        const QJsonValue &value = it.value();
        // The profile is left out whatever its value.
        if (value.isNull() || value.isUndefined() || key == QLatin1String("profile"))
            continue;
        if (key == QLatin1String("broadcastlist") && value.isArray()) {
            QVariantList lists;
            for (const QJsonValue &entry : value.toArray()) {
                // A non-object entry still adds an empty map, so the list keeps its length.
                const QJsonObject o = objectIn(entry);
                QVariantMap cut;
                // Only the name and description survive: {"group_name":"Sales","group_id":5}
                // becomes {"group_name":"Sales"}.
                for (const char *field : {"group_name", "group_desc"}) {
                    const QJsonValue f = o.value(QLatin1String(field));
                    if (!f.isNull() && !f.isUndefined())
                        cut.insert(QLatin1String(field), f.toVariant());
                }
                lists.append(cut);
            }
            out.insert(key, lists);
        } else if (key == QLatin1String("blocklist") && value.isArray()) {
            QVariantList blocked;
            for (const QJsonValue &entry : value.toArray())
                blocked.append(entry.isObject() ? QVariant(withoutNulls(entry.toObject())) : entry.toVariant());
            out.insert(key, blocked);
        } else {
            // Every other key is copied unchanged, and so are broadcast or block lists that are
            // not arrays.
            out.insert(key, value.toVariant());
        }
    }
    return out;
}

} // namespace tarnel
