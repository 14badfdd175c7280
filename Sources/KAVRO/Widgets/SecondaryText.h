#pragma once

#include <QColor>
#include <QPalette>

namespace KAVRO {

// The colour of text that explains rather than names: the window's text
// colour, faded towards its background so that it follows light and dark
// palettes alike.
inline QColor secondaryTextColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.62f);
    return color;
}

} // namespace KAVRO
