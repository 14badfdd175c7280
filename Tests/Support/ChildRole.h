#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Support {

// Something a test program does when a test starts it again as a child
// process, e.g. to have it killed in the middle of an upload. A role is a
// namespace-scope object in the test's file; the program's main plays the
// role its environment names instead of running the tests.
class ChildRole {
public:
    static constexpr const char* variable = "KAVRO_TEST_CHILD_ROLE";

    // `play` gives the child's exit status.
    ChildRole(std::string name, std::function<int()> play) : m_name(name)
    {
        roles()[std::move(name)] = std::move(play);
    }

    // The environment that has the program play this role.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(variable), QString::fromStdString(m_name));
        return environment;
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
