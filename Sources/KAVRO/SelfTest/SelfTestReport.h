#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace KAVRO {

// What the self-test prints and counts: one line per step header, check or
// note, and the number of failures that decides the summary and the exit
// status. Main thread only.
class SelfTestReport {
public:
    // Receives each line without its line feed.
    using LineSink = std::function<void(const QString&)>;

    // Lines go to standard output, flushed one by one, so that a run that
    // stops still shows how far it came.
    SelfTestReport();
    explicit SelfTestReport(LineSink sink);

    void line(const QString& text);
    // "  ✅ text" or "  ❌ text"; a failed check counts.
    void check(const QString& text, bool passed);
    // A line that stops a step; it counts as one failure.
    void fail(const QString& text);

    std::int64_t failures() const { return m_failures; }
    // "ALL PASSED", or the number of failures and " FAILED".
    QString summary() const;
    int exitStatus() const { return m_failures == 0 ? 0 : 1; }

private:
    LineSink m_sink;
    std::int64_t m_failures = 0;
};

} // namespace KAVRO
