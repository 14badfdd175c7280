/*
 * Sends each self-test line through one sink, standard output by default, and counts failures;
 * check() and fail() both go through line(), so a substitute sink sees every line, and summary()
 * reads the same count.
 */
#include "KAVRO/SelfTest/SelfTestReport.h"

#include <cstdio>

namespace KAVRO {

namespace {

void writeToStandardOutput(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Written as raw UTF-8 bytes, so the check marks reach the terminal unchanged.
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

SelfTestReport::SelfTestReport() : m_sink(writeToStandardOutput) {}

SelfTestReport::SelfTestReport(LineSink sink) : m_sink(std::move(sink)) {}

void SelfTestReport::line(const QString& text)
{
    m_sink(text);
}

void SelfTestReport::check(const QString& text, bool passed)
{
    line((passed ? QStringLiteral("  \u2705 ") : QStringLiteral("  \u274C ")) + text);
    if (!passed)
        ++m_failures;
}

void SelfTestReport::fail(const QString& text)
{
    line(text);
    ++m_failures;
}

QString SelfTestReport::summary() const
{
    return m_failures == 0 ? QStringLiteral("ALL PASSED") : QStringLiteral("%1 FAILED").arg(m_failures);
}

} // namespace KAVRO
