/*
 * Collects holder names for display, with repeats found by exact, case-sensitive comparison.
 */
#include "Ferrolan/USBHolder.h"

namespace Ferrolan {

QStringList appNames(const std::vector<USBHolder>& holders)
{
    QStringList names;
    for (const USBHolder& holder : holders) {
        if (!names.contains(holder.name))
            names.append(holder.name);
    }
    return names;
}

} // namespace Ferrolan
