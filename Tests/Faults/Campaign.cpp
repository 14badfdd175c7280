/*
 * Runs one fault-injection scenario against the transfer engine, with a virtual phone on a virtual
 * USB bus, and reports which of five numbered invariants the result breaks. A Runner lays out the
 * phone, local and second-phone folders, snapshots them, starts the device model and queues the
 * batch. It then drives the event loop: a TransferGate holds the engine at chosen transfers or
 * pieces so the scenario's faults can be applied, and conflict prompts are answered from a seeded
 * generator. After the batch it handles any replug and snapshots every tree again. It then
 * compares the before and after trees, using the entries' states and the recorded answers, and
 * collects every broken rule in the Outcome.
 */
#include "Faults/Campaign.h"

#include "Faults/TransferGate.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/App/MainThreadPending.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Transfers/DragOut.h"
#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Support/BackendDrain.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/ScopedVariable.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

namespace Faults {

namespace {

using KAVRO::ConflictDecision;
using KAVRO::TransferEntry;
using Ferrolan::MTPObject;
using State = TransferEntry::State::Case;

// The virtual phone's storage ID, used for every location the batch names.
constexpr std::uint32_t storage = Support::VirtualPhone::storageID;
// A USB location apart from the phone's own, so the second phone can be plugged in beside it.
constexpr std::uint32_t otherPort = 0x01300000;
// A batch of a few small files has no business running longer than this on
// the virtual clock; the poll alone moves it on every two seconds.
constexpr double virtualSecondsAllowed = 600.0;
// Only a hang comes near this on the real clock.
constexpr qint64 realMillisecondsAllowed = 120'000;

// Relative path -> content, or none for a folder.
using Tree = std::map<QString, std::optional<QByteArray>>;

// Files up to this size go into a tree whole; larger ones are summarized so a sparse file of many
// gigabytes does not have to be held in memory.
constexpr qint64 largeFile = 64 * 1024 * 1024;

// Walks `root` recursively, hidden and system entries included, keyed by path relative to `root`;
// a missing root gives an empty tree. Only a real folder becomes a folder entry, so a symbolic
// link to one is taken as a file. An entry that cannot be opened gets a marker value, so a change
// in readability still shows as a change.
Tree snapshot(const QString& root)
{
    Tree tree;
    if (!QFileInfo(root).isDir())
        return tree;
    const QDir base(root);
    QDirIterator walk(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString relative = base.relativeFilePath(path);
        if (info.isDir() && !info.isSymLink()) {
            tree[relative] = std::nullopt;
        } else {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                tree[relative] = QByteArray("<unreadable>");
            } else if (info.size() <= largeFile) {
                tree[relative] = file.readAll();
            } else {
                // Too large to hold: the size, and a digest of every region
                // that holds data with its place; the holes read as zeros.
                QCryptographicHash digest(QCryptographicHash::Sha256);
                const int fd = file.handle();
                const off_t size = info.size();
                // SEEK_DATA finds the next region holding data from `at`. A negative result, which
                // comes past the last region, ends the walk. SEEK_HOLE gives the region's end, and
                // if it fails the rest of the file counts as data.
                for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
                    off_t end = ::lseek(fd, at, SEEK_HOLE);
                    if (end < 0)
                        end = size;
                    // The region's offset is hashed before its bytes, so the same bytes at another
                    // place give another digest. For example, 4096 bytes at offset 0 and 4096 at
                    // offset 52428800 feed "0", the first bytes, "52428800", then the second
                    // bytes.
                    digest.addData(QByteArray::number(static_cast<qint64>(at)));
                    file.seek(at);
                    for (off_t left = end - at; left > 0;) {
                        // Reads at most 1 MiB at a time; an empty read ends the region early
                        // rather than looping forever.
                        const QByteArray piece = file.read(std::min<off_t>(left, 1 << 20));
                        if (piece.isEmpty())
                            break;
                        digest.addData(piece);
                        left -= piece.size();
                    }
                    // Moves on to the next data region after the hole that ends this one.
                    at = ::lseek(fd, end, SEEK_DATA);
                }
                // The value is "sha256 <hex> <size>", so two large files compare equal only with
                // the same data layout and the same size.
                tree[relative] = QByteArray("sha256 ") + digest.result().toHex() + ' ' + QByteArray::number(info.size());
            }
        }
    }
    return tree;
}

// An empty folder means the top, so no leading slash is added: joined("", "a") is "a", and
// joined("x", "a") is "x/a".
QString joined(const QString& folder, const QString& name)
{
    return folder.isEmpty() ? name : folder + u'/' + name;
}

// The slash test keeps "ab" from counting as below "a".
bool atOrBelow(const QString& path, const QString& top)
{
    return path == top || path.startsWith(top + u'/');
}

// Quotes the path. Beyond 60 characters it keeps the first and last 24 around an ellipsis, so a
// 100-character path shows as 49 characters inside the quotes.
QString shown(const QString& path)
{
    if (path.size() <= 60)
        return u'"' + path + u'"';
    return u'"' + path.left(24) + QStringLiteral("…") + path.right(24) + u'"';
}

// The children of `folder` ("" for the top) in the tree's order, which is the
// virtual phone's listing order, that differ from `name` at most in Unicode
// normalization.
std::vector<QString> equivalentChildren(const Tree& tree, const QString& folder, const QString& name)
{
    // The map is sorted, so every key that starts with the prefix lies in one run from lower_bound
    // on. Both sides are compared in composed form, and a rest holding a slash is a deeper entry,
    // not a child.
    const QString prefix = folder.isEmpty() ? QString() : folder + u'/';
    const QString wanted = name.normalized(QString::NormalizationForm_C);
    std::vector<QString> found;
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.startsWith(prefix); ++it) {
        const QString rest = it->first.mid(prefix.size());
        if (!rest.contains(u'/') && rest.normalized(QString::NormalizationForm_C) == wanted)
            found.push_back(it->first);
    }
    return found;
}

