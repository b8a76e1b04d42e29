#pragma once

#include <QString>

namespace tarnel {

// Texts that peers and servers choose (file names, contact, group and account names) are shown as they are,
// except for the invisible characters that change how the rest reads: control characters and the format
// characters that reorder text or hide a boundary (U+061C, U+200B–U+200F, U+202A–U+202E, U+2066–U+2069,
// U+FEFF). "report\u202Egnp.sh" would otherwise show as "reporths.png". The stored value stays as it came.
namespace PeerText {

bool isHiddenControl(char32_t c);
// The text without those characters; line breaks and tabs are kept when `keepLines` (multi-line texts).
QString withoutHiddenControls(const QString &text, bool keepLines = false);
// A one-line name as it is shown: without hidden controls, runs of white space made one space, trimmed.
QString displayName(const QString &name);

// Peer text set among the program's own words (a preview's "📎" and "name: ", a notice's quotes, a title made of
// names) reads as a bubble's does, as a whole of its own: wrapped in a first-strong isolate (U+2068 … U+2069),
// so neither a right-to-left name nor a U+202E in it reorders the words around it. Isolates the text opens are
// closed inside, and one it closes without opening is dropped, so it never reaches past its own end. Text that
// holds nothing that reads right to left or reorders (no R, AL or AN letter, no bidi control) is returned as it
// is: around it the isolate would change nothing.
QString isolated(const QString &text);

} // namespace PeerText

} // namespace tarnel
