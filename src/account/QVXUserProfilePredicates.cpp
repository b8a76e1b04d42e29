// What the server's version, modules and permission object switch on.
#include "account/QVXUserProfile.h"

#include "foundation/NumericCompare.h"

namespace tarnel {

namespace {

QString v(const char *text) { return QString::fromLatin1(text); }

// A decimal port number made only of ASCII digits.
std::optional<quint16> decimalPort(const QString &text)
{
    // Empty text is refused, and so is text longer than 10 characters. Leading zeros are accepted,
    // so "0080" gives 80.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    quint32 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // The range check runs after each digit, so the value never exceeds 655359 (65535 * 10 +
        // 9) and cannot overflow quint32. For example, "65536" is refused at its last digit.
        value = value * 10 + quint32(c.unicode() - u'0');
        if (value > 65535)
            return std::nullopt;
    }
    return quint16(value);
}

} // namespace

// `hasVersion` is true for any non-null version, even an empty one. With no version the result is
// 0, which the callers read as "equal". So the `>=`, `==` and `<=` predicates hold when the server
// version is unknown, while `>` and `<` check `has` and do not.
int QVXUserProfile::compareVersion(const QString &version, bool *hasVersion) const
{
    *hasVersion = !m_serverVersion.isNull();
    return *hasVersion ? tarnel::compareNumeric(m_serverVersion, version) : 0;
}

bool QVXUserProfile::isCurrentVersionGreaterThanOrEqualTo(const QString &version) const
{
    bool has = false;
    // With no server version this is true, because `compareVersion` returns 0.
    return compareVersion(version, &has) >= 0;
}

bool QVXUserProfile::isCurrentVersionGreaterThan(const QString &version) const
{
    bool has = false;
    const int c = compareVersion(version, &has);
    // False when the server version is unknown.
    return has && c > 0;
}

bool QVXUserProfile::isCurrentVersionEqualTo(const QString &version) const
{
    bool has = false;
    // True when the server version is unknown, since the comparison result is then 0.
    return compareVersion(version, &has) == 0;
}

bool QVXUserProfile::isCurrentVersionLessThan(const QString &version) const
{
    bool has = false;
    const int c = compareVersion(version, &has);
    // False when the server version is unknown, so the `isLowerThan` checks below never fire
    // without a version.
    return has && c < 0;
}

bool QVXUserProfile::isCurrentVersionLessThanOrEqualTo(const QString &version) const
{
    bool has = false;
    // True when the server version is unknown.
    return compareVersion(version, &has) <= 0;
}

bool QVXUserProfile::isLowerThan312() const { return isCurrentVersionLessThan(v("3.1.2")); }
bool QVXUserProfile::isLowerThan320() const { return isCurrentVersionLessThan(v("3.2")); }
bool QVXUserProfile::isLowerThan430() const { return isCurrentVersionLessThan(v("4.3")); }
bool QVXUserProfile::is4OrHigher() const { return isCurrentVersionGreaterThanOrEqualTo(v("4")); }
bool QVXUserProfile::hasMeetMeConference() const { return isCurrentVersionGreaterThanOrEqualTo(v("4.2")); }
bool QVXUserProfile::hasClusteringSupport() const
{
    // Needs both a recent enough version and a non-empty backup server. A null version passes the
    // first half, so the backup server alone decides.
    return isCurrentVersionGreaterThanOrEqualTo(v("4.3")) && !m_backupServer.isEmpty();
}
bool QVXUserProfile::hasVirtualMeeting() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.0")); }
bool QVXUserProfile::hasCallPulling() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.0")); }
bool QVXUserProfile::hasGroupCall() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.2")); }
bool QVXUserProfile::hasFavoriteContact() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.2")); }
bool QVXUserProfile::hasBlockList() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.2")); }
bool QVXUserProfile::hasServerControlMessageNotification() const
{
    return isCurrentVersionGreaterThanOrEqualTo(v("5.2"));
}
bool QVXUserProfile::hasExtra() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.2")); }
bool QVXUserProfile::hasGroupMessageStateChange() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.2")); }
// Wraps a Latin-1 literal in a QString for the version strings and module names compared below.
bool QVXUserProfile::hasPhonebookGroupHierarchy() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.2")); }
bool QVXUserProfile::isPTTSampleRate16000() const { return isCurrentVersionGreaterThanOrEqualTo(v("5.1")); }
bool QVXUserProfile::hasLogDownloadOptionOnLocalServer() const
{
    return isCurrentVersionGreaterThanOrEqualTo(v("5.3"));
}
// Module checks look for the exact module name in `m_serverModules` and do not depend on the
// version.
bool QVXUserProfile::hasPTTModule() const { return m_serverModules.contains(v("PushToTalk")); }
bool QVXUserProfile::hasBMSModule() const { return m_serverModules.contains(v("BMS")); }
bool QVXUserProfile::hasSMSModule() const { return m_serverModules.contains(v("SMS")); }