// The path the engine took for this one, name by name as it finds them: a
// folder is the first one in listing order whose name differs at most in
// Unicode normalization; the last name is the one itself when the tree has
// it, else the first such one. Where there is none, the rest of the path
// stays as given. The first `fixed` names are taken as they are: the folder
// the user chose. On this computer, and for what the batch takes from the
// phone, a path the tree has is the one itself; on the phone an upload goes
// into the first such folder even when a later one has the exact name.
QString resolved(const Tree& tree, const QString& path, qsizetype fixed = 0, bool foldersAsListed = false)
{
    // An exact path in the tree is taken as is, except on the phone side of an upload, where each
    // folder is resolved in listing order.
    if (!foldersAsListed && tree.count(path))
        return path;
    const QStringList names = path.split(u'/');
    // Clamped so that at least the last name is always resolved: a one-name path with `fixed` 3
    // resolves from name 0.
    fixed = std::min(fixed, names.size() - 1);
    QString at = names.mid(0, fixed).join(u'/');
    for (qsizetype k = fixed; k < names.size(); ++k) {
        const QString exact = at.isEmpty() ? names[k] : at + u'/' + names[k];
        const bool last = k + 1 == names.size();
        std::vector<QString> found = equivalentChildren(tree, at, names[k]);
        if (!last)
            std::erase_if(found, [&](const QString& candidate) { return tree.at(candidate).has_value(); });
        // For the last name an exact match wins over an equivalent one. Where no candidate exists,
        // the remaining names are appended unchanged: with no folder matching "a" at the top,
        // "a/b/c" comes back as "a/b/c".
        if ((last && tree.count(exact)) || found.empty())
            return exact + (last ? QString() : u'/' + names.mid(k + 1).join(u'/'));
        at = found.front();
    }
    // Reached only when the last name had equivalents but no exact match; `at` then holds the
    // first of them in listing order.
    return at;
}

// Whether a folder on the path has a canonically equivalent twin beside it:
// what a cut upload left below it is then not looked for, as which of them
// the upload went into is not known in a later session.
bool belowTwinFolders(const Tree& tree, const QString& path)
{
    // Only the folders on the path are checked, never the last name. The walk goes on with the
    // names as given, not as resolved, and a second equivalent folder at any level is enough.
    const QStringList names = path.split(u'/');
    QString at;
    for (qsizetype k = 0; k + 1 < names.size(); ++k) {
        const std::vector<QString> found = equivalentChildren(tree, at, names[k]);
        if (std::count_if(found.begin(), found.end(), [&](const QString& c) { return !tree.at(c).has_value(); }) > 1)
            return true;
        at = at.isEmpty() ? names[k] : at + u'/' + names[k];
    }
    return false;
}

QString described(const std::optional<QByteArray>& value)
{
    // Messages give a file's size rather than its bytes.
    return value ? QStringLiteral("%1 bytes").arg(value->size()) : QStringLiteral("a folder");
}

// Quiet: no job of the back end queued or running, no pool thread busy, no
// work posted to the main thread.
bool quiet(KAVRO::DeviceBackend& backend)
{
    // All three must hold at the same moment; settle, startModel and drive each spin on this.
    return QThreadPool::globalInstance()->activeThreadCount() == 0 && backend.isIdle()
        && KAVRO::mainThreadWorkPending() == 0;
}

// Holds the whole state of one scenario's run; run() is its only entry point and is meant to be
// called once.
class Runner {
public:
    // `original` is the device the batch first talks to. plugSame plugs a new device object, so
    // faults set later through `original` do not reach the replugged phone.
    explicit Runner(const Scenario& scenario) : s(scenario), bus(configFor(scenario)), original(bus.phone.device) {}

    Outcome run();

private:
    // Unless the scenario lets the phone rename, SetObjectPropValue is removed from the operations
    // the virtual phone says it supports, so the engine must manage without renaming on the phone.
    static Platform::VirtualDeviceConfig configFor(const Scenario& scenario)
    {
        Platform::VirtualDeviceConfig config;
        if (!scenario.phoneRenames)
            std::erase(config.operationsSupported, Ferrolan::rawValue(Ferrolan::MTPOperation::setObjectPropValue));
        return config;
    }

    // Only keepPartialObjects carries over; every injected fault is absent. It is used at the
    // start, after the batch, and for a replugged phone.
    Platform::VirtualFaults baseFaults() const
    {
        Platform::VirtualFaults faults;
        faults.keepPartialObjects = s.keepPartialObjects;
        return faults;
    }

    // Each node becomes a folder, a sparse file of `sparseSize` bytes when that is positive, or a
    // file with its content.
    void lay(Support::VirtualFolder& folder, const std::vector<Node>& nodes)
    {
        for (const Node& node : nodes) {
            if (node.folder)
                folder.makeFolder(node.path);
            else if (node.sparseSize > 0)
                folder.writeSparse(node.path, node.sparseSize);
            else
                folder.write(node.path, node.content);
        }
    }

    bool startModel();
    void startBatch();
    void drive();
    void apply(const Fault& fault);
    void answer(const std::shared_ptr<KAVRO::ConflictPrompt>& prompt);
    void afterBatch();
    bool tick(int times);
    bool settle();
    void plugSame();
    void plugOther();
    void countFired();
    void check();
    // Each message is prefixed "invariant N: ".
    void broken(int invariant, const QString& what) { outcome.broken.append(QStringLiteral("invariant %1: %2").arg(invariant).arg(what)); }

    // Where an entry's result lies on its destination side, and its source's bytes.
    QString destinationOf(const TransferEntry& entry) const;
    // Where the engine put the entry in that tree of the destination side.
    QString resolvedDestination(const Tree& tree, const TransferEntry& entry) const;
    // Gives no value both for a folder source and for a source missing from the before-trees.
    std::optional<QByteArray> sourceOf(const TransferEntry& entry) const;
    bool mayChange(const QString& path, bool phoneSide) const;

    // A reference: the Scenario must outlive the Runner.
    const Scenario& s;
    Outcome outcome;

