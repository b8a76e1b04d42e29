#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tarnel {

// How the user wants people's names shown and sorted, for the phonebook records and the address-book
// contacts alike. The desktop has no system-wide contacts preferences, so both are settings of the standard
// store; unset, the display order follows the language (family name first for Japanese, Chinese, Korean,
// Hungarian and Vietnamese; the application's locale, which is the system's unless set otherwise) and
// lists sort by family name.
class ContactNameOrder
{
public:
    enum DisplayOrder { GivenNameFirst, FamilyNameFirst };
    // The contact sort-order values other code compares against.
    static constexpr int SortOrderGivenName = 2;
    static constexpr int SortOrderFamilyName = 3;

    // Standard-store keys: "givenNameFirst" / "familyNameFirst", and "givenName" / "familyName".
    static const QString &displayOrderSettingKey();
    static const QString &sortOrderSettingKey();

    // The order names are displayed in, read afresh on every call.
    static DisplayOrder displayOrder();
    // 2 (given name) or 3 (family name), read afresh on every call.
    static int userSortOrder();

    // An address-book contact's name: both names in display order joined by one blank; one name alone when
    // the other is empty; with neither, the full-name text the caller derives from the rest of the contact
    // (organisation and the like), or the empty text.
    static QString contactDisplayName(const QString &givenName, const QString &familyName,
                                      const std::function<QString()> &fullNameFallback = {});
    // The same name as a list row or a header shows it among other text: each name (and the fallback) a whole
    // of its own (PeerText::isolated), so a right-to-left mark or override typed into one never reorders the
    // other. Only names holding right-to-left letters or direction controls change.
    static QString shownContactName(const QString &givenName, const QString &familyName,
                                    const std::function<QString()> &fullNameFallback = {});
    // Two names in display order joined by one blank, each isolated as above (nothing trimmed, the blank kept).
    static QString shownNameParts(const QString &first, const QString &second);
    // A contact with more than one phone number.
    static bool hasMultipleNumbers(const QStringList &phoneNumbers) { return phoneNumbers.size() > 1; }
};

} // namespace tarnel
