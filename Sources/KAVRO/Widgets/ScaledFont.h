#pragma once

#include <QFont>
#include <QWidget>

#include <optional>

namespace KAVRO {

// Gives the widget its own font at `factor` times the size, and of `weight`
// when one is given. A font sized in pixels has no point size to scale: it
// keeps its size.
inline void scaleFont(QWidget* widget, double factor, std::optional<QFont::Weight> weight = std::nullopt)
{
    QFont font = widget->font();
    const bool scalable = font.pointSizeF() > 0;
    if (!scalable && !weight)
        return;
    if (scalable)
        font.setPointSizeF(font.pointSizeF() * factor);
    if (weight)
        font.setWeight(*weight);
    widget->setFont(font);
}

} // namespace KAVRO