    // In this order: the back end and model go before the bus they use.
    Support::ModelFacilities facilities;
    Support::VirtualUSBBus bus;
    std::shared_ptr<Platform::VirtualMTPDevice> original;
    // `gated` is built from `gate` after it, because members are initialized in declaration order.
    TransferGate gate{bus.interfaceAccess};
    Support::ScopedCurrent<Platform::USBInterfaceAccess> gated{gate};
    // Plugged in only by plugOther.
    Support::VirtualPhone other;
    Support::VirtualFolder local;
    // TMPDIR and XDG_CACHE_HOME point into this folder for the whole run.
    Support::VirtualFolder temporary;
    // Optional so they can be set in run(), after the folders have been laid out.
    std::optional<Support::ScopedVariable> tmpdir;
    std::optional<Support::ScopedVariable> cacheHome;

    // Taken in run(): the before-trees right after laying out, the after-trees once afterBatch is
    // done.
    Tree phoneBefore, localBefore, otherBefore, temporaryBefore;
    Tree phoneAfter, localAfter, otherAfter, temporaryAfter;

    std::shared_ptr<KAVRO::MTPBackend> backend;
    std::unique_ptr<KAVRO::DeviceModel> model;
    // Set only for a download or a drag-out respectively; drive waits for whichever is set to
    // finish.
    std::optional<KAVRO::Task<void>> planning;
    std::optional<KAVRO::Task<QString>> materialized;

    // The registry record of the phone taken just before it was unplugged; both replug paths copy
    // it, so it must be set before either runs.
    std::optional<Platform::VirtualUSBRegistry::Device> unit;
    bool unplugged = false;
    Replug replug = Replug::none;
    bool cancelled = false;
    bool quitted = false;
    // The file-size limit before the first disk-full fault, restored after the batch and again at
    // the end.
    std::optional<rlimit> fileLimit;
    std::vector<Fault> armed; // faults whose transfer was reached
    // Set when drive gives up on time; afterBatch then only settles.
    bool hung = false;

    // Seeded from answerSeed in run(), so one scenario gets the same answers on every run.
    std::mt19937_64 answers;
    // For each prompt, the entry active when it came (none when none was) and the answer given;
    // mayChange and check read these.
    std::vector<std::pair<std::optional<std::size_t>, ConflictDecision>> decisions;
    std::vector<QString> promptNames;
};

// Pumps events until quiet without moving the virtual clock. It gives false after 120 real
// seconds, with no sleep between rounds.
bool Runner::settle()
{
    QElapsedTimer real;
    real.start();
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (quiet(*backend))
            return true;
        if (real.elapsed() > realMillisecondsAllowed)
            return false;
    }
}

// Each round moves the virtual clock 2 seconds and settles, stopping at the first failure: tick(3)
// is 6 virtual seconds.
bool Runner::tick(int times)
{
    for (int i = 0; i < times; ++i) {
        facilities.clock.advance(2.0);
        outcome.virtualSeconds += 2.0;
        if (!settle())
            return false;
    }
    return true;
}

// Waits for the ready phase, a non-empty top listing and a quiet back end. A phone laid out with
// nothing on it therefore never counts as shown and fails after the real-time limit.
bool Runner::startModel()
{
    backend = std::make_shared<KAVRO::MTPBackend>();
    model = std::make_unique<KAVRO::DeviceModel>(backend);
    model->start();
    QElapsedTimer real;
    real.start();
    while (!(model->phase() == KAVRO::DevicePhase::ready() && !model->items().empty() && quiet(*backend))) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (real.elapsed() > realMillisecondsAllowed)
            return false;
    }
    return true;
}

void Runner::startBatch()
{
    // When two top items share a name, the later one in the model's listing is the one kept.
    std::map<QString, MTPObject> top;
    for (const MTPObject& object : model->items())
        top[object.name] = object;
    KAVRO::TransferManager& transfers = model->transfers();
    std::deque<std::uint64_t> stops;
    std::deque<std::uint64_t> pieceStops;
    // A fault with a positive `atPiece` stops the engine at that piece, and any other fault at its
    // transfer number. Both lists go to the gate in ascending order, duplicates kept.
    for (const Fault& fault : s.faults) {
        if (fault.atPiece > 0)
            pieceStops.push_back(fault.atPiece);
        else
            stops.push_back(fault.atTransfer);
    }
    std::sort(stops.begin(), stops.end());
    std::sort(pieceStops.begin(), pieceStops.end());
    gate.arm(stops, pieceStops);

    std::vector<MTPObject> objects;
    // Names not at the top of the phone are left out of downloads, deletions and drag-outs; an
    // upload takes every chosen name from the local "src" folder.
    for (const QString& name : s.chosen) {
        if (top.count(name))
            objects.push_back(top[name]);
    }
    switch (s.batch) {
    case BatchKind::upload: {
        QStringList paths;
        for (const QString& name : s.chosen)
            paths.append(local.absolute(QStringLiteral("src/") + name));
        // An empty destination means the top of the storage.
        KAVRO::Location to{storage, {}};
        if (!s.destination.isEmpty())
            to.trail.push_back(top[s.destination]);
        transfers.enqueueUpload(paths, to, QStringLiteral("Internal"));
        break;
    }
    case BatchKind::download:
        planning = transfers.enqueueDownload(objects, storage, local.absolute(QStringLiteral("dst")));
        break;
    case BatchKind::remove:
        transfers.enqueueDelete(objects, storage, QStringLiteral("Internal"));
        break;
    case BatchKind::dragOut:
        // Only the first chosen object is dragged out; `at` throws when no chosen name was found
        // on the phone.
        materialized = KAVRO::DragOut::materialize(objects.at(0), storage, transfers);
        break;
    }
}

