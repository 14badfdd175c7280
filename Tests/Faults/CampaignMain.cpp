// The fault campaign: `kavro-fault-campaign [--scenarios N] [--seed S]` runs
// the scenarios of seeds S, S+1, ... S+N-1 and prints each one that breaks an
// invariant, with the seed that runs it alone again; at the end, how many
// faults of each kind were injected. The exit status is 1 when any broke.
//
// `--seed now` takes the seed base from KAVRO_CAMPAIGN_SEED when it is set,
// else from the clock, so that each run explores seeds of its own;
// `--seconds T` runs as many scenarios as begin within T seconds (at most N
// when --scenarios is given too). `--generator V` draws the seeds as that
// version of the generator did (the latest by default).

#include "Faults/Campaign.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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
    std::optional<std::uint64_t> scenarioCount;
    if (std::getenv("SCENARIOS"))
        scenarioCount = number(std::getenv("SCENARIOS"), 5000);
    std::uint64_t seed = number(std::getenv("SEED"), 1);
    bool seedFromNow = false;
    std::optional<double> seconds;
    auto generator = static_cast<std::uint64_t>(Faults::latestGenerator);
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scenarios" && i + 1 < argc) {
            scenarioCount = number(argv[++i], 5000);
        } else if (arg == "--seed" && i + 1 < argc) {
            seedFromNow = std::strcmp(argv[i + 1], "now") == 0;
            seed = number(argv[++i], seed);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = static_cast<double>(number(argv[++i], 30));
        } else if (arg == "--generator" && i + 1 < argc) {
            generator = number(argv[++i], generator);
        } else if (arg == "--verbose") {
            verbose = true;
        }
    }
    if (generator < static_cast<std::uint64_t>(Faults::Generator::first)
        || generator > static_cast<std::uint64_t>(Faults::latestGenerator)) {
        std::fprintf(stderr, "There is no generator %llu: 1 to %d.\n", static_cast<unsigned long long>(generator),
                     static_cast<int>(Faults::latestGenerator));
        return 2;
    }
    if (seedFromNow) {
        // Ten thousand seeds a second apart: more than a run of a few minutes gets through.
        seed = number(std::getenv("KAVRO_CAMPAIGN_SEED"),
                      static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch()) * 10'000);
    }
    const std::uint64_t scenarios = scenarioCount.value_or(seconds ? UINT64_MAX : 5000);
    // How a seed is run alone again, as drawn here.
    const std::string generatorArgument = generator == static_cast<std::uint64_t>(Faults::latestGenerator)
        ? std::string()
        : " GENERATOR=" + std::to_string(generator);
    // A file that may grow no further fails its write; the signal would end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGSEGV, died);
    std::signal(SIGABRT, died);
    std::signal(SIGBUS, died);
#ifdef KAVRO_HAS_SANITIZER_CALLBACK
    __sanitizer_set_death_callback(sayCurrentSeed);
#endif

    if (seconds && !scenarioCount)
        std::printf("Fault campaign: scenarios for %.0f s from seed %llu (KAVRO_CAMPAIGN_SEED=%llu runs them again)\n",
                    *seconds, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    else
        std::printf("Fault campaign: %llu scenarios from seed %llu\n", static_cast<unsigned long long>(scenarios),
                    static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    std::array<long, Faults::faultKindCount> injected{};
    std::vector<std::uint64_t> failedSeeds;
    double virtualSeconds = 0;
    std::uint64_t ran = 0;
    for (std::uint64_t i = 0; i < scenarios; ++i) {
        if (seconds && clock.elapsed() >= *seconds * 1000.0)
            break;
        const std::uint64_t current = seed + i;
        g_currentSeed = current;
        ++ran;
        const Faults::Scenario scenario = Faults::draw(current, static_cast<Faults::Generator>(generator));
        const Faults::Outcome outcome = Faults::run(scenario);
        for (std::size_t k = 0; k < injected.size(); ++k)
            injected[k] += outcome.injected[k];
        virtualSeconds += outcome.virtualSeconds;
        if (!outcome.broken.isEmpty() || verbose) {
            if (!outcome.broken.isEmpty())
                failedSeeds.push_back(current);
            std::printf("%s seed %llu (alone again: make test-faults SEED=%llu SCENARIOS=1%s)\n",
                        outcome.broken.isEmpty() ? "passed" : "FAILED", static_cast<unsigned long long>(current),
                        static_cast<unsigned long long>(current), generatorArgument.c_str());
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
                        static_cast<unsigned long long>(failedSeeds.size()), clock.elapsed() / 1000.0);
            std::fflush(stdout);
        }
    }
    std::printf("%llu scenarios from seed %llu, %llu broke an invariant, %.1f s (%.0f virtual seconds)\nFaults injected:",
                static_cast<unsigned long long>(ran), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(failedSeeds.size()),
                clock.elapsed() / 1000.0, virtualSeconds);
    for (std::size_t k = 0; k < injected.size(); ++k)
        std::printf("%s %s %ld", k == 0 ? "" : ",", Faults::faultKindName(static_cast<Faults::FaultKind>(k)), injected[k]);
    std::printf("\n");
    for (const std::uint64_t broke : failedSeeds)
        std::printf("Failed: seed %llu, alone again: make test-faults SEED=%llu SCENARIOS=1%s\n",
                    static_cast<unsigned long long>(broke), static_cast<unsigned long long>(broke),
                    generatorArgument.c_str());
    return failedSeeds.empty() ? 0 : 1;
}
