#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include <cstdint>
#include <string>

namespace Platform {

// An error a camera framework reports: a domain and a code, as the framework
// defines them, and a text for people.
struct CameraError {
    // The domain of the errors the framework raises about its own work, such
    // as refusing the app access to a device.
    static constexpr const char* frameworkDomain = "CameraFramework";

    std::string domain;
    std::int64_t code = 0;
    std::string description; // UTF-8

    friend bool operator==(const CameraError&, const CameraError&) = default;
};

} // namespace Platform