void Runner::apply(const Fault& fault)
{
    // After a quit no further fault is applied. Every fault applied is recorded in `armed` for
    // countFired.
    if (quitted)
        return;
    armed.push_back(fault);
    // Every device fault is set on `original`, the phone the batch started with.
    const auto device = [&](const std::function<void(Platform::VirtualFaults&)>& change) { original->updateFaults(change); };
    switch (fault.kind) {
    case FaultKind::unplug:
        // Only the first unplug acts; the replug of any later one is ignored. The record is taken
        // before the unplug, because the registry no longer has it afterwards.
        if (!unplugged) {
            unit = bus.registry.device(bus.mtpInterface());
            bus.registry.unplug(Support::VirtualUSBBus::phoneLocation);
            unplugged = true;
            replug = fault.replug;
        }
        break;
    case FaultKind::stall:
    case FaultKind::timeout:
        device([&](Platform::VirtualFaults& faults) {
            faults.endpointFault = Platform::VirtualFaults::EndpointFault{
                fault.detail, fault.kind == FaultKind::stall ? Platform::VirtualUSBError::Kind::stall
                                                            : Platform::VirtualUSBError::Kind::timeout};
        });
        break;
    case FaultKind::lateAnswer:
        device([&](Platform::VirtualFaults& faults) { faults.lateAnswer = fault.operation; });
        break;
    case FaultKind::shortPacket:
        device([&](Platform::VirtualFaults& faults) { faults.shortContainer = fault.operation; });
        break;
    case FaultKind::malformed:
        device([&](Platform::VirtualFaults& faults) {
            if (fault.event)
                faults.eventInsteadOfResponse = fault.operation;
            else
                faults.malformedLength = fault.operation;
        });
        break;
    case FaultKind::refusal:
        // The phone answers the operation with the code in `detail`.
        device([&](Platform::VirtualFaults& faults) { faults.responseFor[fault.operation] = fault.detail; });
        break;
    case FaultKind::diskFull: {
        // Each disk-full fault lowers the limit from the current one, while `fileLimit` keeps the
        // first value for the restore.
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        if (!fileLimit)
            fileLimit = before;
        // A write past the limit then fails with EFBIG, as one fails with ENOSPC on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before;
        limit.rlim_cur = static_cast<rlim_t>(fault.fileLimit);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        break;
    }
    case FaultKind::cancel:
        // Cancels the whole queue; check then accepts entries left waiting or active.
        model->transfers().cancel();
        cancelled = true;
        break;
    case FaultKind::quit:
        // Run once the held transfer is let go: the hook waits for the back end.
        quitted = true;
        break;
    }
}

void Runner::answer(const std::shared_ptr<KAVRO::ConflictPrompt>& prompt)
{
    // The roll 0 to 99 splits as 0 to 39 Replace (40%), 40 to 54 Replace All (15%) and 55 to 99
    // Skip (45%): a roll of 47 gives Replace All.
    const std::uint64_t roll = answers() % 100;
    const ConflictDecision decision = roll < 40 ? ConflictDecision::replace
        : roll < 55                           ? ConflictDecision::replaceAll
                                              : ConflictDecision::skip;
    decisions.emplace_back(model->transfers().activeIndex(), decision);
    promptNames.push_back(prompt->name());
    // Each answer is logged as its label followed by the quoted prompt name, for example: Skip
    // "a.txt".
    outcome.answers.append(
        QStringLiteral("%1 %2")
            .arg(decision == ConflictDecision::replace      ? QStringLiteral("Replace")
                     : decision == ConflictDecision::replaceAll ? QStringLiteral("Replace All")
                                                                : QStringLiteral("Skip"),
                 shown(prompt->name())));
    prompt->respond(decision);
}

// Each round works in a fixed order: a held transfer first, then a pending prompt, then waiting
// for quiet, then the end test. Only when none of these applies does the virtual clock move one
// second. The real-time limit is checked only in that last step.
void Runner::drive()
{
    KAVRO::TransferManager& transfers = model->transfers();
    QElapsedTimer real;
    real.start();
    const auto over = [&] {
        return (!planning || planning->isDone()) && (!materialized || materialized->isDone()) && !transfers.isRunning();
    };
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (const std::optional<TransferGate::Held> held = gate.held()) {
            const bool wasQuitting = quitted;
            for (const Fault& fault : s.faults) {
                // A fault with a positive `atPiece` matches on the held piece only; any other
                // matches on the held transfer. Every matching fault is applied before the engine
                // goes on.
                if (fault.atPiece > 0 ? fault.atPiece == held->piece : fault.atTransfer == held->transfer)
                    apply(fault);
            }
            // On the round that first sees a quit, the gate is disarmed instead of released, and
            // the app's teardown hook, when there is one, runs in its place.
            if (quitted && !wasQuitting) {
                gate.disarm();
                if (const KAVRO::AppLifecycle::Hook hook = KAVRO::AppLifecycle::teardown())
                    hook();
            } else {
                gate.release();
            }
            continue;
        }
        if (const std::shared_ptr<KAVRO::ConflictPrompt> prompt = transfers.pendingConflict()) {
            answer(prompt);
            continue;
        }
        if (!quiet(*backend))
            continue;
        if (over())
            return;
        // After a quit the clock is not moved, and the loop waits for the batch to end by itself.
        if (quitted)
            continue;
        // Nothing moves but time.
        facilities.clock.advance(1.0);
        outcome.virtualSeconds += 1.0;
        // At one virtual second per idle round, the 600-second budget is 600 idle rounds.
        if (outcome.virtualSeconds > virtualSecondsAllowed) {
            broken(5, QStringLiteral("the batch still runs after %1 virtual seconds").arg(outcome.virtualSeconds));
            hung = true;
            return;
        }
        if (real.elapsed() > realMillisecondsAllowed) {
            broken(5, QStringLiteral("the batch still runs after %1 real seconds").arg(real.elapsed() / 1000));
            hung = true;
            return;
        }
    }
}

// A one-shot device fault counts as fired when its slot on `original` is empty again after the
// batch. Unplug, refusal, disk full, cancel and quit count whenever they were applied. Two faults
// of one kind read the same slot, so both count or neither does.
void Runner::countFired()
{
    const Platform::VirtualFaults left = original->faults();
    for (const Fault& fault : armed) {
        bool fired = true;
        switch (fault.kind) {
        case FaultKind::stall:
        case FaultKind::timeout:
            fired = !left.endpointFault.has_value();
            break;
        case FaultKind::lateAnswer:
            fired = !left.lateAnswer.has_value();
            break;
        case FaultKind::shortPacket:
            fired = !left.shortContainer.has_value();
            break;
        case FaultKind::malformed:
            fired = fault.event ? !left.eventInsteadOfResponse.has_value() : !left.malformedLength.has_value();
            break;
        default:
            break;
        }
        if (fired)
            ++outcome.injected[static_cast<std::size_t>(fault.kind)];
    }
}

