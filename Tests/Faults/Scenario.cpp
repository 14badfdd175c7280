/*
 * Builds a reproducible fault-injection scenario for MTP transfers from one 64-bit seed: a phone
 * tree, a local tree with src and dst folders, a second phone's tree, a batch kind with the names
 * it acts on, a list of faults, and a seed for later answers. Every choice comes from one Draw
 * seeded with the seed and used in a fixed order. Any change to the number or order of draws in
 * draw() or its helpers therefore changes what every later draw produces. Cut uploads are chosen
 * from a separate stream, then add one multi-piece upload and one fault keyed to a piece number.
 * describe() turns the result into readable lines.
 */
#include "Faults/Campaign.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPSession.h"

#include <algorithm>
#include <random>
#include <set>

namespace Faults {

namespace {

using Ferrolan::MTPOperation;
using Ferrolan::MTPResponse;
using Ferrolan::rawValue;

// Draws from the seed's stream only, the same on every machine.
class Draw {
public:
    // The C++ standard fixes std::mt19937_64's output for a given seed exactly, which is what lets
    // a seed replay alike everywhere.
    explicit Draw(std::uint64_t seed) : m_engine(seed) {}

    // Takes the engine output modulo count, giving 0..count-1; a count of 0 returns 0 without
    // advancing the engine.
    std::uint64_t below(std::uint64_t count) { return count == 0 ? 0 : m_engine() % count; }
    // Inclusive at both ends and needs high >= low: between(1, 4) asks below(4) for 0..3 and adds
    // 1, giving 1..4.
    int between(int low, int high) { return low + static_cast<int>(below(static_cast<std::uint64_t>(high - low + 1))); }
    // True for draws 0..percent-1 out of 0..99, so chance(30) holds on 30 of 100 values, chance(0)
    // never and chance(100) always.
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    template <typename T>
    const T& pick(const std::vector<T>& from)
    {
        // Uniform over the elements, one draw per pick.
        return from[below(from.size())];
    }
    // Raw 64-bit output, used to seed byte filling and to give the scenario its answer seed.
    std::uint64_t next() { return m_engine(); }

private:
    std::mt19937_64 m_engine;
};

// File names: plain ones, non-ASCII ones, the two Unicode forms of one name,
// names of 250 bytes, and names that look like the part files and temporary
// objects of the app without being ones.
std::vector<QString> fileNames()
{
    // The names UPPER.TXT/upper.txt differ only in case, and the two café names only in
    // normalization. The two long names are 250 bytes in UTF-8: 246 'n' plus ".txt", and 123
    // two-byte é plus ".bin".
    return {
        QStringLiteral("a.txt"),
        QStringLiteral("notes.txt"),
        QStringLiteral("photo.jpg"),
        QStringLiteral("song.mp3"),
        QStringLiteral("UPPER.TXT"),
        QStringLiteral("upper.txt"),
        QStringLiteral("Grüße aus Köln.txt"),
        QStringLiteral("日本語のファイル.bin"),
        QStringLiteral("emoji \U0001F600.dat"),
        QStringLiteral("caf\u00E9.txt"),
        QStringLiteral("cafe\u0301.txt"),
        QStringLiteral("archive.tar.gz"),
        QString(246, u'n') + QStringLiteral(".txt"),
        QString(123, QChar(0x00E9)) + QStringLiteral(".bin"),
        QStringLiteral(".kavro-part-0123456789abcdef"),
        QStringLiteral(".kavro-part-notes"),
        QStringLiteral("kavro-incoming-notes.txt"),
        QStringLiteral("kavro-incoming-0a1b2c3d"),
        QStringLiteral(" spaced .txt"),
        QStringLiteral(".hidden"),
    };
}

// Precomposed and decomposed forms of one name appear here too; "empty" matters to drawTree, which
// never fills that folder.
std::vector<QString> folderNames()
{
    return {
        QStringLiteral("Music"),
        QStringLiteral("DCIM"),
        QStringLiteral("Docs"),
        QStringLiteral("Ärger"),
        QStringLiteral("empty"),
        QStringLiteral("\u0394 folder"),
        QStringLiteral("Caf\u00E9"),
        QStringLiteral("Cafe\u0301"),
    };
}

// The sparse file's name does not appear in fileNames(), so it never clashes with a drawn name,
// and draw() filters it out by this name.
QString bigName()
{
    return QStringLiteral("big.iso");
}

QByteArray bytesOf(Draw& draw, std::int64_t size);

// Picks a size band with one draw of ten: 1 in 10 empty, 4 in 10 of 1..2000 bytes, 3 in 10 of 2000
// bytes..300 KiB, 1 in 10 whole packets, and 1 in 10 of 300..1300 KiB.
QByteArray content(Draw& draw)
{
    std::int64_t size = 0;
    switch (draw.below(10)) {
    case 0:
        size = 0;
        break;
    case 1:
    case 2:
    case 3:
    case 4:
        size = draw.between(1, 2000);
        break;
    case 5:
    case 6:
    case 7:
        size = draw.between(2000, 300 * 1024);
        break;
    // With the 12-byte container header the data phase is 512·k bytes: k = 1 gives a 500-byte file
    // sent as one 512-byte packet.
    case 8:
        // Exactly whole packets, where a zero-length packet ends the phase.
        size = 512 * draw.between(1, 1200) - 12;
        break;
    default:
        size = draw.between(300 * 1024, 1300 * 1024);
        break;
    }
    return bytesOf(draw, size);
}

// Fills size bytes from a single draw.next(), so each call uses exactly one draw whatever the
// size. Every 8 bytes a 64-bit multiply-add step renews word, whose bytes are then laid out low
// byte first.
QByteArray bytesOf(Draw& draw, std::int64_t size)
{
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    std::uint64_t word = draw.next();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i % 8 == 0)
            word = word * 6364136223846793005ULL + 1442695040888963407ULL;
        bytes[i] = static_cast<char>(word >> ((i % 8) * 8));
    }
    return bytes;
}

