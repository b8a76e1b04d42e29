#include "directory/LPContactsUtility.h"

#include <QLocale>
#include <QTextBoundaryFinder>

#include <atomic>

namespace tarnel {
namespace {

const QString &lpcuHashTitle()
{
    static const QString title = QStringLiteral("#");
    return title;
}

// The kana rows: a text ordered before the bound (and not before "あ") goes under the title.
struct LPContactsUtilityKanaRow {
    const char16_t *bound;
    const char16_t *title;
};
constexpr LPContactsUtilityKanaRow kLPContactsUtilityKanaRows[] = {
    {u"か", u"あ"}, {u"さ", u"か"}, {u"た", u"さ"}, {u"な", u"た"}, {u"は", u"な"},
    {u"ま", u"は"}, {u"や", u"ま"}, {u"ら", u"や"}, {u"わ", u"ら"}, {u"を", u"わ"},
};

bool lpcuIsBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

} // namespace

// --- characters and names ---------------------------------------------------------------------------------

bool LPContactsUtility::interfaceIsJapanese()
{
    return QLocale().uiLanguages().value(0).startsWith(QLatin1String("ja"), Qt::CaseInsensitive);
}

QStringView LPContactsUtility::firstCharacter(QStringView text)
{
    if (text.isEmpty())
        return text;
    // A character followed by plain ASCII (or by nothing) stands alone; only the rest needs the boundary
    // rules (marks, surrogate pairs, joiners, CR LF).
    const QChar first = text.front();
    if (text.size() == 1 || (text.at(1).unicode() < 0x80 && !first.isSurrogate() && first != QLatin1Char('\r')))
        return text.first(1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), int(text.size()));
    const qsizetype end = finder.toNextBoundary();
    return end > 0 ? text.first(end) : text.first(1);
}

QStringView LPContactsUtility::trimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && lpcuIsBlank(text.at(begin)))
        ++begin;
    while (end > begin && lpcuIsBlank(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin);
}

QString LPContactsUtility::sortNameKey(int sortOrder, const QString &givenName, const QString &familyName,
                                       const QString &phoneticGivenName, const QString &phoneticFamilyName)
{
    // Given-name order files by the given name's pronunciation, else the given name. Family-name order needs a
    // family name, and files by its pronunciation when there is one.
    if (sortOrder == 2) {
        if (!phoneticGivenName.isEmpty())
            return phoneticGivenName;
        return givenName.isEmpty() ? QString() : givenName;
    }
    if (familyName.isEmpty())
        return QString();
    return phoneticFamilyName.isEmpty() ? familyName : phoneticFamilyName;
}

QString LPContactsUtility::indexStringForString(const QString &text)
{
    SectionIndexer indexer;
    return indexer.titleForCharacter(text);
}

// --- search -----------------------------------------------------------------------------------------------

namespace {

// Folding a whole text: decomposed, combining marks dropped, case-folded.
QString lpcuFoldSlowly(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            stripped.append(c);
    }
    return stripped.toCaseFolded();
}

// What each character of the Basic Multilingual Plane folds to, worked out on first sight (the rules apply
// character by character): 0 not known yet, kLpcuDrop nothing (a mark), kLpcuSlow more than one unit.
constexpr char16_t kLpcuDrop = 0xFFFE;
constexpr char16_t kLpcuSlow = 0xFFFF;
std::atomic<char16_t> g_lpcuFolded[0x10000];

char16_t lpcuFoldedUnit(char16_t c)
{
    const char16_t known = g_lpcuFolded[c].load(std::memory_order_relaxed);
    if (known)
        return known;
    const QString folded = lpcuFoldSlowly(QStringView(&c, 1));
    char16_t value = kLpcuSlow;
    if (folded.isEmpty())
        value = kLpcuDrop;
    else if (folded.size() == 1 && folded.front().unicode() != 0 && folded.front().unicode() < kLpcuDrop)
        value = folded.front().unicode();
    g_lpcuFolded[c].store(value, std::memory_order_relaxed);
    return value;
}

} // namespace