// The phone comes back on the same folder and configuration, at its old location, with no injected
// faults; only valid after an unplug has saved `unit`.
void Runner::plugSame()
{
    Platform::VirtualUSBRegistry::Device again = *unit;
    again.mtpDevice = Platform::VirtualMTPDevice::withInternalStorage(bus.phone.folder.path(), bus.phone.device->config());
    again.mtpDevice->setFaults(baseFaults());
    bus.registry.plug(std::move(again), Support::VirtualUSBBus::phoneLocation);
}

// The second phone uses the saved record with another serial number and the other folder's device,
// at its own port.
void Runner::plugOther()
{
    Platform::VirtualUSBRegistry::Device second = *unit;
    second.serialNumber = "SECOND";
    second.mtpDevice = other.device;
    bus.registry.plug(std::move(second), otherPort);
}

void Runner::afterBatch()
{
    // The gate and file limit are undone first. countFired must run before the faults are reset,
    // because it reads what is left of them.
    gate.disarm();
    if (fileLimit)
        ::setrlimit(RLIMIT_FSIZE, &*fileLimit);
    countFired();
    original->setFaults(baseFaults());
    if (quitted || hung) {
        settle();
        return;
    }
    bool settled = true;
    // The && chains stop at the first failed tick. In full, otherThenSame moves the clock 2 + 6 +
    // 4 + 6 = 18 virtual seconds.
    if (!unplugged) {
        settled = tick(2);
    } else {
        switch (replug) {
        case Replug::none:
            settled = tick(2);
            break;
        case Replug::same:
            settled = tick(1);
            plugSame();
            settled = settled && tick(3);
            break;
        case Replug::other:
            settled = tick(1);
            plugOther();
            settled = settled && tick(3);
            break;
        case Replug::otherThenSame:
            settled = tick(1);
            plugOther();
            settled = settled && tick(3);
            bus.registry.unplug(otherPort);
            settled = settled && tick(2);
            plugSame();
            settled = settled && tick(3);
            break;
        }
    }
    if (!settled)
        broken(5, QStringLiteral("the app does not come to rest after the batch"));
}

// The entry's relative path joined with its name. An upload puts it under the destination, a
// download under "dst/", and a deletion keeps the phone path itself. A drag-out gives an empty
// string. For example, relativePath ["a"] with name "b.txt" in a download gives "dst/a/b.txt".
QString Runner::destinationOf(const TransferEntry& entry) const
{
    QStringList path = entry.relativePath;
    path.append(entry.name);
    const QString relative = path.join(u'/');
    switch (s.batch) {
    case BatchKind::upload:
        return joined(s.destination, relative);
    case BatchKind::download:
        return QStringLiteral("dst/") + relative;
    case BatchKind::remove:
        return relative;
    case BatchKind::dragOut:
        break;
    }
    return QString();
}

QString Runner::resolvedDestination(const Tree& tree, const TransferEntry& entry) const
{
    const QString chosen = s.batch == BatchKind::upload ? s.destination
        : s.batch == BatchKind::download               ? QStringLiteral("dst")
                                                       : QString();
    // The names of the chosen folder are kept as given: a destination "Music/New" fixes 2 names,
    // and "dst" fixes 1. Only on an upload are folders matched in listing order.
    return resolved(tree, destinationOf(entry), chosen.isEmpty() ? 0 : chosen.split(u'/').size(),
                    s.batch == BatchKind::upload);
}

std::optional<QByteArray> Runner::sourceOf(const TransferEntry& entry) const
{
    // An upload's absolute source path is made relative to the local root. Either way the bytes
    // come from the before-trees, so they are the source as it was before the batch.
    if (const QString* source = entry.uploadSource()) {
        const auto found = localBefore.find(QDir(local.path()).relativeFilePath(*source));
        return found == localBefore.end() ? std::nullopt : found->second;
    }
    QStringList path = entry.relativePath;
    path.append(entry.name);
    const auto found = phoneBefore.find(path.join(u'/'));
    return found == phoneBefore.end() ? std::nullopt : found->second;
}

// Whether the user's answers let this item of the destination side change:
// Delete for it or a folder above it, Replace for it.
bool Runner::mayChange(const QString& path, bool phoneSide) const
{
    // Only the destination side may change: the phone in an upload or deletion, the local side in
    // a download or drag-out.
    const bool destinationIsPhone = s.batch == BatchKind::upload || s.batch == BatchKind::remove;
    if (phoneSide != destinationIsPhone)
        return false;
    if (s.batch == BatchKind::remove) {
        for (const QString& name : s.chosen) {
            if (atOrBelow(path, name))
                return true;
        }
        return false;
    }
    const std::vector<TransferEntry>& entries = model->transfers().entries();
    const Tree& before = phoneSide ? phoneBefore : localBefore;
    // The first Replace All covers its own entry and every later one.
    std::optional<std::size_t> replaceAllFrom;
    for (const auto& [index, decision] : decisions) {
        // Skips, prompts with no active entry, and indices past the entry list allow nothing.
        if (decision == ConflictDecision::skip || !index || *index >= entries.size())
            continue;
        if (decision == ConflictDecision::replaceAll && !replaceAllFrom)
            replaceAllFrom = *index;
        // Resolved against the before-tree, since `path` comes from it.
        if (atOrBelow(path, resolvedDestination(before, entries[*index])))
            return true;
    }
    if (replaceAllFrom) {
        for (std::size_t i = *replaceAllFrom; i < entries.size(); ++i) {
            if (atOrBelow(path, resolvedDestination(before, entries[i])))
                return true;
        }
    }
    return false;
}