// A few files and folders below `prefix`, at most `depth` levels further down.
void drawTree(Draw& draw, const QString& prefix, int depth, std::vector<Node>& into)
{
    // At the root the count is at least 1, and the first name is always new, so a drawn root is
    // never empty. Below the root a folder may get 0..4 names.
    const int count = draw.between(prefix.isEmpty() ? 1 : 0, 4);
    // Files and folders share this set, so no file and folder share a name at one level. A
    // repeated name is skipped, not redrawn, which leaves fewer than count entries.
    std::set<QString> taken;
    for (int i = 0; i < count; ++i) {
        // Folders appear only while depth remains, then on 30 of 100 draws. At depth 0 chance() is
        // not drawn at all.
        const bool folder = depth > 0 && draw.chance(30);
        const QString name = folder ? draw.pick(folderNames()) : draw.pick(fileNames());
        if (!taken.insert(name).second)
            continue;
        const QString path = prefix.isEmpty() ? name : prefix + u'/' + name;
        if (folder) {
            // Each folder is pushed before its contents, so into lists a parent ahead of its
            // descendants.
            into.push_back(Node{path, true, {}});
            if (name != u"empty")
                drawTree(draw, path, depth - 1, into);
        } else {
            into.push_back(Node{path, false, content(draw)});
        }
    }
}

// Returns the names directly inside below, or at the root when below is empty, folders included.
// For below = "src", "src/a" gives "a", "src/a/b.txt" is skipped as deeper, and the node "src"
// itself is skipped because it lacks the slash.
QStringList topLevel(const std::vector<Node>& nodes, const QString& below = QString())
{
    QStringList names;
    for (const Node& node : nodes) {
        QString path = node.path;
        if (!below.isEmpty()) {
            if (!path.startsWith(below + u'/'))
                continue;
            path = path.mid(below.size() + 1);
        }
        if (!path.contains(u'/'))
            names.append(path);
    }
    return names;
}

