#pragma once

#include <QColor>
#include <QPalette>

#include <utility>

namespace tarnel::test {

// A light and a dark desktop scheme with the roles the rows and menus read, for contrast checks that must not
// depend on the style the tests run under.
inline QPalette lightScheme()
{
    QPalette light;
    for (const auto &[role, colour] :
         {std::pair{QPalette::Window, QColor(0xef, 0xef, 0xef)}, std::pair{QPalette::Base, QColor(Qt::white)},
          std::pair{QPalette::Text, QColor(Qt::black)}, std::pair{QPalette::WindowText, QColor(Qt::black)},
          std::pair{QPalette::Highlight, QColor(0x30, 0x8c, 0xc6)},
          std::pair{QPalette::HighlightedText, QColor(Qt::white)}})
        light.setColor(role, colour);
    return light;
}

inline QPalette darkScheme()
{
    QPalette dark;
    for (const auto &[role, colour] :
         {std::pair{QPalette::Window, QColor(0x2b, 0x2b, 0x2b)}, std::pair{QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
          std::pair{QPalette::Text, QColor(0xee, 0xee, 0xee)}, std::pair{QPalette::WindowText, QColor(0xee, 0xee, 0xee)},
          std::pair{QPalette::Highlight, QColor(0x35, 0x84, 0xe4)},
          std::pair{QPalette::HighlightedText, QColor(Qt::white)}})
        dark.setColor(role, colour);
    return dark;
}

} // namespace tarnel::test
