#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

// A seeded random fault campaign over the real device model and transfer
// engine, on the virtual phone, bus and clock. Each scenario is drawn from its
// seed alone: a local tree and a phone tree, one batch, the answers to name
// clashes and one to three faults at numbered bulk transfers. After the batch
// the real bytes on both sides are compared with what was there before.
namespace Faults {

enum class BatchKind { upload, download, remove, dragOut };

enum class FaultKind {
    unplug,
    stall,
    timeout,
    lateAnswer,
    shortPacket,
    malformed,
    refusal,
    diskFull,
    cancel,
    quit,
};
constexpr std::size_t faultKindCount = 10;
const char* faultKindName(FaultKind kind);

// What comes back after an unplug, once the batch has ended.
enum class Replug { none, same, other, otherThenSame };

struct Fault {
    FaultKind kind = FaultKind::stall;
    // Armed when the host begins this bulk transfer of the batch (1-based).
    std::uint64_t atTransfer = 1;
    // Above zero: armed instead when the host begins this whole piece of the
    // batch's upload data (1-based), counted apart from other transfers: a
    // piece that some other piece of the same upload follows or precedes.
    std::uint64_t atPiece = 0;
    // Faults on the phone's answer to an operation: which one.
    std::uint16_t operation = 0;
    // refusal: the response code; stall and timeout: transfers after arming.
    std::uint16_t detail = 0;
    Replug replug = Replug::none;
    // malformed: an event where the response is due, else a bad length.
    bool event = false;
    // diskFull: the largest size a file may grow to from then on.
    std::uint64_t fileLimit = 0;
};

struct Node {
    QString path; // relative, '/'-separated
    bool folder = false;
    QByteArray content;
    // Above zero: a sparse file of this size (beyond 4 GiB), all zeros.
    std::int64_t sparseSize = 0;
};

struct Scenario {
    std::uint64_t seed = 0;
    BatchKind batch = BatchKind::upload;
    bool phoneRenames = true;
    bool keepPartialObjects = false;
    std::vector<Node> local; // below "src" and "dst"
    std::vector<Node> phone;
    std::vector<Node> otherPhone;
    // Top-level names the batch takes: in "src" for an upload, on the phone otherwise.
    QStringList chosen;
    // An upload's phone folder ("" for the root); a download's is always "dst".
    QString destination;
    std::vector<Fault> faults; // in the order of their transfers
    std::uint64_t answerSeed = 0;

    // The scenario in a few lines.
    QStringList describe() const;
};

// How a seed is drawn; each version draws as it did when seeds were found with it.
enum class Generator {
    // The campaign's first draw, in which the earliest found seeds were found.
    first = 1,
    // Now and then a file beyond 4 GiB on the phone.
    bigFiles = 2,
    // Besides those, in about a third of the seeds an upload of a file of
    // several pieces to a phone that keeps cut objects, cancelled, unplugged
    // or quit inside its data.
    cutUploads = 3,
};
constexpr Generator latestGenerator = Generator::cutUploads;

Scenario draw(std::uint64_t seed, Generator generator = latestGenerator);

struct Outcome {
    QStringList broken; // "invariant N: ..." lines; empty when all hold
    QStringList answers; // the clash answers given, in order
    QStringList entries; // each entry's end: "name: state"
    std::array<int, faultKindCount> injected{};
    double virtualSeconds = 0;
};

// Runs the scenario from start to end and checks the invariants. Needs a
// QCoreApplication on this (main) thread.
Outcome run(const Scenario& scenario);

} // namespace Faults