QStringList choose(Draw& draw, const QStringList& from)
{
    QStringList chosen;
    const int count = draw.between(1, 3);
    for (int i = 0; i < count && !from.isEmpty(); ++i) {
        const QString& name = from[static_cast<qsizetype>(draw.below(static_cast<std::uint64_t>(from.size())))];
        if (!chosen.contains(name))
            chosen.append(name);
    }
    return chosen;
}

// Lists the operations a fault may target for each batch kind. An entry listed twice is twice as
// likely under pick: SendObject is 2 of the 8 upload entries.
std::vector<std::uint16_t> operationsFor(BatchKind batch)
{
    switch (batch) {
    case BatchKind::upload:
        return {rawValue(MTPOperation::sendObjectInfo), rawValue(MTPOperation::sendObject),
                rawValue(MTPOperation::sendObject),     rawValue(MTPOperation::getObjectPropList),
                rawValue(MTPOperation::getObjectHandles), rawValue(MTPOperation::setObjectPropValue),
                rawValue(MTPOperation::deleteObject),   rawValue(MTPOperation::getObjectInfo)};
    case BatchKind::download:
    case BatchKind::dragOut:
        return {rawValue(MTPOperation::getObject),        rawValue(MTPOperation::getObject),
                rawValue(MTPOperation::getPartialObject64), rawValue(MTPOperation::getObjectPropList),
                rawValue(MTPOperation::getObjectHandles), rawValue(MTPOperation::getObjectInfo)};
    case BatchKind::remove:
        return {rawValue(MTPOperation::deleteObject), rawValue(MTPOperation::deleteObject),
                rawValue(MTPOperation::getObjectPropList), rawValue(MTPOperation::getObjectHandles),
                rawValue(MTPOperation::getObjectInfo)};
    }
    return {};
}

// Any code without a name here prints as 0x followed by four zero-padded lowercase hex digits, so
// 255 shows as 0x00ff.
QString operationName(std::uint16_t code)
{
    switch (static_cast<MTPOperation>(code)) {
    case MTPOperation::sendObjectInfo:
        return QStringLiteral("SendObjectInfo");
    case MTPOperation::sendObject:
        return QStringLiteral("SendObject");
    case MTPOperation::getObjectPropList:
        return QStringLiteral("GetObjectPropList");
    case MTPOperation::getObjectHandles:
        return QStringLiteral("GetObjectHandles");
    case MTPOperation::setObjectPropValue:
        return QStringLiteral("SetObjectPropValue");
    case MTPOperation::deleteObject:
        return QStringLiteral("DeleteObject");
    case MTPOperation::getObjectInfo:
        return QStringLiteral("GetObjectInfo");
    case MTPOperation::getObject:
        return QStringLiteral("GetObject");
    case MTPOperation::getPartialObject64:
        return QStringLiteral("GetPartialObject64");
    default:
        return QStringLiteral("0x%1").arg(code, 4, 16, QLatin1Char('0'));
    }
}

// The remove kind reads as "delete" in descriptions.
QString batchName(BatchKind batch)
{
    switch (batch) {
    case BatchKind::upload:
        return QStringLiteral("upload");
    case BatchKind::download:
        return QStringLiteral("download");
    case BatchKind::remove:
        return QStringLiteral("delete");
    case BatchKind::dragOut:
        return QStringLiteral("drag-out");
    }
    return QString();
}

// Builds one comma-separated line per tree: folders end in a slash, and files show their byte
// size, or their sparse size when that is set. Paths over 40 UTF-16 units keep 18 units at the
// front and 8 at the end around their UTF-8 byte count, so 246 n's plus .txt print as 18 n's,
// …(250 bytes)…, nnnn.txt.
QString treeLine(const std::vector<Node>& nodes)
{
    QStringList parts;
    for (const Node& node : nodes) {
        QString path = node.path;
        if (path.size() > 40)
            path = path.left(18) + QStringLiteral("…(%1 bytes)…").arg(path.toUtf8().size()) + path.right(8);
        parts.append(node.folder ? path + u'/'
                                 : QStringLiteral("%1 (%2)").arg(path).arg(node.sparseSize > 0 ? node.sparseSize
                                                                                               : node.content.size()));
    }
    return parts.isEmpty() ? QStringLiteral("(empty)") : parts.join(QStringLiteral(", "));
}

