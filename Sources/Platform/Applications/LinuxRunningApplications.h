#pragma once

#include "Platform/Applications/RunningApplications.h"

#include <filesystem>

namespace Platform {

// The processes of procfs as the running applications: every process whose
// folder can be read, with its executable's file name (else the kernel's
// short name). Linux has no bundle identifiers, so none carries one.
class LinuxRunningApplications final : public RunningApplications {
public:
    // Tests point it at a tree of their own.
    explicit LinuxRunningApplications(std::filesystem::path procFolder = "/proc");

    // In ascending pid order.
    std::vector<Application> applications() const override;

private:
    std::filesystem::path m_procFolder;
};

} // namespace Platform
