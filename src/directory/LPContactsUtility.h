#pragma once

#include <QCollator>
#include <QHash>
#include <QString>
#include <QStringView>

#include <memory>

namespace tarnel {

// The rules the directory's contact lists share, whatever the people come from (server phonebook records,
// address-book contacts): which index section a name is filed under, and how a typed keyword matches a
// field.
//
// Sections: "#", "A" to "Z" (or any other upper-case text that starts with one of them: "ß" is filed under
// "SS") and, when the interface language is Japanese, the kana rows "あ" to "わ". Titles sort by code point,
// so "#" comes first and the kana rows last.
//
// Search: a keyword matches a field that contains it when case and diacritics are ignored ("ann" finds
// "Änne"); an empty keyword, or one that is nothing but marks, matches nothing.
class LPContactsUtility
{
public:
    // The section title of a text's first character ("#" for an absent or empty text). Reads the interface
    // language on every call; lists use a SectionIndexer instead.
    static QString indexStringForString(const QString &text);

    // Whether the interface's first language is Japanese (the kana rows are in use then).
    static bool interfaceIsJapanese();

    // The first user-perceived character of a text (a letter with its marks, a surrogate pair, CR LF).
    static QStringView firstCharacter(QStringView text);
    // The text without spaces and tabs at either end (line ends stay).
    static QStringView trimBlanks(QStringView text);

    // The name a person is filed under, by the name order (2 given name, 3 family name). Given name: its
    // pronunciation when there is one, else the given name; null when both are empty. Family name: null
    // without a family name, else its pronunciation when there is one, else the family name. Never the other
    // name: such a person is in no section, only in search results.
    static QString sortNameKey(int sortOrder, const QString &givenName, const QString &familyName,
                               const QString &phoneticGivenName, const QString &phoneticFamilyName);

    // Case and diacritics folded away: decomposed, combining marks dropped, case-folded. Plain ASCII takes a
    // shortcut with the same result.
    static QString foldForSearch(QStringView text);
    // Appends the folded text to `out` (what a prepared search text is built from).
    static void appendFolded(QString &out, QStringView text);
    // A folded field contains a folded keyword; an empty keyword is in no field.
    static bool containsFolded(QStringView foldedField, QStringView foldedKeyword)
    {
        return !foldedKeyword.isEmpty() && foldedField.contains(foldedKeyword);
    }
    // contains[cd]: `field` contains `keyword` when case and diacritics are ignored.
    static bool containsIgnoringCaseAndDiacritics(QStringView field, QStringView keyword);

    // The decimal digits 0-9 of a number, in order ("+852 5512 3499" → "85255123499").
    static QString digitsOnly(QStringView number);
    // A phone number matches a keyword when its digits contain the keyword as typed (case ignored); a
    // keyword with a blank or a plus sign therefore finds no number.
    static bool numberDigitsContain(QStringView number, QStringView keyword);
};

// Files names into sections for one rebuild of a list: the interface language is read once, and the title of
// each distinct first character is worked out once (the Japanese rows need the locale's collation, which is
// far too slow to ask for every one of thousands of names).
class SectionIndexer
{
public:
    SectionIndexer();
    explicit SectionIndexer(bool japanese);
    ~SectionIndexer();

    // The title for a name key: its blanks trimmed, the title of its first character; a null QString when
    // nothing is left of it (the person then goes in no section).
    QString titleForName(QStringView nameKey);
    // The title for one character (or any text: only its start counts).
    QString titleForCharacter(QStringView character);

private:
    QString computeTitle(QStringView character);

    bool m_japanese;
    std::unique_ptr<QCollator> m_collator;
    QHash<QString, QString> m_titles;
    // The titles of the ASCII characters, filled on first use: nearly every name starts with one.
    QString m_asciiTitles[128];
};

} // namespace tarnel
