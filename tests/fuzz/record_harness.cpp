/*
 * Stages a killed conversion once, then replays the recovery on it under any record it is handed.
 * The constructor makes the bitmaps, converts one, lets a forked child die inside another, keeps
 * the record it left, and swaps that record's identities for fixed ones to get the seed. Each Run
 * translates an input back to the identities of this process, puts the folder as the kill left it,
 * recovers and perhaps undoes, then judges each file. The judgement compares bytes with the known
 * states and, where none matches, weighs what the record claims against what the kill's own record
 * claimed. Runs share one folder, one record file and one lock, so PutBack must come before every
 * recovery.
 */
#include "fuzz/record_harness.h"

#include "conversion/move_transparent_to_zero.h"
#include "journal/frames.h"
#include "journal/identity.h"
#include "support/test_bitmap.h"
#include "system/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>

namespace {

// Bits of an input's first byte, read by FromFuzzBytes and written by ToFuzzBytes. Giving a bit
// another meaning changes what inputs already saved do.
constexpr std::uint8_t kKeepsSyncedEnd = 1;
constexpr std::uint8_t kReframes = 2;
constexpr std::uint8_t kUndoes = 4;

// The types of the entries, as a payload's first byte.
constexpr std::uint8_t kBegin = 2;
constexpr std::uint8_t kSectors = 3;
constexpr std::uint8_t kConversion = 7;
constexpr std::uint8_t kKept = 8;

// Pixels of noise, so that no two sectors of a file share a checksum, with the key top left, and
// 0 and the key every few bytes, so that any part of a sector converted once too often shows.
TestBitmap Speckled(TestBitmap bitmap, std::uint32_t seed)
{
    Bytes pixels = PixelsWithTopLeft(bitmap);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Unsigned arithmetic wraps at 32 bits, as wanted. The pixel takes the top byte of the
        // state, since the low bits of such a generator repeat after a short period.
        state = state * 1664525 + 1013904223;
        pixels[i] = i % 16 == 5 ? 0 : i % 16 == 11 ? bitmap.topLeft : static_cast<std::uint8_t>(state >> 24);
    }
    // A bitmap of positive height stores its bottom row first, so its top left pixel begins the
    // last row: for 100 by 25 pixels at one byte each, offset 2500 - 100 = 2400. Otherwise the top
    // row comes first, at offset 0.
    pixels[bitmap.height > 0 ? pixels.size() - std::size_t(bitmap.Stride()) : 0] = bitmap.topLeft;
    bitmap.pixels = std::move(pixels);
    return bitmap;
}

const TestBitmap kDone = Speckled({.width = 16, .height = 16, .topLeft = 3}, 1);
// Also the content of bystander.bmp and of the copy beside the folder, so a recovery that goes by
// content or checksums alone would have three files to confuse.
const TestBitmap kFirst = Speckled({.width = 100, .height = 25, .topLeft = 13}, 2);
// Its 512 * 400 = 204800 bytes of pixels reach well past kCutAt, at 103478. The other bitmaps end
// long before it, so a write at that offset can only be one into large.bmp among them.
const TestBitmap kLarge = Speckled({.width = 512, .height = 400, .topLeft = 77}, 3);
const TestBitmap kSecond = Speckled({.width = 60, .height = 30, .topLeft = 200}, 4);

// large.bmp is written a KiB at a time from the end of its palette on: the kill comes half way
// through the chunk at 101 KiB, inside a sector.
constexpr off_t kCutAt = 1078 + 1024 * 100;
// A second link to the record file, outside the record folder: removing the name in there leaves
// the file and its inode alive for the next run.
constexpr const char* kKeptRecord = "kept.record";

// Ends the process by a signal, so trouble in the harness is never taken for a verdict. In the
// forked child it also keeps the exit status from being the 9 that CutARunShort waits for.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "record harness: %s\n", what.c_str());
    std::abort();
}

// Takes the place of the positioned write in the child. A chunk of 1024 bytes at 103478 leaves 512
// bytes in the file, then the process is gone; _exit runs no destructors, so nothing gets to
// finish or tidy the rewrite, just as with a kill.
ssize_t WriteUntilTheCut(int fd, const void* bytes, size_t size, off_t at)
{
    if (at >= kCutAt) {
        [[maybe_unused]] const ssize_t half = pwrite(fd, bytes, size / 2, at);
        _exit(9);
    }
    return pwrite(fd, bytes, size, at);
}