// XORed with the seed to start a separate Draw whose only use is the cut-upload decision.
constexpr std::uint64_t cutUploadStream = 0x9E3779B97F4A7C15ULL;
constexpr int cutUploadPercent = 35;
// Sizes cut uploads and counts their whole pieces.
constexpr std::int64_t piece = Ferrolan::MTPSession::ioSize;
// File data plus this header fills the pieces, so piece·k − 12 bytes of data fill exactly k
// pieces.
constexpr std::int64_t headerSize = 12;

QString joined(const QString& folder, const QString& name)
{
    return folder.isEmpty() ? name : folder + u'/' + name;
}

// True for top itself and anything inside it; "src/ab" is not at or below "src/a" because a slash
// must follow.
bool atOrBelow(const QString& path, const QString& top)
{
    return path == top || path.startsWith(top + u'/');
}

// An upload of several pieces into the batch: a file of the chosen ones, now
// and then under the name of a file already in the destination, so that it
// may go under a temporary name first; and at times a smaller file of that
// name at the same place on the other phone, which is not ours to remove.
void addCutUpload(Draw& draw, Scenario& scenario)
{
    // Collects top-level names in the destination that are plain, non-sparse files. topLevel also
    // returns folders, which fail the match on a file node.
    QStringList there;
    for (const QString& name : topLevel(scenario.phone, scenario.destination)) {
        const QString path = joined(scenario.destination, name);
        for (const Node& node : scenario.phone) {
            if (node.path == path && !node.folder && node.sparseSize == 0)
                there.append(name);
        }
    }
    const QString name = !there.isEmpty() && draw.chance(50)
        ? there[static_cast<qsizetype>(draw.below(static_cast<std::uint64_t>(there.size())))]
        : draw.pick(fileNames());
    const QString path = QStringLiteral("src/") + name;
    // Removes any local file or folder at src/name together with its contents, and drops name from
    // chosen. The new file therefore replaces it and is chosen once.
    std::erase_if(scenario.local, [&](const Node& node) { return atOrBelow(node.path, path); });
    scenario.chosen.removeAll(name);

    std::int64_t size = 0;
    // One draw of four: case 0 gives one full piece plus 1..4096 bytes; case 1 gives exactly 2..4
    // pieces; the other two values give any length from 2 to 5 pieces' worth of bytes.
    switch (draw.below(4)) {
    case 0:
        // One whole piece and a little more.
        size = piece - headerSize + draw.between(1, 4096);
        break;
    case 1:
        // Exactly whole pieces, the last one followed by a zero-length packet.
        size = piece * draw.between(2, 4) - headerSize;
        break;
    default:
        size = draw.between(2 * static_cast<int>(piece), 5 * static_cast<int>(piece));
        break;
    }
    scenario.local.push_back(Node{path, false, bytesOf(draw, size)});
    // Inserted at a random position from 0 to size, so the cut file may come first, last or
    // between the other chosen names.
    scenario.chosen.insert(static_cast<qsizetype>(draw.below(static_cast<std::uint64_t>(scenario.chosen.size()) + 1)),
                           name);

    // On half of these seeds the other phone gets a 1..2000-byte file of the same name at the same
    // place. The destination folder is created there first if missing, and anything already at or
    // below that path is replaced.
    if (draw.chance(50)) {
        if (!scenario.destination.isEmpty()) {
            const bool hasFolder = std::any_of(scenario.otherPhone.begin(), scenario.otherPhone.end(),
                                               [&](const Node& node) { return node.path == scenario.destination; });
            if (!hasFolder)
                scenario.otherPhone.push_back(Node{scenario.destination, true, {}});
        }
        const QString otherPath = joined(scenario.destination, name);
        std::erase_if(scenario.otherPhone, [&](const Node& node) { return atOrBelow(node.path, otherPath); });
        scenario.otherPhone.push_back(Node{otherPath, false, bytesOf(draw, draw.between(1, 2000))});
    }
}

