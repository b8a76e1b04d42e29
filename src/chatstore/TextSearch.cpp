#include "chatstore/TextSearch.h"

#include <QChar>

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace tarnel::chatstore {

namespace {

// Simple Unicode case folding of one code point; ASCII without the table.
inline char32_t fold(char32_t c)
{
    if (c < 0x80)
        return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    return QChar::toCaseFolded(c);
}

// The text as folded code points, appended to out. A lone surrogate stands for itself.
void appendFolded(QStringView text, std::u32string &out)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode()))
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        out.push_back(fold(c));
    }
}

// The same from UTF-8 as SQLite stores it (our writes are always valid UTF-8; a broken sequence folds to
// U+FFFD rather than stopping the scan).
void appendFoldedUtf8(const unsigned char *s, int bytes, std::u32string &out)
{
    int i = 0;
    while (i < bytes) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back((b >= 'A' && b <= 'Z') ? char32_t(b + 32) : char32_t(b));
            ++i;
            continue;
        }
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        char32_t c = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : (b & 0x1F);
        if (extra < 0 || i + extra >= bytes) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cont = s[i + k];
            if ((cont & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cont & 0x3F);
        }
        if (!ok || c > 0x10FFFF) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(fold(c));
        i += extra + 1;
    }
}

bool containsFolded(const std::u32string &text, const std::u32string &needle)
{
    return !needle.empty() && text.size() >= needle.size()
        && std::u32string_view(text).find(needle) != std::u32string_view::npos;
}

std::u32string &scratch()
{
    thread_local std::u32string buffer;
    buffer.clear();
    return buffer;
}

void deleteNeedle(void *p) { delete static_cast<std::u32string *>(p); }

void containsIgnoringCaseSql(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    // The needle is the same for every row of a statement: folded once and kept with the statement.
    auto *needle = static_cast<std::u32string *>(sqlite3_get_auxdata(context, 1));
    if (!needle) {
        needle = new std::u32string;
        appendFoldedUtf8(sqlite3_value_text(argv[1]), sqlite3_value_bytes(argv[1]), *needle);
        sqlite3_set_auxdata(context, 1, needle, deleteNeedle);
        needle = static_cast<std::u32string *>(sqlite3_get_auxdata(context, 1));
        if (!needle) { // SQLite could not keep it
            sqlite3_result_error_nomem(context);
            return;
        }
    }
    std::u32string &text = scratch();
    appendFoldedUtf8(sqlite3_value_text(argv[0]), sqlite3_value_bytes(argv[0]), text);
    sqlite3_result_int(context, containsFolded(text, *needle) ? 1 : 0);
}

} // namespace

bool containsIgnoringCase(QStringView text, QStringView needle)
{
    if (needle.isEmpty())
        return false;
    std::u32string folded;
    appendFolded(needle, folded);
    std::u32string &haystack = scratch();
    appendFolded(text, haystack);
    return containsFolded(haystack, folded);
}

bool registerTextSearchFunctions(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, kContainsIgnoringCaseFunction, 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      containsIgnoringCaseSql, nullptr, nullptr, nullptr)
        == SQLITE_OK;
}

} // namespace tarnel::chatstore
