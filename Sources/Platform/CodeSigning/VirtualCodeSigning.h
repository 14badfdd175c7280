#pragma once

#include "Platform/CodeSigning/CodeSigning.h"

#include <map>
#include <mutex>

namespace Platform {

// Signing information that tests set per program, to stand for a helper that
// was rebuilt, re-signed by another team or lost. Safe to use from several threads.
class VirtualCodeSigning final : public CodeSigning {
public:
    std::optional<Information> information(const std::string& program) const override;

    void set(const std::string& program, Information information);
    // The program reads as unreadable from now on.
    void remove(const std::string& program);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Information> m_programs;
};

} // namespace Platform
