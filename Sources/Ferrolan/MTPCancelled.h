#pragma once

#include <exception>

namespace Ferrolan {

// Raised when a progress callback asks to stop; the transfer engine also
// raises it for its own cancellations.
class MTPCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Cancelled"; }
};

} // namespace Ferrolan
