#pragma once

#include "Platform/LoginItems/LoginItemService.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Platform {

// The launch helper as a systemd user service. udev tags every MTP interface
// for systemd and asks the user managers to start "kavro-launch-helper@<the
// interface's sysfs name>.service" (packaging/udev/71-kavro-launch-helper.rules);
// only a user whose configuration holds that unit template gets it started.
// So registering writes the template into the user's unit folder and reloads
// the user manager, and unregistering removes it again.
//
// The rule itself needs root to install. Until it is in one of udev's rule
// folders the helper is registered but never started: that is what
// "requires approval" means here, and openSettings() opens the instructions
// for installing it.
class LinuxLoginItemService final : public LoginItemService {
public:
    static constexpr const char* unitName = "kavro-launch-helper@.service";
    static constexpr const char* ruleName = "71-kavro-launch-helper.rules";

    struct Configuration {
        std::filesystem::path helper;     // the launch helper program
        std::filesystem::path unitFolder; // the user's systemd unit folder
        std::vector<std::filesystem::path> ruleFolders;
        // Run with "--user daemon-reload" after every change; empty: none.
        // A program that is missing or fails is no error: the user manager
        // reads the unit folder again when it next starts.
        std::string systemctl = "systemctl";
        // Opened by openSettings() with `opener`; empty: nothing is opened.
        std::filesystem::path instructions;
        std::string opener = "xdg-open";

        // The user's unit folder ($XDG_CONFIG_HOME/systemd/user, by default
        // ~/.config/systemd/user), udev's rule folders, and the README of the
        // tree the helper was built in (its program sits in build/bin).
        static Configuration forHelper(std::filesystem::path helper);
    };

    explicit LinuxLoginItemService(Configuration configuration);

    Status status() const override;
    void registerItem() override;
    void unregisterItem() override;
    void openSettings() override;
    // Installing the udev rule: `make install-udev` in the tree the helper
    // was built in, or the rule copied into /etc/udev/rules.d.
    std::string approvalCommand() const override;

    const Configuration& configuration() const { return m_configuration; }
    std::filesystem::path unitFile() const { return m_configuration.unitFolder / unitName; }

    // The unit template written for the helper at that path; its instance is
    // handed to the helper as its one argument.
    static std::string unitText(const std::filesystem::path& helper);

private:
    static std::string execStart(const std::filesystem::path& helper);
    bool helperExists() const;
    bool unitStartsHelper() const;
    bool ruleInstalled() const;
    void reload() const;

    Configuration m_configuration;
};

} // namespace Platform
