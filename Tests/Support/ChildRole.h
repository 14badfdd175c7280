#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Support {

// Something a test program does when a test starts it again as a child
// process, e.g. to have it killed in the middle of an upload. A role is a
// namespace-scope object in the test's file; the program's main plays the
// role its environment names instead of running the tests.
class ChildRole {
public:
    static constexpr const char* variable = "KAVRO_TEST_CHILD_ROLE";

    // The program playing the role, its standard output read by the test.
    // Started with fork() and exec, which ThreadSanitizer follows (Qt's
    // process start is hidden from it, and leaves it seeing races that are
    // not there); killed with SIGKILL when it is still running at the end.
    class Child {
    public:
        Child(pid_t pid, int output) : m_pid(pid), m_output(output) {}
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        ~Child()
        {
            if (m_pid > 0)
                killHard();
            if (m_output >= 0)
                ::close(m_output);
        }

        // Reads its standard output until a line is `line`; false when the
        // child ended or `seconds` passed first.
        bool waitForLine(const QByteArray& line, double seconds)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (!m_said.split('\n').contains(line)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                pollfd ready{m_output, POLLIN, 0};
                if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                    continue;
                char buffer[256];
                const ssize_t count = ::read(m_output, buffer, sizeof buffer);
                if (count <= 0)
                    return false;
                m_said.append(buffer, count);
            }
            return true;
        }

        // Kills it with SIGKILL and gives the signal that ended it, or its
        // exit status plus 1000 when it ended on its own before.
        int killHard()
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
            return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
        }

        const QByteArray& said() const { return m_said; }

    private:
        pid_t m_pid;
        int m_output;
        QByteArray m_said;
    };

    // `play` gives the child's exit status.
    ChildRole(std::string name, std::function<int()> play) : m_name(name)
    {
        roles()[std::move(name)] = std::move(play);
    }

    // Starts this program playing the role, with these variables set on top
    // of the test's environment.
    std::unique_ptr<Child> start(const std::map<std::string, std::string>& variables) const
    {
        std::map<std::string, std::string> all = variables;
        all[variable] = m_name;
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            if (!all.contains(text.substr(0, text.find('='))))
                entries.push_back(text);
        }
        for (const auto& [key, value] : all)
            entries.push_back(key + '=' + value);
        std::vector<char*> environment;
        for (std::string& entry : entries)
            environment.push_back(entry.data());
        environment.push_back(nullptr);
        std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
        char* arguments[] = {program.data(), nullptr};

        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            return nullptr;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::execve(program.c_str(), arguments, environment.data());
            ::_exit(127);
        }
        ::close(output[1]);
        if (pid < 0) {
            ::close(output[0]);
            return nullptr;
        }
        return std::make_unique<Child>(pid, output[0]);
    }

    // The exit status of the role the environment names, if it names one.
    static std::optional<int> playRequested()
    {
        const char* name = std::getenv(variable);
        if (!name)
            return std::nullopt;
        const auto role = roles().find(name);
        return role == roles().end() ? 2 : role->second();
    }

private:
    static std::map<std::string, std::function<int()>>& roles()
    {
        static std::map<std::string, std::function<int()>> registered;
        return registered;
    }

    std::string m_name;
};

} // namespace Support
