// The fault campaign: `kavro-fault-campaign [--scenarios N] [--seed S]` runs
// the scenarios of seeds S, S+1, ... S+N-1 and prints each one that breaks an
// invariant, with the seed that runs it alone again; at the end, how many
// faults of each kind were injected. The exit status is 1 when any broke.

#include "Faults/Campaign.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KAVRO_HAS_SANITIZER_CALLBACK 1
#endif

namespace {

volatile std::uint64_t g_currentSeed = 0;

// Says which seed was running when the process dies, with async-signal-safe calls only.
void sayCurrentSeed()
{
    char text[96];
    char digits[24];
    int length = 0;
    std::uint64_t seed = g_currentSeed;
    do {
        digits[length++] = static_cast<char>('0' + seed % 10);
        seed /= 10;
    } while (seed != 0 && length < 23);
    const char prefix[] = "\nThe fault campaign died in the scenario of seed ";
    std::size_t at = 0;
    for (char c : prefix)
        if (c != '\0')
            text[at++] = c;
    while (length > 0)
        text[at++] = digits[--length];
    text[at++] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, at);
}

void died(int signal)
{
    sayCurrentSeed();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::uint64_t number(const char* text, std::uint64_t fallback)
{
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' ? value : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::uint64_t scenarios = number(std::getenv("SCENARIOS"), 5000);
    std::uint64_t seed = number(std::getenv("SEED"), 1);
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scenarios" && i + 1 < argc)
            scenarios = number(argv[++i], scenarios);
        else if (arg == "--seed" && i + 1 < argc)
            seed = number(argv[++i], seed);
        else if (arg == "--verbose")
            verbose = true;
    }
    // A file that may grow no further fails its write; the signal would end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGSEGV, died);
    std::signal(SIGABRT, died);
    std::signal(SIGBUS, died);
#ifdef KAVRO_HAS_SANITIZER_CALLBACK
    __sanitizer_set_death_callback(sayCurrentSeed);
#endif

    std::printf("Fault campaign: %llu scenarios from seed %llu\n", static_cast<unsigned long long>(scenarios),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    std::array<long, Faults::faultKindCount> injected{};
    std::uint64_t failed = 0;
    double virtualSeconds = 0;
    for (std::uint64_t i = 0; i < scenarios; ++i) {
        const std::uint64_t current = seed + i;
        g_currentSeed = current;
        const Faults::Scenario scenario = Faults::draw(current);
        const Faults::Outcome outcome = Faults::run(scenario);
        for (std::size_t k = 0; k < injected.size(); ++k)
            injected[k] += outcome.injected[k];
        virtualSeconds += outcome.virtualSeconds;
        if (!outcome.broken.isEmpty() || verbose) {
            if (!outcome.broken.isEmpty())
                ++failed;
            std::printf("%s seed %llu (alone again: make test-faults SEED=%llu SCENARIOS=1)\n",
                        outcome.broken.isEmpty() ? "passed" : "FAILED", static_cast<unsigned long long>(current),
                        static_cast<unsigned long long>(current));
            for (const QString& line : scenario.describe())
                std::printf("  %s\n", line.toUtf8().constData());
            if (!outcome.answers.isEmpty())
                std::printf("  answers: %s\n", outcome.answers.join(QStringLiteral("; ")).toUtf8().constData());
            for (const QString& line : outcome.entries)
                std::printf("  entry %s\n", line.toUtf8().constData());
            for (const QString& line : outcome.broken)
                std::printf("  broken %s\n", line.toUtf8().constData());
            std::fflush(stdout);
        }
        if ((i + 1) % 500 == 0) {
            std::printf("... %llu scenarios, %llu failed, %.0f s\n", static_cast<unsigned long long>(i + 1),
                        static_cast<unsigned long long>(failed), clock.elapsed() / 1000.0);
            std::fflush(stdout);
        }
    }
    std::printf("%llu scenarios, %llu broke an invariant, %.1f s (%.0f virtual seconds)\nFaults injected:",
                static_cast<unsigned long long>(scenarios), static_cast<unsigned long long>(failed),
                clock.elapsed() / 1000.0, virtualSeconds);
    for (std::size_t k = 0; k < injected.size(); ++k)
        std::printf("%s %s %ld", k == 0 ? "" : ",", Faults::faultKindName(static_cast<Faults::FaultKind>(k)), injected[k]);
    std::printf("\n");
    return failed == 0 ? 0 : 1;
}