void LPContactsUtility::appendFolded(QString &out, QStringView text)
{
    // Written in place: nearly every character folds to one unit, so the text's length is room enough, and
    // only a character that folds to more (a ligature, a syllable, a pair of surrogates) takes the long way.
    qsizetype written = out.size();
    out.resize(written + text.size());
    char16_t *d = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x80) {
            d[written++] = u >= u'A' && u <= u'Z' ? char16_t(u + 32) : u;
            continue;
        }
        const bool pair =
            QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode());
        const char16_t folded = pair ? kLpcuSlow : lpcuFoldedUnit(u);
        if (folded == kLpcuDrop)
            continue;
        if (folded != kLpcuSlow) {
            d[written++] = folded;
            continue;
        }
        const QString longer = lpcuFoldSlowly(text.sliced(i, pair ? 2 : 1));
        if (pair)
            ++i;
        out.resize(written);
        out.append(longer);
        written = out.size();
        out.resize(written + (text.size() - i - 1));
        d = reinterpret_cast<char16_t *>(out.data());
    }
    out.resize(written);
}

QString LPContactsUtility::foldForSearch(QStringView text)
{
    QString out;
    out.reserve(text.size());
    appendFolded(out, text);
    return out;
}

bool LPContactsUtility::containsIgnoringCaseAndDiacritics(QStringView field, QStringView keyword)
{
    return containsFolded(foldForSearch(field), foldForSearch(keyword));
}

QString LPContactsUtility::digitsOnly(QStringView number)
{
    QString digits;
    digits.reserve(number.size());
    for (const QChar c : number) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    }
    return digits;
}

bool LPContactsUtility::numberDigitsContain(QStringView number, QStringView keyword)
{
    return !keyword.isEmpty() && QStringView(digitsOnly(number)).contains(keyword, Qt::CaseInsensitive);
}

// --- sections ---------------------------------------------------------------------------------------------

SectionIndexer::SectionIndexer() : SectionIndexer(LPContactsUtility::interfaceIsJapanese()) {}

SectionIndexer::SectionIndexer(bool japanese) : m_japanese(japanese) {}

SectionIndexer::~SectionIndexer() = default;

QString SectionIndexer::titleForName(QStringView nameKey)
{
    const QStringView trimmed = LPContactsUtility::trimBlanks(nameKey);
    if (trimmed.isEmpty())
        return QString();
    return titleForCharacter(LPContactsUtility::firstCharacter(trimmed));
}

QString SectionIndexer::titleForCharacter(QStringView text)
{
    const QStringView character = LPContactsUtility::firstCharacter(text);
    if (character.isEmpty())
        return lpcuHashTitle();
    if (character.size() == 1 && character.front().unicode() < 0x80) {
        QString &title = m_asciiTitles[character.front().unicode()];
        if (title.isNull())
            title = computeTitle(character);
        return title;
    }
    const QString key = character.toString();
    const auto found = m_titles.constFind(key);
    if (found != m_titles.constEnd())
        return *found;
    const QString title = computeTitle(character);
    m_titles.insert(key, title);
    return title;
}

QString SectionIndexer::computeTitle(QStringView character)
{
    // Composed first, so a letter with an accent is one title whether it was typed composed or not.
    const QString upper = character.toString().normalized(QString::NormalizationForm_C).toUpper();
    if (upper.isEmpty())
        return lpcuHashTitle();
    if (m_japanese) {
        if (!m_collator) {
            m_collator = std::make_unique<QCollator>(QLocale());
            m_collator->setCaseSensitivity(Qt::CaseInsensitive);
            m_collator->setNumericMode(true);
        }
        const auto before = [this, &upper](const char16_t *bound) {
            return m_collator->compare(upper, QString::fromUtf16(bound)) < 0;
        };
        if (!before(u"あ")) {
            for (const LPContactsUtilityKanaRow &row : kLPContactsUtilityKanaRows) {
                if (before(row.bound))
                    return QString::fromUtf16(row.title);
            }
        }
    }
    const char16_t first = upper.front().unicode();
    return first >= u'A' && first <= u'Z' ? upper : lpcuHashTitle();
}

} // namespace tarnel