// The whole file or the end of the process: a short read counts as a failure, and so does a
// symbolic link as the last part of the path.
Bytes ReadAll(const std::string& path)
{
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status{};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) {
        Fail("cannot read " + path);
    }
    Bytes bytes(std::size_t(status.st_size));
    if (pread(file.Get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
        Fail("cannot read " + path);
    }
    return bytes;
}

// Goes through FrameWriter so that the bytes have the order they have in a record, and a plain
// search finds them there.
Bytes U64Bytes(std::uint64_t value)
{
    FrameWriter out;
    out.U64(value);
    return out.Payload();
}

Bytes U32Bytes(std::uint32_t value)
{
    FrameWriter out;
    out.U32(value);
    return out.Payload();
}

// A name and the inode after it, as every entry that speaks of a file begins.
Bytes NameAndInode(const std::string& name, std::uint64_t inode)
{
    FrameWriter out;
    out.Text(name);
    out.U64(inode);
    return out.Payload();
}

// The search goes on behind the bytes just put in, so a replacement that contains the pattern is
// not replaced again. The pattern must not be empty, or it would match at every step without end.
void ReplaceAll(Bytes& bytes, const Bytes& from, const Bytes& to)
{
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    while (at != bytes.end()) {
        at = bytes.insert(bytes.erase(at, at + std::ptrdiff_t(from.size())), to.begin(), to.end());
        at = std::search(at + std::ptrdiff_t(to.size()), bytes.end(), from.begin(), from.end());
    }
}

// Values the seed writes for the identities of the process at hand, distinct from any a record
// holds otherwise: a constant per value, of the same width.
std::uint64_t StandIn(std::size_t index)
{
    // Index 0 gives 0x5EED000101010101 and index 1 gives 0x5EED000202020202.
    return 0x5EED000000000000 + (std::uint64_t{index} + 1) * 0x0000000101010101;
}

enum class Side {
    Seed,
    Process,
};

