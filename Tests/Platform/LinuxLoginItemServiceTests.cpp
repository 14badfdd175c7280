/*
 * Tests the Linux login item service, which registers a helper to be started when a device is
 * plugged in. Registering writes a systemd user unit and asks systemctl to reload; unregistering
 * deletes the unit. Status comes from whether the helper can be run, whether a unit naming it
 * exists, and whether the udev rule sits in a rule folder. The fixture puts every configured path
 * inside a temporary folder and replaces systemctl and the opener with scripts that append their
 * arguments to a ".calls" file, so tests check calls by reading that file. The packaging tests
 * compare the shipped unit and rule with what the service writes.
 */
#include "Support/QtPrinters.h"

#include "Platform/LoginItems/LinuxLoginItemService.h"

#include "Support/ScopedVariable.h"
#include "Support/SpinUntil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using Platform::LinuxLoginItemService;
using Platform::LoginItemError;
using Status = Platform::LoginItemService::Status;

namespace {

// A file that cannot be opened reads as an empty string, because inserting its buffer copies
// nothing; a script that was never called therefore reads as no calls.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Parent folders are created first and the file is truncated. With executable set, owner read,
// write and execute are added to whatever permissions the file already has.
void writeFile(const std::filesystem::path& path, const std::string& text, bool executable = false)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

// The tree's packaging folder. The build names the tree, since a compiler cache
// may give this file a name relative to the build folder.
std::filesystem::path packaging()
{
    return std::filesystem::path(KAVRO_SOURCE_DIR) / "packaging";
}

// A user's configuration folder, two udev rule folders, and stand-ins for
// systemctl and the opener that write down how they were called.
class LinuxLoginItemServiceTest : public ::testing::Test {
protected:
    LinuxLoginItemServiceTest()
    {
        // Each configured path lies in the temporary folder, so the service works on none of the
        // user's real configuration, udev folders or system programs.
        root = temp.path().toStdString();
        configuration.helper = root / "build" / "bin" / "kavro-launch-helper";
        configuration.unitFolder = root / "config" / "systemd" / "user";
        // Two rule folders, so that a rule found in either one counts.
        configuration.ruleFolders = {root / "etc-rules", root / "lib-rules"};
        configuration.systemctl = (root / "systemctl").string();
        configuration.instructions = root / "README.md";
        configuration.opener = (root / "opener").string();
        writeFile(configuration.helper, "#!/bin/sh\n", true);
        // "$0.calls" puts the log beside the script, for example root/systemctl.calls, with one
        // line of arguments per call.
        writeFile(root / "systemctl", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n", true);
        writeFile(root / "opener", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n", true);
    }

    std::string systemctlCalls() const { return readFile(root / "systemctl.calls"); }
    // The rule goes only into the second folder, which shows that the status looks beyond the
    // first.
    void installRule() { writeFile(configuration.ruleFolders[1] / LinuxLoginItemService::ruleName, "# rule\n"); }

    QTemporaryDir temp;
    std::filesystem::path root;
    LinuxLoginItemService::Configuration configuration;
};

TEST_F(LinuxLoginItemServiceTest, RegisteringWritesTheUnitAndReloadsTheUserManager)
{
    LinuxLoginItemService service(configuration);
    // Nothing has been written yet, so the service is not registered even though the helper
    // exists.
    EXPECT_EQ(service.status(), Status::notRegistered);

    service.registerItem();
    EXPECT_EQ(service.unitFile(), configuration.unitFolder / "kavro-launch-helper@.service");
    // ExecStart quotes the helper path and passes %i, the unit's instance name, as its only
    // argument.
    EXPECT_EQ(readFile(service.unitFile()),
              "# Opens KAVRO when a phone is plugged in. KAVRO writes this file when\n"
              "# \"Open When a Device Is Connected\" is turned on and removes it when it is\n"
              "# turned off. udev starts one instance per MTP interface, named after the\n"
              "# interface's sysfs name (71-kavro-launch-helper.rules).\n"
              "[Unit]\n"
              "Description=KAVRO launch helper for USB interface %i\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "# The helper starts KAVRO and ends; only the helper is stopped then,\n"
              "# not the app it started into this unit's control group.\n"
              "KillMode=process\n"
              "ExecStart=\""
                  + configuration.helper.string() + "\" %i\n");
    // One daemon-reload after writing, so that the user manager picks up the new unit.
    EXPECT_EQ(systemctlCalls(), "--user daemon-reload\n");
    // Registered, but udev will not start it before the rule is installed.
    EXPECT_EQ(service.status(), Status::requiresApproval);
    installRule();
    // With the unit written and the rule present, the status moves from requiresApproval to
    // enabled.
    EXPECT_EQ(service.status(), Status::enabled);

    service.unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(service.unitFile()));
    EXPECT_EQ(service.status(), Status::notRegistered);
    // Removing the unit costs a second reload.
    EXPECT_EQ(systemctlCalls(), "--user daemon-reload\n--user daemon-reload\n");
    // Nothing left to remove is no failure, and needs no reload.
    service.unregisterItem();
    EXPECT_EQ(systemctlCalls(), "--user daemon-reload\n--user daemon-reload\n");
}

TEST_F(LinuxLoginItemServiceTest, AMissingHelperIsNotFoundAndCannotBeRegistered)
{
    // Without the helper, the status is notFound, and registering throws before the unit folder is
    // even created.
    std::filesystem::remove(configuration.helper);
    LinuxLoginItemService service(configuration);
    EXPECT_EQ(service.status(), Status::notFound);
    EXPECT_THROW(service.registerItem(), LoginItemError);
    EXPECT_FALSE(std::filesystem::exists(configuration.unitFolder));

    // A file that cannot be run is no helper either.
    writeFile(configuration.helper, "not a program");
    // Read and write only, with no execute bit: the file exists, but the status stays notFound.
    std::filesystem::permissions(configuration.helper, std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
    EXPECT_EQ(service.status(), Status::notFound);
}

TEST_F(LinuxLoginItemServiceTest, ASystemctlThatIsMissingOrFailsDoesNotFailTheRegistration)
{
    // One path that does not exist and one program that runs and exits with failure. Neither makes
    // register or unregister throw, and the unit is still written, so the status is
    // requiresApproval because no rule is installed.
    for (const std::string& systemctl : {(root / "no-such-program").string(), std::string("false")}) {
        configuration.systemctl = systemctl;
        LinuxLoginItemService service(configuration);
        EXPECT_NO_THROW(service.registerItem()) << systemctl;
        EXPECT_EQ(service.status(), Status::requiresApproval) << systemctl;
        EXPECT_NO_THROW(service.unregisterItem()) << systemctl;
    }
}

TEST_F(LinuxLoginItemServiceTest, AUnitFolderThatCannotBeMadeFailsTheRegistration)
{
    // A plain file where the systemd folder should be makes creating the unit folder fail.
    writeFile(root / "config" / "systemd", "a file in the way");
    LinuxLoginItemService service(configuration);
    try {
        service.registerItem();
        FAIL() << "registered";
    } catch (const LoginItemError& error) {
        // The error's text names the unit folder that could not be made.
        EXPECT_NE(std::string(error.what()).find(configuration.unitFolder.string()), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(service.status(), Status::notRegistered);
    // A failed registration asks for no reload: the calls file is never created.
    EXPECT_FALSE(std::filesystem::exists(root / "systemctl.calls"));
}

TEST_F(LinuxLoginItemServiceTest, AUnitCountsWhenItStartsThisHelper)
{
    installRule();
    LinuxLoginItemService service(configuration);
    // An older build's unit, other words around the same program.
    writeFile(service.unitFile(), "[Service]\nExecStart=\"" + configuration.helper.string() + "\" %i\n");
    EXPECT_EQ(service.status(), Status::enabled);
    // A copy of the app elsewhere.
    writeFile(service.unitFile(), LinuxLoginItemService::unitText(root / "other" / "kavro-launch-helper"));
    EXPECT_EQ(service.status(), Status::notRegistered);
}

TEST(LinuxLoginItemServiceUnit, QuotesTheHelperPathForSystemd)
{
    // Worked example: % becomes %%, $ becomes $$, and each quote and backslash gets a backslash in
    // front, so 100% "$HOME"\x is written as 100%% \"$$HOME\"\\x. Spaces stay as they are because
    // the whole path is quoted. systemd would otherwise read % as a specifier and $ as a variable.
    const std::string unit = LinuxLoginItemService::unitText("/home/a b/100% \"$HOME\"\\x/kavro-launch-helper");
    EXPECT_NE(unit.find("\nExecStart=\"/home/a b/100%% \\\"$$HOME\\\"\\\\x/kavro-launch-helper\" %i\n"),
              std::string::npos)
        << unit;
}

TEST_F(LinuxLoginItemServiceTest, OpeningTheSettingsOpensTheInstructions)
{
    LinuxLoginItemService service(configuration);
    // The opener may still be running when openSettings returns, so the test polls twice: first
    // until the calls file appears, then until it holds the whole line, since the file can exist
    // before the line is written.
    service.openSettings();
    EXPECT_TRUE(Support::spinUntil([&] { return std::filesystem::exists(root / "opener.calls"); }));
    EXPECT_TRUE(Support::spinUntil([&] { return readFile(root / "opener.calls") == configuration.instructions.string() + "\n"; }));
}

TEST(LinuxLoginItemServiceConfiguration, UsesTheUsersConfigurationFolder)
{
    const std::filesystem::path helper = "/opt/kavro/bin/kavro-launch-helper";
    {
        // An absolute XDG_CONFIG_HOME is used as it is, with systemd/user appended.
        const Support::ScopedVariable config("XDG_CONFIG_HOME", QByteArray("/home/someone/.cfg"));
        EXPECT_EQ(LinuxLoginItemService::Configuration::forHelper(helper).unitFolder,
                  std::filesystem::path("/home/someone/.cfg/systemd/user"));
    }
    {
        // A relative folder is to be ignored.
        const Support::ScopedVariable config("XDG_CONFIG_HOME", QByteArray("cfg"));
        const Support::ScopedVariable home("HOME", QByteArray("/home/someone"));
        // With the relative value ignored, the folder falls back to HOME/.config.
        EXPECT_EQ(LinuxLoginItemService::Configuration::forHelper(helper).unitFolder,
                  std::filesystem::path("/home/someone/.config/systemd/user"));
    }
    const auto configuration = LinuxLoginItemService::Configuration::forHelper(helper);
    EXPECT_EQ(configuration.helper, helper);
    // The first rule folder is the system one, which the approval command copies into.
    EXPECT_EQ(configuration.ruleFolders.front(), std::filesystem::path("/etc/udev/rules.d"));
}

TEST_F(LinuxLoginItemServiceTest, SaysWhatToRunToInstallTheRule)
{
    LinuxLoginItemService service(configuration);
    // With no Makefile and packaged rule near the helper, the command copies the rule into
    // /etc/udev/rules.d and reloads udev.
    EXPECT_EQ(service.approvalCommand(), "sudo cp 71-kavro-launch-helper.rules /etc/udev/rules.d/ && sudo udevadm "
                                         "control --reload")
        << "no build tree beside the helper";

    // root holds build/bin/kavro-launch-helper. Once root also holds a Makefile and
    // packaging/udev/<rule>, the command changes into root, quoted with single quotes, and runs
    // the install-udev target instead.
    writeFile(root / "Makefile", "install-udev:\n");
    writeFile(root / "packaging" / "udev" / LinuxLoginItemService::ruleName, "# rule\n");
    EXPECT_EQ(service.approvalCommand(), "cd '" + root.string() + "' && sudo make install-udev");
}

// The files shipped in packaging/ must be the ones the service writes and expects.
TEST(LinuxLoginItemServicePackaging, TheShippedUnitIsTheOneWrittenForAnInstalledHelper)
{
    // The shipped unit must match, byte for byte, the text written for a helper installed in
    // /usr/local/bin.
    EXPECT_EQ(readFile(packaging() / "systemd" / LinuxLoginItemService::unitName),
              LinuxLoginItemService::unitText("/usr/local/bin/kavro-launch-helper"));
}

TEST(LinuxLoginItemServicePackaging, TheShippedRuleAsksForTheUnitOfEachInterface)
{
    const std::string rule = readFile(packaging() / "udev" / LinuxLoginItemService::ruleName);
    ASSERT_FALSE(rule.empty());
    // Worked example: a unit name of the form name@.service becomes name@%k.service. udev fills in
    // %k with the device's kernel name, so each interface asks for its own instance.
    std::string instance = LinuxLoginItemService::unitName;
    instance.insert(instance.find('@') + 1, "%k");
    EXPECT_NE(rule.find("ENV{SYSTEMD_USER_WANTS}+=\"" + instance + "\""), std::string::npos);
    // The rule must also tag the device for systemd, which SYSTEMD_USER_WANTS needs, and test
    // DEVTYPE against usb_interface.
    EXPECT_NE(rule.find("TAG+=\"systemd\""), std::string::npos);
    EXPECT_NE(rule.find("ENV{DEVTYPE}!=\"usb_interface\""), std::string::npos);
    // make install-udev installs it.
    EXPECT_NE(readFile(packaging().parent_path() / "Makefile").find(std::string("packaging/udev/") + LinuxLoginItemService::ruleName),
              std::string::npos);
}

} // namespace
