#pragma once

#include "Platform/Defaults/UserDefaults.h"

#include <map>
#include <vector>

namespace Platform {

// Defaults held in memory, for tests: they start empty and record every write.
class VirtualUserDefaults final : public UserDefaults {
public:
    struct Write {
        std::string key;
        bool value = false;
        friend bool operator==(const Write&, const Write&) = default;
    };

    std::optional<bool> boolValue(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;

    const std::vector<Write>& writes() const { return m_writes; }

private:
    std::map<std::string, bool> m_values;
    std::vector<Write> m_writes;
};

} // namespace Platform