// To the identities of one side from those of the other: frames that were whole stay whole.
Bytes Translated(std::span<const std::uint8_t> record, const std::vector<std::pair<Bytes, Bytes>>& identities, Side to)
{
    Bytes out;
    for (const FramePiece& piece : CutIntoFrames(record)) {
        // A whole frame is translated by its payload alone and framed anew below, since its old
        // checksum no longer fits the changed bytes. A broken piece is translated as raw bytes,
        // header included, and gets no new header that would mend it.
        Bytes bytes = piece.whole ? PayloadOf(record, piece)
                                  : Bytes(record.begin() + std::ptrdiff_t(piece.at),
                                          record.begin() + std::ptrdiff_t(piece.at + piece.size));
        // The pairs are applied one after another in the order of the list, whichever way the
        // translation goes.
        for (const auto& [real, seed] : identities) {
            to == Side::Seed ? ReplaceAll(bytes, real, seed) : ReplaceAll(bytes, seed, real);
        }
        if (piece.whole) {
            FrameWriter frame;
            frame.Bytes(bytes);
            bytes = frame.Frame();
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// The u64 at the offset, or 0 where the bytes end before it.
std::uint64_t U64At(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return bytes.size() >= at + 8 ? FrameReader(bytes.subspan(at, 8)).U64() : 0;
}

// Expects the reader just behind the type and the id of a Sectors entry.
void AddChecksums(FrameReader& in, Claims& claims)
{
    const std::int64_t first = in.I64();
    const std::uint32_t count = in.U32();
    // Checked by subtraction, because first + count could itself overflow; the sector numbers
    // summed in the loop then stay in range.
    if (first < 0 || first > std::numeric_limits<std::int64_t>::max() - std::int64_t{count}) {
        claims.inconsistent = true;  // sectors that no file has
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t crc = in.U32();
        // The count comes from the record and may promise more than the payload holds. The loop
        // ends at the first checksum that is not there and keeps those before it.
        if (!in.Ok()) {
            return;
        }
        // The first checksum given for a sector stays. A later equal one changes nothing, a later
        // different one marks the claims as inconsistent.
        const auto [given, added] = claims.checksums.try_emplace(first + std::int64_t{i}, crc);
        claims.inconsistent = claims.inconsistent || given->second != crc;
    }
}

// Neither order nor repeats count, and an empty list is always included.
bool Includes(const std::vector<Bytes>& all, const std::vector<Bytes>& some)
{
    return std::ranges::all_of(some, [&all](const Bytes& one) { return std::ranges::find(all, one) != all.end(); });
}


// Files made within one tick of the clock share their birth, and then only the inode tells them
// apart: each is made again until the clock has moved on, so that both do.
void WriteWithABirthOfItsOwn(const std::string& path, const Bytes& bytes, std::set<std::uint64_t>& births)
{
    for (;;) {
        WriteFileBytes(path, bytes);
        const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const std::uint64_t birth = file.IsOpen() ? BirthOf(file.Get()) : 0;
        // A birth of 0 means none is known, and making the file again would not help. The set
        // holds the births already taken, the folder's among them.
        if (birth == 0 || births.insert(birth).second) {
            return;
        }
        std::filesystem::remove(path);
    }
}

// Writes into the open file instead of replacing it, so its inode and birth stay. The cut to
// length comes after the write and drops what a longer content left behind; with no bytes at all
// the file is simply emptied.
void WriteInPlace(int fd, std::span<const std::uint8_t> bytes, const std::string& what)
{
    if (pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()) || ftruncate(fd, off_t(bytes.size())) != 0) {
        Fail("cannot write " + what + " back");
    }
}

// The order decides where two contents are equal. For first.bmp the state at the kill is also the
// converted one and counts as Converted; for second.bmp it is the original and counts as AsItWas.
FileState StateOf(const Bytes& now, const Bytes& cutShort, const Bytes& original, const Bytes& converted)
{
    if (now == converted) {
        return FileState::Converted;
    }
    if (now == original) {
        return FileState::AsItWas;
    }
    return now == cutShort ? FileState::CutShort : FileState::Other;
}

std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void Add(std::string& list, const std::string& what)
{
    list += (list.empty() ? "" : "; ") + what;
}

}  // namespace

// Every entry starts with its type and an id (the finished conversions of earlier versions have
// none); an entry of a file goes on with its name and inode. A Begin then gives the length, the
// exchange, the conversion it undoes and last the birth; a finished conversion kept gives the
// birth next; a Sectors entry gives its first sector, a count and the checksums.
Claims ClaimsAbout(std::span<const std::uint8_t> record, const std::string& name, std::uint64_t inode,
                   std::uint64_t birth)
{
    constexpr std::size_t kLengthField = 8;
    // These add up to 41 bytes, so the birth in a Begin starts 8 + 41 + 8 = 57 bytes behind the
    // inode.
    constexpr std::size_t kExchangeFields = 8 + 8 + 1 + 4 + 4 + 8 + 8;
    constexpr std::size_t kUndoesField = 8;
    const Bytes named = NameAndInode(name, inode);
    Claims claims;
    std::set<std::uint64_t> begun;
    for (const FramePiece& piece : CutIntoFrames(record)) {
        if (!piece.whole) {
            break;
        }
        const Bytes payload = PayloadOf(record, piece);
        FrameReader in(payload);
        const std::uint8_t type = in.U8();
        const std::uint64_t id = in.U64();
        // A Sectors entry has no name in it. Its id ties it to a Begin already accepted for this
        // file, so one that comes before its Begin, or belongs to another file's, is passed over.
        if (type == kSectors) {
            if (begun.contains(id)) {
                AddChecksums(in, claims);
            }
            continue;
        }
        // Searched for, not read at a fixed place, because an entry without an id has its name
        // further forward. What was read as the id is then part of other fields, which does no
        // harm: only Begin and Sectors entries use it.
        const auto found = std::search(payload.begin(), payload.end(), named.begin(), named.end());
        if (found == payload.end() || (type != kBegin && type != kKept && type != kConversion)) {
            continue;
        }
        const std::span rest = std::span(payload).subspan(std::size_t(found - payload.begin()) + named.size());
        const std::uint64_t given = type == kBegin ? U64At(rest, kLengthField + kExchangeFields + kUndoesField)
                                                   : type == kKept ? U64At(rest, 0) : 0;
        // Two births must both be known to tell files apart. Where either is 0, the name and the
        // inode decide.
        if (given != 0 && birth != 0 && given != birth) {
            continue;  // another file under the name and the inode, born at another time
        }
        claims.named = true;
        if (type == kBegin) {
            begun.insert(id);
            // Clamped because a frame can be whole and still too short for its type; subspan must
            // not start behind the end.
            const std::span exchange = rest.subspan(std::min(kLengthField, rest.size()));
            // The length is left out of the claims. A record that gives only another length
            // therefore does not count as altered, and the file must still come out in one of the
            // known states.
            claims.exchanges.emplace_back(exchange.begin(), exchange.begin() + std::ptrdiff_t(std::min(kExchangeFields, exchange.size())));
        } else {
            claims.finished.emplace_back(rest.begin(), rest.end());
        }
    }
    return claims;
}

// Works one way only: a record that claims less than the truth, say with its last entries cut off,
// alters nothing. One exchange, finished conversion or checksum that the truth lacks is enough to
// alter it.
bool Claims::Alter(const Claims& truth) const
{
    const auto untrue = [&truth](const auto& checksum) {
        const auto given = truth.checksums.find(checksum.first);
        return given == truth.checksums.end() || given->second != checksum.second;
    };
    return inconsistent || !Includes(truth.exchanges, exchanges) || !Includes(truth.finished, finished)
        || std::ranges::any_of(checksums, untrue);
}

// The pieces follow each other without gaps and together are the whole record. Nothing looks for
// the next magic, so a wrong length shifts every cut after it.
std::vector<FramePiece> CutIntoFrames(std::span<const std::uint8_t> record)
{
    std::vector<FramePiece> pieces;
    for (std::size_t at = 0; at < record.size();) {
        const std::size_t left = record.size() - at;
        if (left < kFrameHeaderSize) {
            pieces.push_back({at, left, false});
            break;
        }
        FrameReader header(record.subspan(at, kFrameHeaderSize));
        header.U32();  // the magic, checked with the rest by framing the payload anew
        const std::size_t claimed = header.U32();
        // A length beyond the end is clamped: a header that claims 50 bytes with 20 left gives a
        // piece of the header and 20 bytes, not whole. Each piece has at least a header's size, so
        // the loop always moves on.
        const std::size_t size = kFrameHeaderSize + std::min(claimed, left - kFrameHeaderSize);
        FramePiece piece{at, size, false};
        if (claimed > 0 && claimed <= left - kFrameHeaderSize) {
            FrameWriter frame;
            frame.Bytes(record.subspan(at + kFrameHeaderSize, claimed));
            const Bytes framed = frame.Frame();
            const std::span bytes = record.subspan(at, size);
            // Compares the entire frame as FrameWriter would write it, so the magic, the length
            // and the checksum are checked without knowing here how they are laid out.
            piece.whole = std::equal(framed.begin(), framed.end(), bytes.begin(), bytes.end());
        }
        pieces.push_back(piece);
        at += size;
    }
    return pieces;
}

Bytes PayloadOf(std::span<const std::uint8_t> record, const FramePiece& piece)
{
    // For a tail shorter than a header this lands on the end of the piece, and the payload is
    // empty.
    const std::size_t begin = std::min(piece.at + kFrameHeaderSize, piece.at + piece.size);
    return Bytes(record.begin() + std::ptrdiff_t(begin), record.begin() + std::ptrdiff_t(piece.at + piece.size));
}

Bytes Reframed(std::span<const std::uint8_t> record)
{
    Bytes out;
    for (const FramePiece& piece : CutIntoFrames(record)) {
        Bytes bytes(record.begin() + std::ptrdiff_t(piece.at), record.begin() + std::ptrdiff_t(piece.at + piece.size));
        // A tail too short for a header is copied as it is. Any other piece gets a header that
        // fits the bytes it holds, so a changed payload gets past the checksum and reaches the
        // code that reads entries.
        if (piece.size >= kFrameHeaderSize) {
            FrameWriter frame;
            frame.Bytes(PayloadOf(record, piece));
            bytes = frame.Frame();
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

RecordInput FromFuzzBytes(std::span<const std::uint8_t> bytes)
{
    // An input of no bytes is an empty record with every flag off, the synced end too, although
    // RecordInput has that on by default. Bits above the three are ignored: 5 keeps the synced end
    // and undoes.
    const std::uint8_t flags = bytes.empty() ? 0 : bytes[0];
    const std::span record = bytes.empty() ? bytes : bytes.subspan(1);
    return {
        .record = Bytes(record.begin(), record.end()),
        .keepSyncedEnd = (flags & kKeepsSyncedEnd) != 0,
        .reframe = (flags & kReframes) != 0,
        .undo = (flags & kUndoes) != 0,
    };
}

// The inverse of FromFuzzBytes: reading the result back gives the same record and flags.
Bytes ToFuzzBytes(const RecordInput& input)
{
    Bytes bytes;
    bytes.reserve(1 + input.record.size());
    bytes.push_back(static_cast<std::uint8_t>((input.keepSyncedEnd ? kKeepsSyncedEnd : 0)
                                              | (input.reframe ? kReframes : 0) | (input.undo ? kUndoes : 0)));
    bytes.insert(bytes.end(), input.record.begin(), input.record.end());
    return bytes;
}

CutShortFolder& CutShortFolder::Shared()
{
    // The destructor runs at a normal exit and removes the scratch folder. An abort skips it,
    // which is why the files of a failed input are still there to look at.
    static CutShortFolder folder;
    return folder;
}

CutShortFolder::CutShortFolder()
{
    const std::filesystem::path shm("/dev/shm");
    const auto parent = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    const std::string pattern = (parent / "transparency-record-XXXXXX").string();
    m_scratch = pattern;
    if (mkdtemp(m_scratch.data()) == nullptr) {
        Fail("cannot make a scratch folder in " + parent.string());
    }
    m_folder = m_scratch + "/folder";
    const std::string state = m_scratch + "/state";
    if (mkdir(m_folder.c_str(), 0700) != 0 || mkdir(state.c_str(), 0700) != 0) {
        Fail("cannot make the folders in " + m_scratch);
    }
    // Must be set before the first conversion, which MakeFiles runs: the record is looked for
    // under this folder afterwards.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    m_recordFolder = state + "/transparency";

    // Each step needs the one before: the kill needs the files, the record kept is the one the
    // kill leaves, and its identities can be named only once the inodes, births and times are
    // read.
    MakeFiles();
    CutARunShort();
    KeepTheRecord();
    NameTheIdentities();
}

CutShortFolder::~CutShortFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_scratch, ignored);
}

std::string CutShortFolder::PathOf(const File& file) const
{
    return m_folder + "/" + file.name;
}

const CutShortFolder::File& CutShortFolder::Named(const std::string& name) const
{
    const auto file = std::ranges::find(m_files, name, &File::name);
    if (file == m_files.end()) {
        Fail("no file " + name);
    }
    return *file;
}

void CutShortFolder::MakeFiles()
{
    const std::pair<const char*, const TestBitmap*> bitmaps[] = {
        {"done.bmp", &kDone},       {"first.bmp", &kFirst},         {"large.bmp", &kLarge},
        {"second.bmp", &kSecond},   {"bystander.bmp", &kFirst},     {kOutsideFile, &kFirst},
    };
    FolderIdentity folder;
    if (!IdentifyFolder(m_folder, folder)) {
        Fail("cannot identify " + m_folder);
    }
    // Starts with the folder's own birth, because NameTheIdentities needs the births of the folder
    // and of each file to differ.
    std::set<std::uint64_t> births{folder.birth};
    for (const auto& [name, bitmap] : bitmaps) {
        File file{.name = name, .original = Encode(*bitmap)};
        file.converted = ConvertedRows(*bitmap, file.original);
        WriteWithABirthOfItsOwn(PathOf(file), file.original, births);
        m_files.push_back(std::move(file));
    }
    FolderConversion conversion;
    // Converted and ended in a run of its own before the fork, so the record also holds a finished
    // conversion for an undo to work on.
    if (conversion.MoveTransparentToZero(PathOf(Named("done.bmp"))).outcome != Outcome::Converted) {
        Fail("done.bmp was not converted");
    }
    conversion.EndRewrites();
}

// One run converts first.bmp, large.bmp and second.bmp as one group, and is killed inside large.bmp.
void CutShortFolder::CutARunShort()
{
    const pid_t child = fork();
    if (child == 0) {
        // Set after the fork, so only the child writes through it; the recoveries in this process
        // write as usual.
        g_fileCalls.writeAt = WriteUntilTheCut;
        FolderConversion conversion;
        for (const char* name : {"first.bmp", "large.bmp", "second.bmp"}) {
            conversion.MoveTransparentToZeroInGroup(PathOf(Named(name)));
        }
        conversion.SyncGroupedRewrites();
        // Reached only if no write came to the cut. The status 0 then makes the parent fail, as
        // only 9 shows that the kill happened where it should.
        _exit(0);
    }
    int ended = 0;
    if (child < 0 || waitpid(child, &ended, 0) != child || !WIFEXITED(ended) || WEXITSTATUS(ended) != 9) {
        Fail("the run was not cut short at its write into large.bmp");
    }
    for (File& file : m_files) {
        const std::string path = PathOf(file);
        file.cutShort = ReadAll(path);
        struct stat status{};
        const FileDescriptor opened(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened.IsOpen() || fstat(opened.Get(), &status) != 0) {
            Fail("cannot look at " + path);
        }
        file.inode = status.st_ino;
        file.birth = BirthOf(opened.Get());
        file.modified = status.st_mtim;
    }
    const auto stateOf = [this](const char* name) {
        const File& file = Named(name);
        // The state at the kill is passed as empty, since comparing it with itself would always
        // match. A half-written large.bmp thus shows as Other.
        return StateOf(file.cutShort, {}, file.original, file.converted);
    };
    if (stateOf("done.bmp") != FileState::Converted || stateOf("first.bmp") != FileState::Converted
        || stateOf("large.bmp") != FileState::Other || stateOf("second.bmp") != FileState::AsItWas) {
        Fail("the kill left the files otherwise than it was meant to");
    }
}

void CutShortFolder::KeepTheRecord()
{
    // Every name that does not end in .record is taken for the lock; the count of two below makes
    // sure there is just one of each.
    for (const std::string& name : NamesIn(m_recordFolder)) {
        (name.ends_with(".record") ? m_recordName : m_lockName) = name;
    }
    if (NamesIn(m_recordFolder).size() != 2 || m_recordName.empty() || m_lockName.empty()) {
        Fail("the record folder does not hold one record and its lock");
    }
    const std::string kept = m_scratch + "/" + kKeptRecord;
    if (link((m_recordFolder + "/" + m_recordName).c_str(), kept.c_str()) != 0) {
        Fail("cannot keep the record");
    }
    m_kept = FileDescriptor(open(kept.c_str(), O_RDWR | O_CLOEXEC));
    if (!m_kept.IsOpen()) {
        Fail("cannot open the record kept");
    }
    // Kept so that PutBack can restore the note, or leave the lock empty where an input asks for
    // that.
    m_syncedNote = ReadAll(m_recordFolder + "/" + m_lockName);
}

void CutShortFolder::NameTheIdentities()
{
    FolderIdentity folder;
    if (!IdentifyFolder(m_folder, folder)) {
        Fail("cannot identify " + m_folder);
    }
    // The folder's path in the seed is the scratch folder's pattern, of the same length.
    const std::string random = m_scratch.substr(m_scratch.size() - 6);
    std::string seedPath = folder.path;
    // The last match is replaced, and by as many characters, so the path keeps its length and the
    // fields behind it their places.
    seedPath.replace(seedPath.rfind(random), random.size(), "XXXXXX");
    m_identities.emplace_back(Bytes(folder.path.begin(), folder.path.end()), Bytes(seedPath.begin(), seedPath.end()));
    std::size_t next = 0;
    // A value of 0 gets no pair: replacing eight zero bytes throughout a record would hit fields
    // that have nothing to do with it.
    const auto standFor = [this, &next](std::uint64_t value) {
        const std::uint64_t standIn = value == 0 ? 0 : StandIn(next++);
        if (value != 0) {
            m_identities.emplace_back(U64Bytes(value), U64Bytes(standIn));
        }
        return standIn;
    };
    standFor(folder.fileSystem);
    standFor(folder.inode);
    standFor(folder.birth);
    for (File& file : m_files) {
        file.inodeOnRecord = standFor(file.inode);
        file.birthOnRecord = standFor(file.birth);
    }
    const File& done = Named("done.bmp");
    standFor(std::uint64_t(done.modified.tv_sec));
    for (auto one = m_identities.begin(); one != m_identities.end(); ++one) {
        if (std::any_of(one + 1, m_identities.end(), [one](const auto& other) { return other.first == one->first; })) {
            Fail("two identities of the folder have one value");
        }
    }
    // A finished conversion keeps the nanoseconds of its time in 32 bits.
    m_identities.emplace_back(U32Bytes(std::uint32_t(done.modified.tv_nsec)), U32Bytes(0x2EED0001));
    const Bytes record = ReadAll(m_recordFolder + "/" + m_recordName);
    m_seed = Translated(record, m_identities, Side::Seed);
    // Proves the translation loses nothing: the seed turned back must be the kill's record byte
    // for byte.
    if (m_seed.empty() || Translated(m_seed, m_identities, Side::Process) != record) {
        Fail("the record's identities do not translate both ways");
    }
    for (File& file : m_files) {
        // Taken from the record in this process's identities, the same form Check has, so that
        // both sets of claims compare directly.
        file.claims = ClaimsAbout(record, file.name, file.inode, file.birth);
    }
}

std::uint64_t CutShortFolder::InodeOnRecord(const std::string& name) const
{
    return Named(name).inodeOnRecord;
}

std::uint64_t CutShortFolder::BirthOnRecord(const std::string& name) const
{
    return Named(name).birthOnRecord;
}

// Only payloads with the file's name and inode are edited, so its Sectors entries stay as they
// are. Each frame is written anew, which keeps the edited ones whole.
Bytes CutShortFolder::WithEntriesEdited(const std::string& file, const EntryEdit& edit) const
{
    const Bytes entry = NameAndInode(file, InodeOnRecord(file));
    Bytes out;
    for (const FramePiece& piece : CutIntoFrames(m_seed)) {
        Bytes payload = PayloadOf(m_seed, piece);
        const auto found = std::search(payload.begin(), payload.end(), entry.begin(), entry.end());
        if (found != payload.end()) {
            edit(payload, std::size_t(found - payload.begin()) + entry.size());
        }
        FrameWriter frame;
        frame.Bytes(payload);
        const Bytes framed = frame.Frame();
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

Bytes CutShortFolder::Retargeted(const std::string& file, const std::string& name, const std::string& inodeOf,
                                 const std::string& birthOf) const
{
    return WithEntriesEdited(file, [&](Bytes& payload, std::size_t) {
        // The name and the inode are replaced as one run of bytes, so the same inode in another
        // field is left alone.
        ReplaceAll(payload, NameAndInode(file, InodeOnRecord(file)), NameAndInode(name, InodeOnRecord(inodeOf)));
        ReplaceAll(payload, U64Bytes(BirthOnRecord(file)), U64Bytes(BirthOnRecord(birthOf)));
    });
}

// The length follows the inode in a Begin.
Bytes CutShortFolder::WithLengthOnRecord(const std::string& file, std::int64_t length) const
{
    return WithEntriesEdited(file, [length](Bytes& payload, std::size_t afterInode) {
        const Bytes field = U64Bytes(static_cast<std::uint64_t>(length));
        // Other entries of the file have something else behind the inode, and a Begin too short
        // for a length is left unchanged.
        if (payload.front() == kBegin && payload.size() >= afterInode + field.size()) {
            std::ranges::copy(field, payload.begin() + std::ptrdiff_t(afterInode));
        }
    });
}

Bytes CutShortFolder::ForThisProcess(const RecordInput& input) const
{
    // Reframing comes first: Translated then meets whole frames and gives them a fitting checksum
    // after it has swapped the identities.
    return Translated(input.reframe ? Reframed(input.record) : input.record, m_identities, Side::Process);
}

// The record folder, the record (as the same file, which the lock's note names) and every file
// as the kill left them. The files keep their inodes, births and times, by which entries know them.
void CutShortFolder::PutBack(std::span<const std::uint8_t> record, bool keepSyncedEnd)
{
    // Clears whatever the last run left, the record's own name included, as link fails on a name
    // that exists.
    for (const std::string& name : NamesIn(m_recordFolder)) {
        if (name != m_lockName) {
            std::filesystem::remove(m_recordFolder + "/" + name);
        }
    }
    WriteInPlace(m_kept.Get(), record, "the record");
    if (link((m_scratch + "/" + kKeptRecord).c_str(), (m_recordFolder + "/" + m_recordName).c_str()) != 0) {
        Fail("cannot put the record back");
    }
    const FileDescriptor lock(open((m_recordFolder + "/" + m_lockName).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.IsOpen()) {
        Fail("the lock is gone");
    }
    WriteInPlace(lock.Get(), keepSyncedEnd ? std::span<const std::uint8_t>(m_syncedNote) : std::span<const std::uint8_t>(),
                 "the lock");
    for (const File& file : m_files) {
        const FileDescriptor opened(open(PathOf(file).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status{};
        if (!opened.IsOpen() || fstat(opened.Get(), &status) != 0 || status.st_ino != file.inode) {
            Fail(file.name + " is no longer the file the record was made for");
        }
        WriteInPlace(opened.Get(), file.cutShort, file.name);
        // Set after the write, which itself moves the modification time. UTIME_OMIT leaves the
        // access time alone.
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, file.modified};
        if (futimens(opened.Get(), times) != 0) {
            Fail("cannot set the time of " + file.name);
        }
    }
}

Verdict CutShortFolder::Run(const RecordInput& input)
{
    const Bytes record = ForThisProcess(input);
    PutBack(record, input.keepSyncedEnd);
    // A new conversion for every input, so nothing it holds in memory passes from one run to the
    // next; what remains is on disk, and PutBack resets that.
    FolderConversion conversion;
    conversion.RecoverRewritesCutShort(m_folder);
    conversion.EndRewrites();
    if (input.undo) {
        conversion.UndoConversions(m_folder);
    }

    Verdict verdict;
    for (const File& file : m_files) {
        Check(file, record, verdict);
    }
    std::set<std::string> names(std::begin(kFolderFiles), std::end(kFolderFiles));
    // Compared as whole sets, so a file left over counts as much as one that is missing.
    if (NamesIn(m_folder) != names) {
        Add(verdict.broken, "the folder holds other names than before");
    }
    if (NamesIn(m_scratch) != std::set<std::string>{"folder", "state", "outside.bmp", kKeptRecord}) {
        Add(verdict.broken, "the folder beside it holds other names than before");
    }
    return verdict;
}

void CutShortFolder::Check(const File& file, std::span<const std::uint8_t> record, Verdict& verdict) const
{
    const std::string path = PathOf(file);
    struct stat status{};
    // The path must still lead to the same inode: a file replaced by a copy with the right bytes
    // fails too.
    if (stat(path.c_str(), &status) != 0 || status.st_ino != file.inode) {
        Add(verdict.broken, file.name + " is gone or another file");
        return;
    }
    const Bytes now = ReadAll(path);
    // Held to its original whatever the record says, even where an entry names it by its path out
    // of the folder.
    if (file.name == kOutsideFile) {
        if (now != file.original) {
            Add(verdict.broken, file.name + ", beside the folder, changed");
        }
        return;
    }
    const FileState state = StateOf(now, file.cutShort, file.original, file.converted);
    verdict.states[file.name] = state;
    const Claims claims = ClaimsAbout(record, file.name, file.inode, file.birth);
    // Holds even if the change ended in a known state: a file converted without an entry of its
    // own is still wrong.
    if (now != file.cutShort && !claims.named) {
        Add(verdict.broken, file.name + " changed, though no whole entry names it");
    }
    if (state == FileState::Other) {
        // Stops at the end of the shorter content, so a file that was only cut off is reported as
        // differing at its own length.
        const auto differ = std::ranges::mismatch(now, file.converted);
        const std::string what = file.name + " came out neither as the kill left it, as it was, nor converted (it "
            + "differs from converted at " + std::to_string(differ.in1 - now.begin()) + ")";
        // Compared with the claims of the kill's own record. An input that claims nothing beyond
        // those has no excuse for an unknown state.
        if (claims.Alter(file.claims)) {
            return;  // done as the record says: it is all that tells what the file held
        }
        Add(verdict.broken, what);
    }
}