void Runner::check()
{
    const std::vector<TransferEntry>& entries = model->transfers().entries();
    for (const TransferEntry& entry : entries) {
        QString state;
        switch (entry.state.kind()) {
        case State::pending:
            state = QStringLiteral("waiting");
            break;
        case State::active:
            state = QStringLiteral("active");
            break;
        case State::finished:
            state = QStringLiteral("finished");
            break;
        case State::skipped:
            state = QStringLiteral("skipped");
            break;
        case State::failed:
            state = QStringLiteral("failed: ") + entry.state.message();
            break;
        }
        // One line per entry: its destination, or its name for a drag-out, then its state.
        outcome.entries.append(shown(destinationOf(entry).isEmpty() ? entry.name : destinationOf(entry)) + QStringLiteral(": ") + state);
    }
    // After a quit nothing is plugged in again while the app runs.
    const bool phoneBack = !unplugged || (!quitted && (replug == Replug::same || replug == Replug::otherThenSame));

    // 1: what existed keeps its bytes unless answered Replace or Delete.
    const auto kept = [&](const Tree& before, const Tree& after, const QString& side, bool phoneSide) {
        // Every path the answers do not free must still be there with the same value; a folder
        // turned into a file, or the reverse, also counts as changed.
        for (const auto& [path, value] : before) {
            if (mayChange(path, phoneSide))
                continue;
            const auto now = after.find(path);
            if (now == after.end())
                broken(1, QStringLiteral("%1 %2 (%3) is gone").arg(side, shown(path), described(value)));
            else if (now->second != value)
                broken(1, QStringLiteral("%1 %2 changed: %3, was %4")
                              .arg(side, shown(path), described(now->second), described(value)));
        }
    };
    kept(phoneBefore, phoneAfter, QStringLiteral("the phone's"), true);
    kept(localBefore, localAfter, QStringLiteral("the local"), false);
    kept(otherBefore, otherAfter, QStringLiteral("the other phone's"), true);

    // 2: finished means whole at the final name; anything else says why.
    std::optional<QString> dragged;
    if (materialized && materialized->isDone()) {
        // A drag-out that ended in an exception leaves `dragged` empty, as if no file was given.
        try {
            dragged = materialized->result();
        } catch (...) {
        }
    }
    // Two entries meet at one target when their local names differ only in
    // Unicode normalization. The target holds what the last of them to reach
    // it left: one that finished, or one the user let replace it.
    const Tree& destinationAfter = s.batch == BatchKind::upload ? phoneAfter : localAfter;
    // True when this entry was answered Replace, or any Replace All came at or before it: a
    // Replace All at entry 3 covers entries 3, 4 and on.
    const auto replaceDecided = [&](std::size_t index) {
        for (const auto& [at, decision] : decisions) {
            if (at && (decision == ConflictDecision::replaceAll ? *at <= index
                                                                : *at == index && decision == ConflictDecision::replace))
                return true;
        }
        return false;
    };
    // Where the target is gone, a Replace that removed it and then could not
    // send its own version left nothing to find it by: the entries meet at
    // the canonical form of its path, unless the folder held two files of
    // that name before the batch, each of which a Replace takes as its own.
    const auto meetingPoint = [&](const TransferEntry& entry) {
        const QString target = resolvedDestination(destinationAfter, entry);
        if (s.batch != BatchKind::upload || destinationAfter.count(target))
            return target;
        const qsizetype cut = target.lastIndexOf(u'/');
        const QString folder = cut < 0 ? QString() : target.left(cut);
        if (equivalentChildren(phoneBefore, folder, target.mid(cut + 1)).size() > 1)
            return target;
        return target.normalized(QString::NormalizationForm_C);
    };
    // Later entries overwrite earlier ones at the same point, so each point keeps the
    // highest-indexed entry that could have written it: a finished one, or an active or failed one
    // the user let replace.
    std::map<QString, const TransferEntry*> lastToReach;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const State kind = entries[index].state.kind();
        if (kind == State::finished
            || ((kind == State::active || kind == State::failed) && replaceDecided(index)))
            lastToReach[meetingPoint(entries[index])] = &entries[index];
    }
    for (const TransferEntry& entry : entries) {
        const QString target = destinationOf(entry);
        const std::optional<QByteArray> source = sourceOf(entry);
        switch (entry.state.kind()) {
        case State::finished:
            if (s.batch == BatchKind::remove) {
                // A finished deletion passes only when the path is gone from the phone.
                if (phoneAfter.count(target))
                    broken(2, QStringLiteral("the deletion of %1 finished, but it is still on the phone").arg(shown(target)));
            } else if (s.batch == BatchKind::dragOut) {
                if (!dragged) {
                    broken(2, QStringLiteral("the drag-out of %1 finished but gave no file").arg(shown(entry.name)));
                } else {
                    QFile file(*dragged);
                    // A file that cannot be opened reads as empty; -1 in the message marks a
                    // source not found.
                    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                    if (!source || bytes != *source)
                        broken(2, QStringLiteral("the drag-out of %1 finished with %2 bytes of %3")
                                      .arg(shown(entry.name))
                                      .arg(bytes.size())
                                      .arg(source ? source->size() : -1));
                }
            } else {
                const Tree& side = destinationAfter;
                const auto found = side.find(resolvedDestination(side, entry));
                if (const auto last = lastToReach.find(meetingPoint(entry));
                    last != lastToReach.end() && last->second != &entry)
                    break; // replaced by a later entry of the batch
                if (found == side.end())
                    broken(2, QStringLiteral("%1 finished but is not there").arg(shown(target)));
                else if (found->second != source)
                    broken(2, QStringLiteral("%1 finished with %2, its source has %3")
                                  .arg(shown(target), described(found->second), described(source)));
            }
            break;
        case State::failed:
            // A failure must carry a message that is not blank once trimmed.
            if (entry.state.message().trimmed().isEmpty())
                broken(2, QStringLiteral("%1 failed without a reason").arg(shown(target)));
            break;
        case State::skipped:
            break;
        case State::pending:
        case State::active:
            // A batch whose destination ran out of room never tries the items after the one refused.
            if (!cancelled && !quitted
                && !(entry.state.kind() == State::pending && model->transfers().stoppedForSpace()))
                broken(2, QStringLiteral("%1 is still %2 after the batch ended")
                              .arg(shown(entry.name),
                                   entry.state.kind() == State::pending ? QStringLiteral("waiting")
                                                                        : QStringLiteral("active")));
            break;
        }
    }

    // 3: no part file, scratch folder or temporary object of ours remains.
    // The entries whose target each path is: its exact name, or one taken
    // for it by normalization.
    std::map<QString, std::vector<const TransferEntry*>> byTarget;
    // Every folder above each target, in composed form. The cut > 0 test stops at the top, so
    // "Music/a/b.mp3" adds "Music/a" and "Music", and a top-level target adds nothing.
    std::set<QString> madeFolders;
    for (const TransferEntry& entry : entries) {
        const QString target = resolvedDestination(destinationAfter, entry);
        byTarget[target].push_back(&entry);
        // Under canonical equivalence: the engine goes into a folder whose name
        // differs from the local one only in Unicode normalization.
        for (qsizetype cut = target.lastIndexOf(u'/'); cut > 0; cut = target.left(cut).lastIndexOf(u'/'))
            madeFolders.insert(target.left(cut).normalized(QString::NormalizationForm_C));
    }
    // A new file is accepted when any entry aimed at that path has a source with exactly these
    // bytes.
    const auto isWholeCopy = [&](const QString& path, const std::optional<QByteArray>& value) {
        const auto found = byTarget.find(path);
        if (found == byTarget.end())
            return false;
        return std::any_of(found->second.begin(), found->second.end(),
                           [&](const TransferEntry* entry) { return sourceOf(*entry) == value; });
    };
    // A leftover whose last name appears in a failed entry's message counts as reported to the
    // user.
    const auto namedInAnEntry = [&](const QString& path) {
        const QString name = path.section(u'/', -1);
        for (const TransferEntry& entry : entries) {
            if (entry.state.kind() == State::failed && entry.state.message().contains(name))
                return true;
        }
        return false;
    };
    const auto leftovers = [&](const Tree& before, const Tree& after, const QString& side, const QString& zone,
                               const Tree& sourceFolders, const QString& sourceZone) {
        for (const auto& [path, value] : after) {
            // Only paths new since the before-tree, and inside `zone` when one is given, are
            // examined.
            if (before.count(path) || (!zone.isEmpty() && !atOrBelow(path, zone)))
                continue;
            if (!value) {
                // A folder the batch made on the way to its items, or one it copied.
                QString mirrored = path;
                // A new folder is explained by a target below it, or by a source folder it
                // mirrors. The zone and its slash are stripped before the lookup: in a download,
                // "dst/Photos" is looked up as "Photos" among the phone's folders.
                if (!zone.isEmpty())
                    mirrored = path.mid(zone.size() + 1);
                if (madeFolders.count(path.normalized(QString::NormalizationForm_C))
                    || sourceFolders.count(resolved(sourceFolders, joined(sourceZone, mirrored))))
                    continue;
                broken(3, QStringLiteral("%1 folder %2 appeared").arg(side, shown(path)));
                continue;
            }
            if (isWholeCopy(path, value))
                continue; // whole, whatever its entry says
            if (namedInAnEntry(path))
                continue;
            // True when the scenario lists an unplug, whether or not it was applied; it hides the
            // member of the same name.
            const bool unplugged = std::any_of(s.faults.begin(), s.faults.end(),
                                               [](const Fault& fault) { return fault.kind == FaultKind::unplug; });
            if (side == QStringLiteral("the phone's") && unplugged && belowTwinFolders(after, path))
                continue;
            // The phone refused every DeleteObject until the app had quit.
            const bool deletesRefused = std::any_of(s.faults.begin(), s.faults.end(), [](const Fault& fault) {
                return fault.kind == FaultKind::refusal
                    && fault.operation == Ferrolan::rawValue(Ferrolan::MTPOperation::deleteObject);
            });
            if (side == QStringLiteral("the phone's") && quitted && deletesRefused)
                continue;
            broken(3, QStringLiteral("%1 %2 (%3) was left behind")
                          .arg(side, shown(path), described(value)));
        }
    };
    // Only a download leaves new items in the local "dst" folder, and its source folders are the
    // phone's.
    if (s.batch == BatchKind::download)
        leftovers(localBefore, localAfter, QStringLiteral("the local"), QStringLiteral("dst"), phoneBefore, QString());
    // Every new part-named file anywhere on the local side is reported, whatever the batch kind.
    for (const auto& [path, value] : localAfter) {
        if (isWholeCopy(path, value))
            continue; // a device file of that name, copied whole
        if (!localBefore.count(path) && KAVRO::PartFile::hasPartName(path.section(u'/', -1)))
            broken(3, QStringLiteral("the part file %1 was left behind").arg(shown(path)));
    }
    // The phone is only checked for leftovers when it is back. Its source folders are the local
    // ones under "src/" with that prefix cut: "src/Album/Disc" becomes "Album/Disc".
    if (s.batch == BatchKind::upload && phoneBack) {
        Tree sourceFolders;
        for (const auto& [path, value] : localBefore) {
            if (!value && path.startsWith(QStringLiteral("src/")))
                sourceFolders[path.mid(4)] = value;
        }
        Tree phoneNow = phoneAfter;
        leftovers(phoneBefore, phoneNow, QStringLiteral("the phone's"), s.destination, sourceFolders, QString());
    }
    // Scratch: the drag-out's copy when it succeeded, nothing else.
    for (const auto& [path, value] : temporaryAfter) {
        if (temporaryBefore.count(path))
            continue;
        const QString absolute = temporary.absolute(path);
        // The drag-out's file and every folder holding it may appear; `atOrBelow(*dragged,
        // absolute)` is true for each such folder.
        if (dragged && (absolute == *dragged || atOrBelow(*dragged, absolute)))
            continue;
        if (!value
            && (path == QStringLiteral("cache") || path == QStringLiteral("cache/kavro")
                || path == QStringLiteral("cache/kavro/drag-out")))
            continue; // the user's cache folder and the scratch root in it
        broken(3, QStringLiteral("the temporary folder keeps %1 (%2)").arg(shown(path), described(value)));
    }

    // 4: nothing written or deleted outside the chosen folders.
    const auto outsideOnly = [&](const Tree& before, const Tree& after, const QString& side,
                                 const std::function<bool(const QString&)>& inside) {
        // Paths are taken from both trees, so additions, removals and changes are all checked; any
        // of them outside `inside` breaks the rule.
        std::set<QString> paths;
        for (const auto& [path, value] : before)
            paths.insert(path);
        for (const auto& [path, value] : after)
            paths.insert(path);
        for (const QString& path : paths) {
            const auto a = before.find(path);
            const auto b = after.find(path);
            const bool same = a != before.end() && b != after.end() && a->second == b->second;
            if (!same && !inside(path))
                broken(4, QStringLiteral("%1 %2 was touched outside the batch's folders").arg(side, shown(path)));
        }
    };
    const auto nowhere = [](const QString&) { return false; };
    // Locally only "dst" and what lies under it may change, and only in a download.
    outsideOnly(localBefore, localAfter, QStringLiteral("the local"), [&](const QString& path) {
        return s.batch == BatchKind::download && atOrBelow(path, QStringLiteral("dst"));
    });
    outsideOnly(phoneBefore, phoneAfter, QStringLiteral("the phone's"), [&](const QString& path) {
        // In a deletion only a removal counts as inside: a chosen path that still exists but
        // changed is reported.
        if (s.batch == BatchKind::remove) {
            for (const QString& name : s.chosen) {
                if (atOrBelow(path, name) && !phoneAfter.count(path))
                    return true;
            }
            return false;
        }
        // An upload with no destination may touch the whole phone.
        return s.batch == BatchKind::upload && (s.destination.isEmpty() || atOrBelow(path, s.destination));
    });
    // The second phone must come out unchanged whatever the batch was.
    outsideOnly(otherBefore, otherAfter, QStringLiteral("the other phone's"), nowhere);
    for (const QString& escaped : local.outside())
        broken(4, QStringLiteral("%1 appeared beside the local folders").arg(shown(escaped)));
    for (const QString& escaped : bus.phone.folder.outside())
        broken(4, QStringLiteral("%1 appeared beside the phone's storage").arg(shown(escaped)));
    for (const QString& escaped : temporary.outside())
        broken(4, QStringLiteral("%1 appeared beside the temporary folder").arg(shown(escaped)));
}

