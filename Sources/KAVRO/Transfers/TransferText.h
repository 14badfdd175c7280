#pragma once

#include <QString>

// The words of the transfer engine, whichever of its files says them, are
// looked up in one translation context: the manager's, as its own tr() does.
namespace KAVRO::TransferText {

QString tr(const char* english);

} // namespace KAVRO::TransferText
