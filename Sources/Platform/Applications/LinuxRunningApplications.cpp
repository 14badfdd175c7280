/*
 * Lists processes by scanning a proc-style folder. Each entry whose name is a positive decimal
 * number is taken as a pid and named from its exe link's file name, or from its comm file when
 * that fails. The result is sorted by pid, and a folder that cannot be opened yields an empty
 * list.
 */
#include "Platform/Applications/LinuxRunningApplications.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace Platform {

namespace {

std::optional<std::int32_t> pidOf(const std::string& folderName)
{
    std::int32_t pid = 0;
    const char* end = folderName.data() + folderName.size();
    // The whole name must parse. "self" and "12a" fail, "0" fails the pid check, and a number too
    // large for int32 returns an error.
    const auto [last, error] = std::from_chars(folderName.data(), end, pid);
    if (error != std::errc() || last != end || pid <= 0)
        return std::nullopt;
    return pid;
}

std::string shortName(const std::filesystem::path& processFolder)
{
    std::ifstream comm(processFolder / "comm");
    std::string name;
    // Only the first line is read, without its newline; a missing or unreadable file leaves the
    // name empty.
    std::getline(comm, name);
    return name;
}

std::optional<std::string> nameOf(const std::filesystem::path& processFolder)
{
    std::error_code error;
    // When the link cannot be read the error is set, and the name comes from comm instead.
    const std::filesystem::path executable = std::filesystem::read_symlink(processFolder / "exe", error);
    if (!error && executable.has_filename()) {
        std::string name = executable.filename().string();
        // A replaced executable reads "name (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        // Example: a target of "/usr/bin/foo (deleted)" has the file name "foo (deleted)", which
        // becomes "foo".
        if (name.ends_with(deleted))
            name.resize(name.size() - deleted.size());
        if (!name.empty())
            return name;
    }
    std::string name = shortName(processFolder);
    // An empty comm name is still returned when the file exists, so such a process is listed with
    // an empty name.
    if (name.empty() && !std::filesystem::exists(processFolder / "comm", error))
        return std::nullopt; // gone, or never a process folder
    return name;
}

} // namespace

LinuxRunningApplications::LinuxRunningApplications(std::filesystem::path procFolder)
    : m_procFolder(std::move(procFolder))
{
}

std::vector<RunningApplications::Application> LinuxRunningApplications::applications() const
{
    std::vector<Application> found;
    std::error_code error;
    std::filesystem::directory_iterator folders(m_procFolder, error);
    if (error)
        return found;
    for (const std::filesystem::directory_entry& entry : folders) {
        const std::optional<std::int32_t> pid = pidOf(entry.path().filename().string());
        if (!pid)
            continue;
        // A process that exits between the listing and the reading of its folder usually drops out
        // here through nameOf().
        if (std::optional<std::string> name = nameOf(entry.path()))
            found.push_back(Application{*pid, std::nullopt, std::move(*name)});
    }
    // Directory order is unspecified, and each pid appears at most once, so this gives one fixed
    // ascending order.
    std::sort(found.begin(), found.end(), [](const Application& a, const Application& b) { return a.pid < b.pid; });
    return found;
}

} // namespace Platform