Outcome Runner::run()
{
    // The order matters: faults reset, trees laid, environment set, then the before-snapshots, all
    // before the model starts. The snapshots then hold the laid trees and nothing the app wrote.
    answers.seed(s.answerSeed);
    original->setFaults(baseFaults());
    lay(bus.phone.folder, s.phone);
    lay(local, s.local);
    lay(other.folder, s.otherPhone);
    tmpdir.emplace("TMPDIR", QFile::encodeName(temporary.path()));
    cacheHome.emplace("XDG_CACHE_HOME", QFile::encodeName(temporary.absolute(QStringLiteral("cache"))));
    phoneBefore = snapshot(bus.phone.folder.path());
    localBefore = snapshot(local.path());
    otherBefore = snapshot(other.folder.path());
    temporaryBefore = snapshot(temporary.path());

    // A model that never showed the phone runs no batch, and the outcome holds only the set-up
    // message.
    if (!startModel()) {
        outcome.broken.append(QStringLiteral("set-up: the phone was never shown"));
    } else {
        startBatch();
        drive();
        afterBatch();
        phoneAfter = snapshot(bus.phone.folder.path());
        localAfter = snapshot(local.path());
        otherAfter = snapshot(other.folder.path());
        temporaryAfter = snapshot(temporary.path());
        check();
        // KAVRO_FAULTS_TREES=1: a broken scenario also shows both trees and the phone's containers.
        if (!outcome.broken.isEmpty() && qEnvironmentVariableIsSet("KAVRO_FAULTS_TREES")) {
            const auto dump = [&](const char* title, const Tree& tree) {
                QStringList paths;
                for (const auto& [path, value] : tree)
                    paths.append(QString::fromLatin1(path.toUtf8().toPercentEncoding("/ ")) + u' ' + described(value));
                outcome.broken.append(QString::fromLatin1(title) + QStringLiteral("\n    ") + paths.join(QStringLiteral("\n    ")));
            };
            dump("phone before", phoneBefore);
            dump("phone after", phoneAfter);
            dump("local before", localBefore);
            QStringList containers;
            const Platform::VirtualTrace trace = original->trace();
            for (const Platform::VirtualTraceRecord& record : trace.records()) {
                // Only container records are listed, as direction (">" to the phone, "<" from it),
                // type, code in hexadecimal, transaction ID and hexadecimal parameters.
                if (record.kind != Platform::VirtualTraceRecord::Kind::container)
                    continue;
                QStringList params;
                for (std::uint32_t param : record.params)
                    params.append(QString::number(param, 16));
                containers.append(QStringLiteral("%1 type %2 code %3 tx %4 (%5)")
                                      .arg(record.endpoint == Platform::VirtualEndpoint::bulkOut ? QStringLiteral(">")
                                                                                               : QStringLiteral("<"))
                                      .arg(record.type)
                                      .arg(record.code, 4, 16)
                                      .arg(record.transactionID)
                                      .arg(params.join(u' ')));
            }
            outcome.broken.append(QStringLiteral("the phone's containers\n    ") + containers.join(QStringLiteral("\n    ")));
        }
    }
    // This clean-up runs in every case, also after a failed start. The queue is cancelled and the
    // back end's work finished before the model is destroyed, and the model goes before the back
    // end it holds.
    gate.disarm();
    if (fileLimit)
        ::setrlimit(RLIMIT_FSIZE, &*fileLimit);
    if (model) {
        model->transfers().cancel();
        Support::finishBackendWork(*backend);
    }
    model.reset();
    backend.reset();
    return outcome;
}

} // namespace

// One fresh Runner per scenario; the scenario outlives it, since the Runner ends with the call.
Outcome run(const Scenario& scenario)
{
    Runner runner(scenario);
    return runner.run();
}

} // namespace Faults
