/*
 * Checks the program's path itself, so that a missing or non-runnable file gets a specific
 * message, then starts it detached. Every path calls the completion once, before open() returns.
 */
#include "Platform/AppLaunch/LinuxAppLauncher.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace Platform {

void LinuxAppLauncher::open(const std::string& app, Completion completion)
{
    const QString program = QString::fromStdString(app);
    // QProcess says little more than "failed to start" for these.
    const QFileInfo info(program);
    if (!info.exists()) {
        completion("The program " + app + " does not exist.");
        return;
    }
    if (!info.isFile() || !info.isExecutable()) {
        completion("The file " + app + " is not a program that can be run.");
        return;
    }
    QProcess process;
    process.setProgram(program);
    // The program starts in its own folder, not in the helper's working directory.
    process.setWorkingDirectory(info.absolutePath());
    if (!process.startDetached()) {
        completion(process.errorString().toStdString());
        return;
    }
    completion(std::nullopt);
}

} // namespace Platform