// A cancel, unplug or quit as the host begins one of the whole pieces of the
// batch's upload data.
Fault pieceFault(Draw& draw, const Scenario& scenario)
{
    // Counts whole pieces over every chosen local file, including files below a chosen folder, as
    // (size + 12) / piece. A file of piece·3 − 12 bytes gives 3; one of piece − 12 + 100 bytes
    // gives 1.
    std::int64_t pieces = 0;
    for (const Node& node : scenario.local) {
        if (node.folder)
            continue;
        for (const QString& name : scenario.chosen) {
            if (atOrBelow(node.path, QStringLiteral("src/") + name))
                pieces += (static_cast<std::int64_t>(node.content.size()) + headerSize) / piece;
        }
    }
    Fault fault;
    // An atTransfer of 0 sorts this fault ahead of all others in draw(), and the nonzero atPiece
    // is what describe() reports it by.
    fault.atTransfer = 0;
    // The fault lands at piece 1..pieces, or at piece 1 when none were counted.
    fault.atPiece = static_cast<std::uint64_t>(draw.between(1, static_cast<int>(std::max<std::int64_t>(pieces, 1))));
    // Of ten values, 0..3 give cancel, 4..7 unplug and 8..9 quit.
    const std::uint64_t roll = draw.below(10);
    fault.kind = roll < 4 ? FaultKind::cancel : roll < 8 ? FaultKind::unplug : FaultKind::quit;
    if (fault.kind == FaultKind::unplug)
        fault.replug = static_cast<Replug>(draw.below(4));
    return fault;
}

} // namespace

// Any value outside the enum gives "?".
const char* faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::unplug:
        return "unplug";
    case FaultKind::stall:
        return "stall";
    case FaultKind::timeout:
        return "timeout";
    case FaultKind::lateAnswer:
        return "late answer";
    case FaultKind::shortPacket:
        return "short packet";
    case FaultKind::malformed:
        return "malformed container";
    case FaultKind::refusal:
        return "refusal";
    case FaultKind::diskFull:
        return "disk full";
    case FaultKind::cancel:
        return "cancel";
    case FaultKind::quit:
        return "quit";
    }
    return "?";
}

