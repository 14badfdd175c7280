#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <stdexcept>
#include <string>

namespace Platform {

// Why the login-item service could not register or unregister an item; the
// text is for people (UTF-8).
class LoginItemError : public std::runtime_error {
public:
    explicit LoginItemError(const std::string& description) : std::runtime_error(description) {}
};

} // namespace Platform
