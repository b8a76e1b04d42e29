/*
 * Removes or wraps the characters in peer text that change how it reads. isHiddenControl names the
 * C0 controls, DEL with the C1 range, and the listed bidi and zero-width format characters.
 * withoutHiddenControls and displayName drop those per UTF-16 unit. isolated first scans for any
 * character whose direction reorders text and only then wraps the text in a first-strong isolate.
 */
#include "foundation/PeerText.h"

namespace tarnel::PeerText {

bool isHiddenControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f)
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

QString withoutHiddenControls(const QString &text, bool keepLines)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Valid pairs are copied untouched, as no listed code point lies above U+FFFF; a lone
        // surrogate goes to isHiddenControl, which keeps it.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
            continue;
        }
        // Only "\n" and "\t" are kept; "\r" is still removed.
        if (keepLines && (c == QLatin1Char('\n') || c == QLatin1Char('\t'))) {
            out += c;
            continue;
        }
        if (!isHiddenControl(c.unicode()))
            out += c;
    }
    return out;
}

QString displayName(const QString &name)
{
    // Line breaks and tabs become spaces rather than vanishing, so "Ann\nLee" stays two words.
    QString spaced = name;
    // "\r" also becomes a space, and simplified then folds "Ann\r\nLee" into "Ann Lee".
    for (QChar &c : spaced)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    return withoutHiddenControls(spaced).simplified();
}

namespace {

bool peerTextReorders(QChar::Direction d)
{
    switch (d) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
    case QChar::DirLRE:
    case QChar::DirRLE:
    case QChar::DirLRO:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirLRI:
    case QChar::DirRLI:
    case QChar::DirFSI:
    case QChar::DirPDI: return true;
    default: return false;
    }
}

} // namespace

QString isolated(const QString &text)
{
    bool any = false;
    // Pairs are decoded so right-to-left letters above U+FFFF are found; the scan stops at the
    // first match.
    for (qsizetype i = 0; i < text.size() && !any; ++i) {
        char32_t c = text.at(i).unicode();
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        any = peerTextReorders(QChar::direction(c));
    }
    if (!any)
        return text;
    QString out;
    out.reserve(text.size() + 4);
    out += QChar(0x2068);
    int open = 0;
    for (const QChar c : text) {
        const QChar::Direction d = c.direction();
        if (d == QChar::DirLRI || d == QChar::DirRLI || d == QChar::DirFSI) {
            ++open;
        } else if (d == QChar::DirPDI) {
            if (open == 0)
                continue; // it would close ours
            --open;
        }
        out += c;
    }
    for (; open > 0; --open)
        out += QChar(0x2069);
    out += QChar(0x2069);
    return out;
}

} // namespace tarnel::PeerText