Scenario draw(std::uint64_t seed, Generator generator)
{
    // Generators are compared by order, so each later generator keeps the features of those before
    // it.
    const bool bigFiles = generator >= Generator::bigFiles;
    // Whether the seed is a cut upload comes from a stream of its own, so
    // that the other seeds draw what they drew before.
    const bool cut = generator >= Generator::cutUploads && Draw(seed ^ cutUploadStream).chance(cutUploadPercent);
    Draw draw(seed);
    Scenario scenario;
    scenario.seed = seed;
    // A cut seed is always an upload and skips the batch draw, and the || below skips the
    // keepPartialObjects draw too. Its draw sequence therefore differs from the non-cut path from
    // here on.
    scenario.batch = cut ? BatchKind::upload : static_cast<BatchKind>(draw.below(4));
    scenario.phoneRenames = draw.chance(70);
    scenario.keepPartialObjects = cut || draw.chance(50);

    // Trees are drawn in a fixed order: phone to depth 2, src to depth 2, dst to depth 1, other
    // phone to depth 1. With bigFiles, 3 of 100 seeds also add a sparse file of 4·2^30 plus
    // 1..2^20 bytes, for example 4294967297.
    drawTree(draw, QString(), 2, scenario.phone);
    // Now and then a file beyond 4 GiB, sparse: listed, kept or deleted, never copied.
    if (bigFiles && draw.chance(3))
        scenario.phone.push_back(
            Node{bigName(), false, {}, (std::int64_t{4} << 30) + draw.between(1, 1 << 20)});
    // The local side always starts with the src and dst folders, listed before their contents.
    scenario.local.push_back(Node{QStringLiteral("src"), true, {}});
    scenario.local.push_back(Node{QStringLiteral("dst"), true, {}});
    drawTree(draw, QStringLiteral("src"), 2, scenario.local);
    drawTree(draw, QStringLiteral("dst"), 1, scenario.local);
    drawTree(draw, QString(), 1, scenario.otherPhone);

    // big.iso stays selectable only for remove, so no copying batch picks the sparse file.
    QStringList phoneTop = topLevel(scenario.phone);
    if (scenario.batch != BatchKind::remove)
        phoneTop.removeAll(bigName());
    switch (scenario.batch) {
    case BatchKind::upload: {
        // Upload picks from src's top level. The destination is the phone root (empty string) or
        // one of its top-level folders, each equally likely.
        scenario.chosen = choose(draw, topLevel(scenario.local, QStringLiteral("src")));
        QStringList folders{QString()};
        for (const Node& node : scenario.phone) {
            if (node.folder && !node.path.contains(u'/'))
                folders.append(node.path);
        }
        scenario.destination = folders[static_cast<qsizetype>(draw.below(static_cast<std::uint64_t>(folders.size())))];
        // Added after the destination is known, since the cut upload may reuse a name already
        // there.
        if (cut)
            addCutUpload(draw, scenario);
        break;
    }
    case BatchKind::download:
    case BatchKind::remove:
        scenario.chosen = choose(draw, phoneTop);
        break;
    case BatchKind::dragOut: {
        QStringList files;
        for (const Node& node : scenario.phone) {
            if (!node.folder && !node.path.contains(u'/') && node.sparseSize == 0)
                files.append(node.path);
        }
        // When no top-level non-sparse file exists, a photo.jpg is added. It cannot collide: a
        // top-level file of that name would have been listed, and no folder name matches it.
        if (files.isEmpty()) {
            scenario.phone.push_back(Node{QStringLiteral("photo.jpg"), false, content(draw)});
            files.append(QStringLiteral("photo.jpg"));
        }
        scenario.chosen = QStringList{files[static_cast<qsizetype>(draw.below(static_cast<std::uint64_t>(files.size())))]};
        break;
    }
    }

    const std::vector<std::uint16_t> operations = operationsFor(scenario.batch);
    // Response codes a refusal fault may answer with.
    const std::vector<std::uint16_t> refusals{rawValue(MTPResponse::generalError), rawValue(MTPResponse::accessDenied),
                                              rawValue(MTPResponse::storeFull), rawValue(MTPResponse::deviceBusy),
                                              rawValue(MTPResponse::incompleteTransfer)};
    // A cut upload has that one fault only: these draws try what the app
    // does after the cut, the others try faults that meet it on the way.
    const int faults = cut ? 0 : draw.between(1, 3);
    // Non-cut seeds get 1..3 faults here and cut seeds get none, so every scenario ends with at
    // least one fault.
    for (int i = 0; i < faults; ++i) {
        Fault fault;
        // The kind is uniform over faultKindCount values. The trigger is transfer 1..24 on 75 of
        // 100 draws, otherwise 1..100, and the operation comes from the batch's weighted list.
        fault.kind = static_cast<FaultKind>(draw.below(faultKindCount));
        fault.atTransfer = draw.chance(75) ? static_cast<std::uint64_t>(draw.between(1, 24))
                                           : static_cast<std::uint64_t>(draw.between(1, 100));
        fault.operation = draw.pick(operations);
        // The number of draws per fault depends on its kind. refusal draws a response code; stall
        // and timeout draw an amount of 1..4; malformed draws whether an event replaces the
        // response; unplug draws one of four replug outcomes; disk full draws a byte limit that is
        // 0 on 30 of 100 draws, otherwise 1..400 KiB.
        switch (fault.kind) {
        case FaultKind::refusal:
            fault.detail = draw.pick(refusals);
            break;
        case FaultKind::stall:
        case FaultKind::timeout:
            fault.detail = static_cast<std::uint16_t>(draw.between(1, 4));
            break;
        case FaultKind::malformed:
            fault.event = draw.chance(50);
            break;
        case FaultKind::unplug:
            fault.replug = static_cast<Replug>(draw.below(4));
            break;
        case FaultKind::diskFull:
            fault.fileLimit = draw.chance(30) ? 0 : static_cast<std::uint64_t>(draw.between(1, 400 * 1024));
            break;
        default:
            break;
        }
        scenario.faults.push_back(fault);
    }
    if (cut)
        scenario.faults.push_back(pieceFault(draw, scenario));
    // Stable, so faults with equal atTransfer keep their draw order; the piece fault, at 0, goes
    // first.
    std::stable_sort(scenario.faults.begin(), scenario.faults.end(),
                     [](const Fault& a, const Fault& b) { return a.atTransfer < b.atTransfer; });
    // Drawn last, so it too depends on every earlier draw.
    scenario.answerSeed = draw.next();
    return scenario;
}

