#pragma once

#include "Platform/CodeSigning/CodeSigning.h"

// The team that signs release builds, given to the compiler with
// -DKAVRO_SIGNING_TEAM='"..."'. Development builds have none, and count as unsigned.
#ifndef KAVRO_SIGNING_TEAM
#define KAVRO_SIGNING_TEAM ""
#endif

namespace Platform {

// Linux has no code signatures for programs: a program's build is told by the
// SHA-256 of its file, and its team is the one it was built for.
class LinuxCodeSigning final : public CodeSigning {
public:
    static constexpr const char* buildTeam = KAVRO_SIGNING_TEAM;

    explicit LinuxCodeSigning(std::string team = buildTeam);

    std::optional<Information> information(const std::string& program) const override;

private:
    std::string m_team;
};

} // namespace Platform
