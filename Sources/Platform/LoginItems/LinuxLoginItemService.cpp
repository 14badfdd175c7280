/*
 * Registers the launch helper as a systemd user unit template and reports its state from files on
 * disk. registerItem writes the template atomically and unregisterItem deletes it; each is
 * followed by a user-manager reload. status checks three things in turn: the helper, the unit's
 * ExecStart line and the udev rule in the rule folders. approvalCommand and openSettings point the
 * user at installing that root-owned rule.
 */
#include "Platform/LoginItems/LinuxLoginItemService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QString>

#include <cstdlib>

namespace Platform {

namespace {

QString qtPath(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// A path as one word of an ExecStart line: quoted, with the characters that
// the quotes, C escapes, specifiers and variables would take escaped.
std::string execWord(const std::string& path)
{
    // Doubling % and $ keeps systemd from reading them as a specifier or a variable, and escaping
    // the quote and the backslash keeps the word whole. For example, /opt/a b$x becomes "/opt/a
    // b$$x".
    std::string word = "\"";
    for (const char c : path) {
        switch (c) {
        case '"':
            word += "\\\"";
            break;
        case '\\':
            word += "\\\\";
            break;
        case '%':
            word += "%%";
            break;
        case '$':
            word += "$$";
            break;
        default:
            word += c;
        }
    }
    return word + "\"";
}

// A path as one word for a POSIX shell.
std::string shellWord(const std::string& path)
{
    // Inside single quotes the shell takes everything literally except a closing quote, so each '
    // is written as '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
    std::string word = "'";
    for (const char c : path)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

} // namespace

LinuxLoginItemService::Configuration LinuxLoginItemService::Configuration::forHelper(std::filesystem::path helper)
{
    Configuration configuration;
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored, and the home folder's .config is used instead.
    if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && std::filesystem::path(home).is_absolute())
        config = home;
    else
        config = std::filesystem::path(QDir::homePath().toStdString()) / ".config";
    configuration.unitFolder = config / "systemd" / "user";
    configuration.ruleFolders = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                 "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    // The README is taken only if it exists. Otherwise instructions stays empty, openSettings
    // opens nothing, and approvalCommand falls back to the copy command.
    const std::filesystem::path readme = helper.parent_path() / ".." / ".." / "README.md";
    if (QFileInfo::exists(qtPath(readme)))
        configuration.instructions = readme.lexically_normal();
    configuration.helper = std::move(helper);
    return configuration;
}

LinuxLoginItemService::LinuxLoginItemService(Configuration configuration)
    : m_configuration(std::move(configuration))
{
}

std::string LinuxLoginItemService::execStart(const std::filesystem::path& helper)
{
    // unitText writes this same line and unitStartsHelper compares against it, so both must be
    // built here.
    return "ExecStart=" + execWord(helper.string()) + " %i";
}

std::string LinuxLoginItemService::unitText(const std::filesystem::path& helper)
{
    // %i, not %I: the instance is the interface's sysfs name as it stands
    // ("1-4:1.0"), and unescaping would turn its dashes into slashes.
    return "# Opens KAVRO when a phone is plugged in. KAVRO writes this file when\n"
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
        + execStart(helper) + "\n";
}

LoginItemService::Status LinuxLoginItemService::status() const
{
    // The checks depend on each other in order: a missing helper is notFound even with unit and
    // rule in place, and a unit naming another program is notRegistered even when the rule is
    // installed.
    if (!helperExists())
        return Status::notFound;
    if (!unitStartsHelper())
        return Status::notRegistered;
    return ruleInstalled() ? Status::enabled : Status::requiresApproval;
}

void LinuxLoginItemService::registerItem()
{
    if (!helperExists())
        throw LoginItemError("The launch helper " + m_configuration.helper.string() + " is missing.");

    const QString folder = qtPath(m_configuration.unitFolder);
    if (!QDir().mkpath(folder))
        throw LoginItemError("Could not create the folder " + folder.toStdString() + ".");
    // QSaveFile writes a temporary file and renames it over the unit only on commit, so a failed
    // write leaves any earlier unit intact.
    QSaveFile unit(qtPath(unitFile()));
    const std::string text = unitText(m_configuration.helper);
    if (!unit.open(QIODevice::WriteOnly) || unit.write(text.data(), static_cast<qint64>(text.size())) < 0
        || !unit.commit()) {
        throw LoginItemError("Could not write " + unitFile().string() + ": " + unit.errorString().toStdString());
    }
    reload();
}

void LinuxLoginItemService::unregisterItem()
{
    QFile unit(qtPath(unitFile()));
    // Unregistering with no unit is no error and skips the reload.
    if (!unit.exists())
        return;
    if (!unit.remove())
        throw LoginItemError("Could not remove " + unitFile().string() + ": " + unit.errorString().toStdString());
    reload();
}

void LinuxLoginItemService::openSettings()
{
    if (m_configuration.instructions.empty() || m_configuration.opener.empty())
        return;
    // Started detached, so the call does not wait for the opener, and an opener that fails goes
    // unreported.
    QProcess::startDetached(QString::fromStdString(m_configuration.opener), {qtPath(m_configuration.instructions)});
}

std::string LinuxLoginItemService::approvalCommand() const
{
    if (!m_configuration.instructions.empty()) {
        const std::filesystem::path tree = m_configuration.instructions.parent_path();
        // The make target is offered only while the tree still holds a Makefile and the packaged
        // rule. Otherwise the command copies the rule by name from the current folder.
        if (std::filesystem::exists(tree / "Makefile") && std::filesystem::exists(tree / "packaging" / "udev" / ruleName))
            return "cd " + shellWord(tree.string()) + " && sudo make install-udev";
    }
    return std::string("sudo cp ") + ruleName + " /etc/udev/rules.d/ && sudo udevadm control --reload";
}

bool LinuxLoginItemService::helperExists() const
{
    const QFileInfo helper(qtPath(m_configuration.helper));
    // A folder, or a file that is not executable, at the helper path counts as missing.
    return helper.isFile() && helper.isExecutable();
}

// A unit of an older build still counts, so that the app can bring it up to
// date when it finds the helper changed; one that starts another program
// (a copy of the app elsewhere) does not.
bool LinuxLoginItemService::unitStartsHelper() const
{
    // A unit that cannot be opened, a missing one included, counts as not registered.
    QFile unit(qtPath(unitFile()));
    if (!unit.open(QIODevice::ReadOnly))
        return false;
    const QByteArray expected = QByteArray::fromStdString(execStart(m_configuration.helper));
    while (!unit.atEnd()) {
        // Lines are compared with surrounding whitespace trimmed, so only an exact ExecStart line
        // for this helper counts. Every other line of an older unit may differ.
        if (unit.readLine().trimmed() == expected)
            return true;
    }
    return false;
}

bool LinuxLoginItemService::ruleInstalled() const
{
    for (const std::filesystem::path& folder : m_configuration.ruleFolders) {
        if (QFileInfo(qtPath(folder / ruleName)).isFile())
            return true;
    }
    return false;
}

void LinuxLoginItemService::reload() const
{
    if (m_configuration.systemctl.empty())
        return;
    QProcess systemctl;
    systemctl.setProgram(QString::fromStdString(m_configuration.systemctl));
    systemctl.setArguments({QStringLiteral("--user"), QStringLiteral("daemon-reload")});
    systemctl.setStandardOutputFile(QProcess::nullDevice());
    systemctl.setStandardErrorFile(QProcess::nullDevice());
    systemctl.start();
    // Blocks until systemctl ends, under Qt's default timeouts; a program that does not start is
    // skipped.
    if (systemctl.waitForStarted())
        systemctl.waitForFinished();
}

} // namespace Platform
