/*
 * Reads the name display and sort orders from the standard settings store afresh on each call, and
 * joins a person's given and family names in the display order. When nothing usable is stored, the
 * display order falls back to the language of the default locale. Both public joiners share one
 * routine and differ only in the function applied to each name part: one keeps the text as typed,
 * the other isolates it for bidirectional text.
 */
#include "directory/ContactNameOrder.h"

#include "foundation/PeerText.h"
#include "foundation/UserDefaults.h"

#include <QLocale>

namespace tarnel {
namespace {

bool languageWritesFamilyNameFirst(QLocale::Language language)
{
    switch (language) {
    case QLocale::Japanese:
    case QLocale::Chinese:
    case QLocale::Korean:
    case QLocale::Hungarian:
    case QLocale::Vietnamese: return true;
    default: return false;
    }
}

} // namespace

const QString &ContactNameOrder::displayOrderSettingKey()
{
    static const QString key = QStringLiteral("com.corvanta.tarnel.settings.contacts.display.order");
    return key;
}

const QString &ContactNameOrder::sortOrderSettingKey()
{
    static const QString key = QStringLiteral("com.corvanta.tarnel.settings.contacts.sort.order");
    return key;
}

ContactNameOrder::DisplayOrder ContactNameOrder::displayOrder()
{
    const QString stored = UserDefaults::standard().string(displayOrderSettingKey());
    if (stored == QLatin1String("givenNameFirst"))
        return GivenNameFirst;
    if (stored == QLatin1String("familyNameFirst"))
        return FamilyNameFirst;
    // A stored value other than the two recognised texts counts as unset and falls to the default
    // QLocale's language. With nothing stored and a Japanese locale, this gives FamilyNameFirst.
    return languageWritesFamilyNameFirst(QLocale().language()) ? FamilyNameFirst : GivenNameFirst;
}

int ContactNameOrder::userSortOrder()
{
    const QString stored = UserDefaults::standard().string(sortOrderSettingKey());
    // Only the exact text "givenName" selects given-name order; anything else, unset included,
    // gives 3.
    return stored == QLatin1String("givenName") ? SortOrderGivenName : SortOrderFamilyName;
}

namespace {

QString joinedNames(const QString &givenName, const QString &familyName,
                    const std::function<QString()> &fullNameFallback, QString (*part)(const QString &))
{
    const bool givenFirst = ContactNameOrder::displayOrder() == ContactNameOrder::GivenNameFirst;
    QString first = givenFirst ? givenName : familyName;
    QString second = givenFirst ? familyName : givenName;
    // When the leading name is empty the other one takes its place, so an empty given name and
    // "Smith" yield "Smith" with no leading blank.
    if (first.isEmpty()) {
        first = second;
        second.clear();
    }
    if (first.isEmpty()) {
        // The fallback runs only when both names are empty; a missing fallback or an empty result
        // gives an empty text that is not null.
        const QString full = fullNameFallback ? fullNameFallback() : QString();
        return full.isEmpty() ? QStringLiteral("") : part(full);
    }
    if (second.isEmpty())
        return part(first);
    return part(first) + QLatin1Char(' ') + part(second);
}

QString asTyped(const QString &name) { return name; }

} // namespace

QString ContactNameOrder::contactDisplayName(const QString &givenName, const QString &familyName,
                                             const std::function<QString()> &fullNameFallback)
{
    return joinedNames(givenName, familyName, fullNameFallback, &asTyped);
}

QString ContactNameOrder::shownContactName(const QString &givenName, const QString &familyName,
                                           const std::function<QString()> &fullNameFallback)
{
    return joinedNames(givenName, familyName, fullNameFallback, &PeerText::isolated);
}

QString ContactNameOrder::shownNameParts(const QString &first, const QString &second)
{
    // Unlike the joiners above, empty parts are not dropped, so the blank and both isolated texts
    // always appear.
    return PeerText::isolated(first) + QLatin1Char(' ') + PeerText::isolated(second);
}

} // namespace tarnel
