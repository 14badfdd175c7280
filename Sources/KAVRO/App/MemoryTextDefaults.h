#pragma once

#include "KAVRO/App/TextDefaults.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace KAVRO {

// Text defaults held in memory, for tests: they start with what they are
// given and record every write.
class MemoryTextDefaults final : public TextDefaults {
public:
    using Write = std::pair<QString, QString>;

    MemoryTextDefaults() = default;
    explicit MemoryTextDefaults(std::map<QString, QString> values) : m_values(std::move(values)) {}

    std::optional<QString> text(const QString& key) const override;
    void setText(const QString& key, const QString& value) override;

    std::map<QString, QString> values() const;
    std::vector<Write> writes() const;

private:
    mutable std::mutex m_mutex;
    std::map<QString, QString> m_values;
    std::vector<Write> m_writes;
};

} // namespace KAVRO