quint16 QVXUserProfile::xmppPrimaryPort() const
{
    // With no CMS server ids the standard XMPP port is used.
    if (m_cmsServerIds.isEmpty())
        return 5222;
    // The port is "120" followed by the first server id. Id "3" gives 1203, while id "999" gives
    // 120999, which is above 65535 and falls back to 5222, as does an id with any non-digit.
    return decimalPort(v("120") + m_cmsServerIds.first()).value_or(5222);
}

// Reads an ACL entry, or with `inner` a key inside that entry's map. A missing entry, a non-map
// entry when `inner` is given, or a non-string value all yield `fallback`. A string "1" also
// yields `fallback`, and any other string yields false. For example, `{"Phonebook": {"add": "0"}}`
// makes `allowPhonebookAdd` false, while `{"Phonebook": "1"}` leaves `allowPhonebookAdd` at its
// fallback of true because the entry is not a map.
bool QVXUserProfile::permission(const char *entry, const char *inner, bool fallback) const
{
    QVariant value = m_aclPermission.value(QString::fromLatin1(entry));
    if (inner) {
        if (value.typeId() != QMetaType::QVariantMap)
            return fallback;
        value = value.toMap().value(QString::fromLatin1(inner));
    }
    if (value.typeId() != QMetaType::QString)
        return fallback;
    // A grant never lifts what the server's version or modules rule out.
    return value.toString() == u"1" ? fallback : false;
}

// The fallback here is a version check, so with the rule above an ACL grant cannot enable
// conferencing on an older server.
bool QVXUserProfile::allowConference() const { return permission("Conference", nullptr, hasMeetMeConference()); }
// Chat is gated on `m_hasIMModule` rather than the module list checked by the `has...Module`
// methods.
bool QVXUserProfile::allowChat() const { return permission("InstantMessaging", nullptr, m_hasIMModule); }
bool QVXUserProfile::allowNumberingPlan() const { return permission("NumberingPlan", nullptr, true); }
bool QVXUserProfile::allowCallForwardingView() const { return permission("NumberCallForward", "view", true); }
bool QVXUserProfile::allowCallForwardingAdd() const { return permission("NumberCallForward", "add", true); }
bool QVXUserProfile::allowCallForwardingDelete() const { return permission("NumberCallForward", "delete", true); }
bool QVXUserProfile::allowCorporatePhonebook() const { return permission("CorporatePhonebook", "view", true); }
bool QVXUserProfile::allowPhonebook() const { return permission("Phonebook", "view", true); }
bool QVXUserProfile::allowPhonebookAdd() const { return permission("Phonebook", "add", true); }
bool QVXUserProfile::allowPhonebookEdit() const { return permission("Phonebook", "edit", true); }
bool QVXUserProfile::allowPhonebookDelete() const { return permission("Phonebook", "delete", true); }
// Only viewing uses the version as fallback. Add, edit and delete fall back to true when no ACL
// value is present.
bool QVXUserProfile::allowVirtualMeeting() const { return permission("VirtualMeeting", "view", hasVirtualMeeting()); }
bool QVXUserProfile::allowVirtualMeetingAdd() const { return permission("VirtualMeeting", "add", true); }
bool QVXUserProfile::allowVirtualMeetingEdit() const { return permission("VirtualMeeting", "edit", true); }
bool QVXUserProfile::allowVirtualMeetingDelete() const { return permission("VirtualMeeting", "delete", true); }

} // namespace tarnel
