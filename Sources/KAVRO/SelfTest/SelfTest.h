#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/Location.h"
#include "KAVRO/SelfTest/SelfTestReport.h"
#include "KAVRO/Transfers/ConflictDecision.h"
#include "KAVRO/Transfers/ScratchFiles.h"

#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace KAVRO {

class DeviceBackend;
class DeviceModel;
class TransferManager;

// The built-in end-to-end check ("--self-test"): drives a device model of its
// own, its transfer engine and its back end against the attached device,
// prints one line per check and ends with "ALL PASSED" or the number of
// failures. Main thread only; every wait is a suspension, so the event loop
// keeps serving the batches, the back end's answers and the camera framework.
//
// Every wait has a limit: a batch that does not end within it is cancelled
// and reported as a failed check, and the run goes on.
namespace SelfTest {

struct Settings {
    // The whole argument list, program path included.
    QStringList arguments;
    // Where the scratch root is made.
    QString temporaryFolder = ScratchFiles::temporaryFolder();
    // How long a batch may run before it is cancelled; the large-file batches
    // get so much more per MiB.
    double batchLimit = 180.0;
    double batchLimitPerMegabyte = 4.0;
    // The model to drive; a new DeviceModel when not given.
    std::function<std::unique_ptr<DeviceModel>()> makeModel;
};

// What one run works with.
struct Run {
    const Settings& settings;
    SelfTestReport& report;
    DeviceModel& model;
};

inline const QString landingName = QStringLiteral("kavro-selftest");
inline const QString bulkName = QStringLiteral("kavro-bulk");
// The scratch root's name: this and an upper-case UUID.
inline const QString scratchPrefix = QStringLiteral("kavro-selftest-");
constexpr int bulkFileCount = 12;
constexpr std::uint64_t mebibyte = 1024 * 1024;

// Runs the steps with the event loop turning, prints the summary and gives
// the exit status: 0 when every check passed, else 1.
int run(const Settings& settings, SelfTestReport& report);

// The steps [0] to [9]; returns early when there is nothing left to test.
Task<void> perform(Run& run);

// Step [8b]: a file of `megabytes` MiB of random bytes up into `landing` and
// back, compared by digest.
Task<void> bigRoundTrip(Run& run, std::int64_t megabytes, QString root, Location target,
                        Ferrolan::MTPObject landing, Ferrolan::MTPStorage storage);

// Waits until no batch runs. After `limit` seconds it cancels the batch,
// reports a failed check, waits a little for the batch to stop, and gives false.
Task<bool> waitForIdle(TransferManager& transfers, SelfTestReport& report, double limit);

// Answers the first name-clash question that appears within about 10 s;
// false when none did.
Task<bool> answerConflict(TransferManager& transfers, ConflictDecision decision);

// The SHA-256 of the file as 64 lowercase hexadecimal digits, read 8 MiB at a
// time; none when it cannot be opened. A read error ends the digest early.
std::optional<QString> streamedSHA256(const QString& path);

// Deletes the folders an interrupted run left at the storage root (named
// exactly landingName or bulkName), with one line for each.
Task<void> removeLeftovers(DeviceBackend& backend, std::uint32_t storageID, SelfTestReport& report);

// "bulk0.bin" to "bulk11.bin".
QString bulkFileName(int index);
// The bulk folder may be emptied only when the listing is exactly the twelve
// bulk files: a listing of the wrong folder must never go to the delete batch.
bool holdsExactlyBulkFiles(const std::vector<Ferrolan::MTPObject>& listing);
// The bulk folder may be removed whole when it holds nothing but bulk files
// (some may be missing): everything in it is ours.
bool holdsOnlyBulkFiles(const std::vector<Ferrolan::MTPObject>& listing);

} // namespace SelfTest

} // namespace KAVRO