// Produces four lines: the phone tree with its two flags, the local tree, the batch with its names
// and target, then all faults joined by semicolons. The other phone's tree and answerSeed are left
// out.
QStringList Scenario::describe() const
{
    QStringList lines;
    lines.append(QStringLiteral("phone (%1, %2): %3")
                     .arg(phoneRenames ? QStringLiteral("renames") : QStringLiteral("cannot rename"),
                          keepPartialObjects ? QStringLiteral("keeps cut objects") : QStringLiteral("drops cut objects"),
                          treeLine(phone)));
    lines.append(QStringLiteral("this computer: ") + treeLine(local));
    QString batchLine = batchName(batch) + QStringLiteral(" of ") + chosen.join(QStringLiteral(", "));
    if (batch == BatchKind::upload)
        batchLine += QStringLiteral(" into the phone's ") + (destination.isEmpty() ? QStringLiteral("root") : destination);
    else if (batch == BatchKind::download)
        batchLine += QStringLiteral(" into dst");
    lines.append(batchLine);
    QStringList faultTexts;
    for (const Fault& fault : faults) {
        // A fault with a piece number is reported by piece, any other by transfer number.
        QString text = fault.atPiece > 0
            ? QStringLiteral("%1 at whole piece %2 of the upload data")
                  .arg(QString::fromLatin1(faultKindName(fault.kind)))
                  .arg(fault.atPiece)
            : QStringLiteral("%1 at transfer %2").arg(QString::fromLatin1(faultKindName(fault.kind))).arg(fault.atTransfer);
        switch (fault.kind) {
        case FaultKind::lateAnswer:
        case FaultKind::shortPacket:
            text += QStringLiteral(" (next %1)").arg(operationName(fault.operation));
            break;
        case FaultKind::malformed:
            text += QStringLiteral(" (next %1, %2)")
                        .arg(operationName(fault.operation),
                             fault.event ? QStringLiteral("event instead of response") : QStringLiteral("length 8"));
            break;
        case FaultKind::refusal:
            text += QStringLiteral(" (%1 answered 0x%2 until the batch ends)")
                        .arg(operationName(fault.operation))
                        .arg(fault.detail, 4, 16, QLatin1Char('0'));
            break;
        case FaultKind::stall:
        case FaultKind::timeout:
            text += QStringLiteral(" (+%1)").arg(fault.detail);
            break;
        case FaultKind::unplug: {
            // Indexed by the replug value, which draw() draws as 0..3, one text each.
            const char* back[] = {"not plugged in again", "the same phone again", "another phone",
                                  "another phone, then the same again"};
            text += QStringLiteral(", then ") + QString::fromLatin1(back[static_cast<int>(fault.replug)]);
            break;
        }
        case FaultKind::diskFull:
            text += QStringLiteral(" (files stop at %1 bytes)").arg(fault.fileLimit);
            break;
        default:
            break;
        }
        faultTexts.append(text);
    }
    lines.append(QStringLiteral("faults: ") + faultTexts.join(QStringLiteral("; ")));
    return lines;
}

} // namespace Faults
