#include "journal/record.h"

#include "bitmap/crc32c.h"
#include "bitmap/inspection.h"
#include "bitmap/rewrite_plan.h"
#include "journal/frames.h"
#include "system/file_calls.h"
#include "system/folder_listing.h"
#include "system/transfers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

namespace {

// Entries are held in memory up to this much before they are written, synced or not.
constexpr std::size_t kMostHeld = 64 * 1024;
// So that a file of many gibibytes that no lease guards, recorded whole before its first write,
// still takes frames within the payload limit: 4 MiB of checksums each.
constexpr std::size_t kMostChecksumsInFrame = std::size_t{1} << 20;

// Enough for a record's first frame, which names its folder by a path of at most PATH_MAX bytes.
constexpr std::size_t kFolderFrameRead = 8192;

enum class EntryType : std::uint8_t {
    Folder = 1,      // which folder the record belongs to; the first entry
    Begin = 2,       // a rewrite begins: the file and its exchange
    Sectors = kSectorsEntry,  // checksums of sectors before the rewrite
    Finish = 4,      // the rewrite is on disk
    Drop = 5,        // the rewrite is over, and nothing of it is to be kept
    PutBack = 6,     // the rewrite failed and the file is to go back to how it was
    Conversion = 7,  // a finished conversion as earlier versions kept it: no id, no birth
    Kept = 8,        // a finished conversion, as a rewritten record keeps it
};

// The lock file also says how far the record was synced, so that a frame damaged after it reached
// the disk is not taken for a torn tail: magic, the record file's inode and birth (a record written
// anew is another file), the synced end, and a Crc32c of the rest.
constexpr std::uint32_t kSyncedMagic = 0x4E595354;  // "TSYN"
constexpr std::size_t kSyncedSize = 32;

FrameWriter Entry(EntryType type)
{
    return FrameWriter(static_cast<std::uint8_t>(type));
}

void PutExchangeEntries(FrameWriter& out, const FileExchange& exchange)
{
    out.U8(exchange.key);
    out.Bytes(exchange.entryZero);
    out.Bytes(exchange.entryKey);
}

void GetExchangeEntries(FrameReader& in, FileExchange& exchange)
{
    exchange.key = in.U8();
    exchange.entryZero = in.Bytes<4>();
    exchange.entryKey = in.Bytes<4>();
}

// The birth came last to the entries that carry one, so that those of earlier versions still read.
void PutRewrite(FrameWriter& out, const RecordedRewrite& rewrite)
{
    out.U64(rewrite.id);
    out.Text(rewrite.name);
    out.U64(rewrite.inode);
    out.I64(rewrite.length);
    out.I64(rewrite.exchange.tableStart);
    out.I64(rewrite.exchange.tableEnd);
    PutExchangeEntries(out, rewrite.exchange);
    out.I64(rewrite.exchange.remapBegin);
    out.I64(rewrite.exchange.remapEnd);
    out.U64(rewrite.undoes);
    out.U64(rewrite.birth);
}

RecordedRewrite GetRewrite(FrameReader& in)
{
    RecordedRewrite rewrite;
    rewrite.id = in.U64();
    rewrite.name = in.Text();
    rewrite.inode = in.U64();
    rewrite.length = in.I64();
    rewrite.exchange.tableStart = in.I64();
    rewrite.exchange.tableEnd = in.I64();
    GetExchangeEntries(in, rewrite.exchange);
    rewrite.exchange.remapBegin = in.I64();
    rewrite.exchange.remapEnd = in.I64();
    rewrite.undoes = in.U64();
    rewrite.birth = in.AtEnd() ? 0 : in.U64();
    return rewrite;
}

std::vector<std::uint8_t> FolderFrame(const FolderIdentity& folder)
{
    FrameWriter out = Entry(EntryType::Folder);
    out.Text(folder.path);
    out.U64(folder.fileSystem);
    out.U64(folder.inode);
    out.U64(folder.birth);
    return out.Frame();
}

FolderIdentity GetFolder(FrameReader& in)
{
    FolderIdentity folder;
    folder.path = in.Text();
    folder.fileSystem = in.U64();
    folder.inode = in.U64();
    folder.birth = in.AtEnd() ? 0 : in.U64();
    return folder;
}

// A finished conversion is kept for as long as its file is unchanged, so it is kept short: no undo
// of its own, and the palette block's end, which its length and the table's start give.
std::vector<std::uint8_t> KeptFrame(const FinishedConversion& conversion)
{
    const RecordedRewrite& rewrite = conversion.rewrite;
    FrameWriter out = Entry(EntryType::Kept);
    out.U64(rewrite.id);
    out.Text(rewrite.name);
    out.U64(rewrite.inode);
    out.U64(rewrite.birth);
    out.I64(rewrite.length);
    out.U32(static_cast<std::uint32_t>(rewrite.exchange.tableStart));
    PutExchangeEntries(out, rewrite.exchange);
    out.U32(static_cast<std::uint32_t>(rewrite.exchange.remapBegin));
    out.I64(rewrite.exchange.remapEnd);
    out.I64(conversion.modified.tv_sec);
    out.U32(static_cast<std::uint32_t>(conversion.modified.tv_nsec));
    out.U32(conversion.check);
    return out.Frame();
}

// Kept and Conversion entries differ only in the id and the birth, which a Conversion lacks.
FinishedConversion GetFinished(FrameReader& in, bool kept)
{
    FinishedConversion conversion;
    RecordedRewrite& rewrite = conversion.rewrite;
    rewrite.id = kept ? in.U64() : 0;
    rewrite.name = in.Text();
    rewrite.inode = in.U64();
    rewrite.birth = kept ? in.U64() : 0;
    rewrite.length = in.I64();
    rewrite.exchange.tableStart = in.U32();
    // Read from disk, the length may be any 64-bit number: nothing is subtracted from one below the table.
    rewrite.exchange.tableEnd = rewrite.exchange.tableStart
        + (rewrite.length <= rewrite.exchange.tableStart
               ? 0
               : std::min<std::int64_t>(rewrite.length - rewrite.exchange.tableStart, kPaletteBlockSize));
    GetExchangeEntries(in, rewrite.exchange);
    rewrite.exchange.remapBegin = in.U32();
    rewrite.exchange.remapEnd = in.I64();
    conversion.modified.tv_sec = static_cast<time_t>(in.I64());
    conversion.modified.tv_nsec = static_cast<long>(in.U32());
    conversion.check = in.U32();
    return conversion;
}

std::vector<std::uint8_t> BeginFrame(const RecordedRewrite& rewrite)
{
    FrameWriter out = Entry(EntryType::Begin);
    PutRewrite(out, rewrite);
    return out.Frame();
}

// The checksums in runs that each fit a frame, each given to take with its first sector.
template <typename Take>
void ForEachRunInAFrame(std::int64_t first, std::span<const std::uint32_t> crcs, Take take)
{
    for (std::size_t done = 0; done < crcs.size(); done += kMostChecksumsInFrame) {
        take(first + std::int64_t(done), crcs.subspan(done, std::min(kMostChecksumsInFrame, crcs.size() - done)));
    }
}

// Frames going to a file in order, a mebibyte at a time: a record written anew may hold a big
// file's checksums, which are not all to be in memory at once.
class FrameOutput
{
public:
    explicit FrameOutput(int fd) : m_fd(fd) {}

    std::int64_t End() const { return m_written + std::int64_t(m_buffer.size()); }
    int Error() const { return m_error; }

    bool Add(std::span<const std::uint8_t> frame)
    {
        m_buffer.insert(m_buffer.end(), frame.begin(), frame.end());
        return m_buffer.size() < kBuffered || Flush();
    }

    bool Flush()
    {
        if (m_error != 0) {
            return false;
        }
        const Transferred written = TransferAt(g_fileCalls.writeRecord, m_fd, std::span<const std::uint8_t>(m_buffer), m_written);
        if (written.bytes != m_buffer.size()) {
            m_error = written.error != 0 ? written.error : EIO;
            return false;
        }
        m_written += std::int64_t(written.bytes);
        m_buffer.clear();
        return true;
    }

private:
    static constexpr std::size_t kBuffered = std::size_t{1} << 20;
    int m_fd;
    std::vector<std::uint8_t> m_buffer;
    std::int64_t m_written = 0;
    int m_error = 0;
};

std::vector<std::uint8_t> MarkFrame(EntryType type, std::uint64_t id)
{
    FrameWriter out = Entry(type);
    out.U64(id);
    return out.Frame();
}

// A name in an entry is one entry of the folder, never a way out of it.
bool IsOneComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// Where the entry could send a write: inside the file, in order.
bool HoldsTogether(const RecordedRewrite& rewrite)
{
    const FileExchange& exchange = rewrite.exchange;
    return IsOneComponent(rewrite.name) && rewrite.length >= 0 && exchange.tableStart >= 0
        && exchange.tableStart <= exchange.tableEnd && exchange.tableEnd <= rewrite.length && exchange.remapBegin >= 0
        && exchange.remapBegin <= exchange.remapEnd && exchange.remapEnd <= rewrite.length;
}

bool SectorsFit(const RecordedRewrite& rewrite, const SectorChecksums& sectors)
{
    // Read from disk, the length may be anything a 64-bit field holds: no sum may overflow.
    const std::int64_t sectorsInFile = rewrite.length / kSectorSize + (rewrite.length % kSectorSize != 0 ? 1 : 0);
    return sectors.first >= 0 && sectors.first <= sectorsInFile
        && std::int64_t(sectors.crcs.size()) <= sectorsInFile - sectors.first;
}

enum class Belonging {
    Ours,
    Elsewhere,  // the same folder by its inode and birth, at another path: moved, or a copy
    NotOurs,
};

// Where both births are known, they and the inode decide, and the path tells a folder here from one
// moved or copied away; the file system's id may change when a disk is plugged in again. Where
// either is unknown, only the file system's id and the inode, or the path, are left to go by.
Belonging BelongingOf(const FolderIdentity& owner, const FolderIdentity& folder)
{
    if (owner.birth != 0 && folder.birth != 0) {
        if (owner.birth != folder.birth || owner.inode != folder.inode) {
            return Belonging::NotOurs;
        }
        return owner.path == folder.path ? Belonging::Ours : Belonging::Elsewhere;
    }
    const bool sameInode = owner.fileSystem != 0 && owner.fileSystem == folder.fileSystem && owner.inode == folder.inode;
    return sameInode || owner.path == folder.path ? Belonging::Ours : Belonging::NotOurs;
}

UnfinishedRewrite* FindUnfinished(RecordContents& contents, std::uint64_t id)
{
    const auto at = contents.unfinished.find(id);
    return at == contents.unfinished.end() ? nullptr : &at->second;
}

// The latest conversion of a name is the one an undo turns back.
void AddFinished(RecordContents& contents, FinishedConversion conversion)
{
    const std::string name = conversion.rewrite.name;
    contents.finished.insert_or_assign(name, std::move(conversion));
}

void ApplyFinish(RecordContents& contents, std::uint64_t id, const timespec& modified, std::uint32_t check)
{
    const UnfinishedRewrite* rewrite = FindUnfinished(contents, id);
    if (rewrite == nullptr) {
        return;
    }
    const RecordedRewrite done = rewrite->rewrite;
    contents.unfinished.erase(id);
    // An undo is begun only on the latest conversion of its name, and none can come between its
    // begin and its end: the next run settles it first.
    if (done.undoes != 0) {
        contents.finished.erase(done.name);
    } else {
        AddFinished(contents, {done, modified, check});
    }
}

void ApplyDrop(RecordContents& contents, std::uint64_t id)
{
    contents.unfinished.erase(id);
}

void ApplyPutBack(RecordContents& contents, std::uint64_t id)
{
    if (UnfinishedRewrite* rewrite = FindUnfinished(contents, id)) {
        rewrite->putBack = true;
    }
}

// The run's index among the rewrite's, where the rewrite is unfinished.
std::optional<std::size_t> ApplySectors(RecordContents& contents, std::uint64_t id, SectorChecksums sectors)
{
    UnfinishedRewrite* rewrite = FindUnfinished(contents, id);
    if (rewrite == nullptr) {
        return std::nullopt;
    }
    return rewrite->sectors.Add(std::move(sectors));
}

// Folds the entries of one record file into what the folder's record says. The folder's own file
// keeps its ids, so that entries can be added after it as it stands; the files of earlier mounts
// are numbered anew, from next on, to be merged beside it. An entry that does not hold together
// (a name that is no single entry of the folder, a range outside the file) makes the whole file
// suspect: it was not written by this tool as it stands. The checksums of a big file are not kept
// in memory: each run is read back from the file when it is wanted.
class ContentsBuilder
{
public:
    ContentsBuilder(RecordContents& contents, std::uint64_t& next, bool keepIds, std::shared_ptr<const FileDescriptor> file)
        : m_contents(contents), m_next(next), m_keepIds(keepIds), m_file(std::move(file))
    {
    }

    bool HoldsTogether() const { return m_holdsTogether; }

    void Apply(std::int64_t frameAt, std::span<const std::uint8_t> payload)
    {
        FrameReader in(payload);
        const auto type = static_cast<EntryType>(in.U8());
        if (type == EntryType::Begin) {
            RecordedRewrite rewrite = GetRewrite(in);
            if (Expect(in.Ok() && in.AtEnd() && ::HoldsTogether(rewrite) && rewrite.id != 0)) {
                rewrite.id = Numbered(rewrite.id);
                rewrite.undoes = rewrite.undoes == 0 ? 0 : Numbered(rewrite.undoes);
                const std::uint64_t id = rewrite.id;
                m_contents.unfinished.insert_or_assign(id, UnfinishedRewrite{std::move(rewrite), {}, false});
            }
        } else if (type == EntryType::Sectors) {
            std::optional<SectorsEntry> entry = ReadSectorsEntry(payload.subspan(1));
            if (Expect(entry.has_value())) {
                const std::uint64_t id = BegunAs(entry->id);
                // Checksums come only after their rewrite's begin and before its end: others
                // would be taken for a window never recorded, whose bytes would count as original.
                UnfinishedRewrite* rewrite = FindUnfinished(m_contents, id);
                if (Expect(rewrite != nullptr && SectorsFit(rewrite->rewrite, entry->sectors))) {
                    const std::size_t run = rewrite->sectors.Add(std::move(entry->sectors));
                    rewrite->sectors.WrittenTo(run, m_file, frameAt);
                }
            }
        } else if (type == EntryType::Finish) {
            const std::uint64_t id = BegunAs(in.U64());
            timespec modified{};
            modified.tv_sec = static_cast<time_t>(in.I64());
            modified.tv_nsec = static_cast<long>(in.I64());
            const std::uint32_t check = in.U32();
            if (Expect(in.Ok() && in.AtEnd())) {
                ApplyFinish(m_contents, id, modified, check);
            }
        } else if (type == EntryType::Drop || type == EntryType::PutBack) {
            const std::uint64_t id = BegunAs(in.U64());
            if (Expect(in.Ok() && in.AtEnd())) {
                type == EntryType::Drop ? ApplyDrop(m_contents, id) : ApplyPutBack(m_contents, id);
            }
        } else if (type == EntryType::Conversion || type == EntryType::Kept) {
            const bool kept = type == EntryType::Kept;
            FinishedConversion conversion = GetFinished(in, kept);
            if (Expect(in.Ok() && in.AtEnd() && ::HoldsTogether(conversion.rewrite) && (!kept || conversion.rewrite.id != 0))) {
                conversion.rewrite.id = kept ? Numbered(conversion.rewrite.id) : m_next++;
                AddFinished(m_contents, std::move(conversion));
            }
        } else {
            m_holdsTogether = false;
        }
    }

private:
    bool Expect(bool holds)
    {
        m_holdsTogether = m_holdsTogether && holds;
        return holds;
    }
    std::uint64_t Numbered(std::uint64_t id)
    {
        const auto [at, added] = m_ids.try_emplace(id, m_keepIds ? id : m_next);
        if (added) {
            m_next = std::max(m_next, at->second + 1);
        }
        return at->second;
    }
    // 0, which no entry has, for an id the file never began.
    std::uint64_t BegunAs(std::uint64_t id) const
    {
        const auto at = m_ids.find(id);
        return at == m_ids.end() ? 0 : at->second;
    }

    RecordContents& m_contents;
    std::uint64_t& m_next;
    bool m_keepIds;
    std::shared_ptr<const FileDescriptor> m_file;
    bool m_holdsTogether = true;
    std::map<std::uint64_t, std::uint64_t> m_ids;
};

std::string Hex(std::uint64_t value, int digits = 16)
{
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%0*llx", digits, static_cast<unsigned long long>(value));
    return text.data();
}

// Named by the folder's file system, inode, birth and path, so that a folder copied back in place
// of the one recorded, or one moved away, never shares a name with it.
std::string BaseName(const FolderIdentity& folder)
{
    const std::span path(reinterpret_cast<const std::uint8_t*>(folder.path.data()), folder.path.size());
    return Hex(folder.fileSystem) + "-" + Hex(folder.inode) + "-" + Hex(folder.birth) + "-" + Hex(Crc32c(path), 8);
}

std::string LockNameOf(const std::string& recordName)
{
    return recordName.substr(0, recordName.size() - std::strlen(".record")) + ".lock";
}

std::vector<std::string> RecordNames(int folder)
{
    return SortedNames(folder, [](std::string_view name) {
        return name.size() > std::strlen(".record") && name.ends_with(".record");
    });
}

// The folder a record's first frame names; nothing where it names none.
std::optional<FolderIdentity> OwnerIn(std::span<const std::uint8_t> firstPayload)
{
    FrameReader in(firstPayload);
    const bool named = static_cast<EntryType>(in.U8()) == EntryType::Folder;
    FolderIdentity owner = GetFolder(in);
    return named && in.Ok() && in.AtEnd() ? std::optional(std::move(owner)) : std::nullopt;
}

// Whose another record is, from its first frame alone: every folder ever converted leaves one,
// and each run would otherwise read them all whole. Nothing where the first frame does not say it.
std::optional<FolderIdentity> OwnerFromHead(int fd)
{
    std::vector<std::uint8_t> payload;
    int error = 0;
    const std::int64_t end = FileEnd(fd, error);
    if (error != 0 || !ReadFrameAt(fd, 0, std::min<std::int64_t>(end, kFolderFrameRead), payload, error)) {
        return std::nullopt;
    }
    return OwnerIn(payload);
}

struct FileIdentity
{
    std::uint64_t inode = 0;
    std::uint64_t birth = 0;
};

FileIdentity IdentityOf(int fd)
{
    struct stat status{};
    return {g_fileCalls.statFile(fd, &status) == 0 ? status.st_ino : 0, BirthOf(fd)};
}

std::vector<std::uint8_t> SyncedNote(const FileIdentity& file, std::int64_t end)
{
    FrameWriter out;
    out.U32(kSyncedMagic);
    out.U64(file.inode);
    out.U64(file.birth);
    out.I64(end);
    out.U32(Crc32c(out.Payload()));
    return out.Payload();
}

// How far the record that lock speaks of was synced, where it speaks of this file.
std::optional<std::int64_t> SyncedEnd(int lock, const FileIdentity& file)
{
    std::array<std::uint8_t, kSyncedSize> bytes{};
    if (lock < 0 || ReadAt(lock, bytes, 0).bytes != bytes.size()) {
        return std::nullopt;
    }
    FrameReader in(bytes);
    const std::uint32_t magic = in.U32();
    const std::uint64_t inode = in.U64();
    const std::uint64_t birth = in.U64();
    const std::int64_t end = in.I64();
    const std::uint32_t crc = in.U32();
    if (magic != kSyncedMagic || inode != file.inode || birth != file.birth || end < 0
        || crc != Crc32c(std::span(bytes).first(kSyncedSize - 4))) {
        return std::nullopt;
    }
    return end;
}


// Why a file of the record folder could not be opened: one that is there but not a regular file of
// the user's is not to be trusted.
FileResult CannotOpen(const std::string& path)
{
    const int error = errno;
    return error == EPERM || error == ELOOP || error == ENXIO || error == EISDIR || error == EWOULDBLOCK
        ? ResultAbout(Outcome::RecordUntrusted, path)
        : Result(Outcome::NoRecord, error);
}

bool IsLackOfRoom(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

}  // namespace

Checked RewriteRecord::Open(const FolderIdentity& folder, bool dropStale)
{
    m_folder = folder;
    m_file.reset();
    m_held.clear();
    m_heldRuns.clear();
    m_torn = false;
    if (Checked refusal = OpenStateFolder(m_stateHome, m_state); refusal.Failed()) {
        m_state = {};
        return refusal;
    }
    const std::string base = BaseName(folder);
    m_name = base + ".record";
    FileDescriptor lock = OpenOwnFile(m_state, base + ".lock", O_RDWR | O_CREAT);
    if (!lock.IsOpen()) {
        const FileResult refusal = CannotOpen(m_state.path + "/" + base + ".lock");
        m_state = {};
        return refusal;
    }
    if (g_fileCalls.lockFile(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        m_state = {};
        return Result(Outcome::NoRecord, errno == EWOULDBLOCK ? EBUSY : errno);
    }
    m_lock = std::move(lock);
    const Checked read = Read(m_name);
    if (read.Failed()) {
        m_lock = FileDescriptor();
        m_file.reset();
        m_state = {};
        m_contents = {};
        return read;
    }
    // Before the record is written anew, so that what no file matches is not written again.
    if (dropStale) {
        DropStale();
    }
    return {};
}

// Every record of this folder, under whatever name an earlier mount gave it; its own file first.
Checked RewriteRecord::Read(const std::string& ownName)
{
    m_contents = {};
    m_nextId = 1;
    m_merged.clear();
    std::vector<std::string> names = RecordNames(m_state.folder.Get());
    std::stable_partition(names.begin(), names.end(), [&ownName](const std::string& name) { return name == ownName; });
    bool ownWhole = false;
    std::int64_t ownWholeEnd = 0;
    for (const std::string& name : names) {
        const bool own = name == ownName;
        const std::string path = m_state.path + "/" + name;
        const auto file = std::make_shared<const FileDescriptor>(OpenOwnFile(m_state, name, O_RDONLY));
        if (!file->IsOpen()) {
            if (own) {
                return CannotOpen(path);
            }
            continue;
        }
        if (!own) {
            const std::optional<FolderIdentity> owner = OwnerFromHead(file->Get());
            if (owner && BelongingOf(*owner, m_folder) == Belonging::NotOurs) {
                continue;
            }
        }
        const FileIdentity identity = IdentityOf(file->Get());
        std::optional<std::int64_t> synced;
        if (own) {
            synced = SyncedEnd(m_lock.Get(), identity);
        } else {
            const FileDescriptor lock = OpenOwnFile(m_state, LockNameOf(name), O_RDONLY);
            synced = SyncedEnd(lock.Get(), identity);
        }
        // The first frame says whose it is; the rest are taken only into a record of this folder.
        // One of the folder elsewhere is read apart, to be looked at before any of it is taken.
        bool anyFrame = false;
        std::optional<FolderIdentity> owner;
        Belonging belonging = Belonging::NotOurs;
        RecordContents read;
        std::uint64_t readIds = 1;
        std::optional<ContentsBuilder> builder;
        const FrameScan scan = ScanFrames(file->Get(), synced, [&](std::int64_t at, std::span<const std::uint8_t> payload) {
            if (anyFrame) {
                if (builder) {
                    builder->Apply(at, payload);
                }
                return;
            }
            anyFrame = true;
            owner = OwnerIn(payload);
            belonging = owner ? BelongingOf(*owner, m_folder) : Belonging::NotOurs;
            const bool ours = belonging == Belonging::Ours;
            if (belonging != Belonging::NotOurs) {
                builder.emplace(ours ? m_contents : read, ours ? m_nextId : readIds, own, file);
            }
        });
        if (scan.error != 0) {
            errno = scan.error;
            if (own) {
                return CannotOpen(path);
            }
            continue;
        }
        if (!owner) {
            // Whose it is cannot be told; only the folder's own name says it is ours.
            if (own && (scan.damagedAt || anyFrame)) {
                return ResultAbout(Outcome::RecordDamaged, path);
            }
            continue;
        }
        if (own && belonging != Belonging::Ours) {
            return ResultAbout(Outcome::RecordOfAnotherPath, owner->path);
        }
        if (belonging == Belonging::NotOurs) {
            continue;
        }
        if (scan.damagedAt || !builder->HoldsTogether()) {
            return ResultAbout(Outcome::RecordDamaged, path);
        }
        if (belonging == Belonging::Elsewhere) {
            // What a person asks to undo is checked file by file, so the finished conversions may
            // come along; a rewrite cut short is another matter, and the record stays for its folder.
            if (!read.unfinished.empty()) {
                return ResultAbout(Outcome::RecordOfAnotherPath, owner->path);
            }
            for (auto& [finishedName, conversion] : read.finished) {
                conversion.rewrite.id = m_nextId++;
                m_contents.finished.try_emplace(finishedName, std::move(conversion));
            }
            continue;
        }
        if (own) {
            ownWhole = scan.wholeEnd == scan.end;
            ownWholeEnd = scan.wholeEnd;
        } else {
            m_merged.push_back(name);
        }
    }
    return Take(ownName, ownWhole, ownWholeEnd);
}

// The file that entries go to from now on. The folder's own record, where it is all there is, is
// added to as it stands, once a torn tail is cut off: the next frame must follow the last whole
// one, or a reader would take the whole ones after the tear for damage. Merged with the records of
// earlier mounts, it is written anew under its own name for good; where that finds no room, the
// own record is added to, and the others stay to be merged another time.
Checked RewriteRecord::Take(const std::string& ownName, bool whole, std::int64_t wholeEnd)
{
    FileDescriptor own = OpenOwnFile(m_state, ownName, O_RDWR);
    if (!own.IsOpen() && errno != ENOENT) {
        return CannotOpen(m_state.path + "/" + ownName);
    }
    if (!m_merged.empty()) {
        if (Rewrite(true)) {
            return {};
        }
        if (!own.IsOpen() || !IsLackOfRoom(errno)) {
            return Result(Outcome::NoRecord, errno);
        }
        m_merged.clear();
    }
    // With nothing whole in it, it is made anew with the first entry.
    if (!own.IsOpen() || wholeEnd == 0) {
        return {};
    }
    if (!whole && g_fileCalls.truncateFile(own.Get(), static_cast<off_t>(wholeEnd)) != 0) {
        return Result(Outcome::NoRecord, errno);
    }
    UseFile(std::make_shared<const FileDescriptor>(std::move(own)), wholeEnd);
    return {};
}

void RewriteRecord::UseFile(std::shared_ptr<const FileDescriptor> file, std::int64_t end)
{
    m_file = std::move(file);
    const FileIdentity identity = IdentityOf(m_file->Get());
    m_fileInode = identity.inode;
    m_fileBirth = identity.birth;
    m_end = end;
    m_torn = false;
    m_unsynced = false;
}

void RewriteRecord::NoteSyncedEnd()
{
    const std::vector<std::uint8_t> note = SyncedNote({m_fileInode, m_fileBirth}, m_end);
    TransferAt(g_fileCalls.writeRecord, m_lock.Get(), std::span<const std::uint8_t>(note), 0);
}

void RewriteRecord::WrittenAt(const HeldRun& run, std::int64_t frameAt)
{
    if (UnfinishedRewrite* rewrite = FindUnfinished(m_contents, run.id)) {
        rewrite->sectors.WrittenTo(run.run, m_file, frameAt);
    }
}

std::uint64_t RewriteRecord::Begin(RecordedRewrite rewrite)
{
    rewrite.id = m_nextId++;
    Append(BeginFrame(rewrite));
    const std::uint64_t id = rewrite.id;
    m_contents.unfinished.insert_or_assign(id, UnfinishedRewrite{std::move(rewrite), {}, false});
    return id;
}

void RewriteRecord::AddSectors(std::uint64_t id, std::int64_t first, std::span<const std::uint32_t> crcs)
{
    ForEachRunInAFrame(first, crcs, [&](std::int64_t runFirst, std::span<const std::uint32_t> run) {
        if (const std::optional<std::size_t> index = ApplySectors(m_contents, id, {runFirst, {run.begin(), run.end()}})) {
            m_heldRuns.push_back({id, *index, m_held.size()});
        }
        Append(SectorsFrame(id, runFirst, run));
    });
}

void RewriteRecord::Finish(std::uint64_t id, const timespec& modified, std::uint32_t check)
{
    FrameWriter out = Entry(EntryType::Finish);
    out.U64(id);
    out.I64(modified.tv_sec);
    out.I64(modified.tv_nsec);
    out.U32(check);
    Append(out.Frame());
    ApplyFinish(m_contents, id, modified, check);
}

void RewriteRecord::Drop(std::uint64_t id)
{
    Append(MarkFrame(EntryType::Drop, id));
    ApplyDrop(m_contents, id);
}

void RewriteRecord::LeaveToPutBack(std::uint64_t id)
{
    Append(MarkFrame(EntryType::PutBack, id));
    ApplyPutBack(m_contents, id);
}

void RewriteRecord::Keep(const FinishedConversion& conversion)
{
    Append(KeptFrame(conversion));
    AddFinished(m_contents, conversion);
}

bool RewriteRecord::Append(std::span<const std::uint8_t> frame)
{
    m_held.insert(m_held.end(), frame.begin(), frame.end());
    return m_held.size() < kMostHeld || WriteHeld();
}

bool RewriteRecord::WriteHeld()
{
    if (m_torn) {
        errno = EIO;
        return false;
    }
    if (m_held.empty()) {
        return true;
    }
    if (!m_file) {
        // The first entry since the record was emptied: the file is made anew, named by its folder.
        auto file = std::make_shared<const FileDescriptor>(OpenOwnFile(m_state, m_name, O_RDWR | O_CREAT | O_TRUNC));
        if (!file->IsOpen()) {
            return false;
        }
        UseFile(std::move(file), 0);
        const std::vector<std::uint8_t> folder = FolderFrame(m_folder);
        m_held.insert(m_held.begin(), folder.begin(), folder.end());
        for (HeldRun& run : m_heldRuns) {
            run.at += folder.size();
        }
        m_folderSyncNeeded = true;
    }
    const Transferred written = TransferAt(g_fileCalls.writeRecord, m_file->Get(), std::span<const std::uint8_t>(m_held), m_end);
    if (written.bytes == m_held.size()) {
        for (const HeldRun& run : m_heldRuns) {
            WrittenAt(run, m_end + std::int64_t(run.at));
        }
        m_heldRuns.clear();
        m_end += std::int64_t(written.bytes);
        m_unsynced = true;
        m_held.clear();
        return true;
    }
    // What did go out is cut off again, and the whole of it tried anew with the next write.
    const int error = written.error != 0 ? written.error : EIO;
    if (written.bytes > 0 && g_fileCalls.truncateFile(m_file->Get(), static_cast<off_t>(m_end)) != 0) {
        m_torn = true;
    }
    errno = error;
    return false;
}

bool RewriteRecord::Sync()
{
    if (!WriteHeld()) {
        return false;
    }
    // Each sync of the record costs a device flush: none is made for nothing new.
    if (!m_file || (!m_unsynced && !m_folderSyncNeeded)) {
        return true;
    }
    if (g_fileCalls.syncRecord(m_file->Get()) != 0) {
        // The kernel may have let go of the pages that failed, and a sync tried again would say
        // nothing of them: the record goes on in a file written anew, or not at all. (Checksums
        // read back from those pages must check out again, or it is not at all.)
        const int error = errno;
        m_torn = !Rewrite(true);
        errno = error;
        return false;
    }
    m_unsynced = false;
    if (m_folderSyncNeeded) {
        if (g_fileCalls.syncFolder(m_state.folder.Get()) != 0) {
            return false;
        }
        m_folderSyncNeeded = false;
    }
    NoteSyncedEnd();
    return true;
}

bool RewriteRecord::Rewrite(bool nameMustLast)
{
    m_held.clear();
    m_heldRuns.clear();
    m_file.reset();
    const int folder = m_state.folder.Get();
    if (m_contents.finished.empty() && m_contents.unfinished.empty()) {
        const bool existed = g_fileCalls.removeAt(folder, m_name.c_str()) == 0;
        if (!existed && errno != ENOENT) {
            return false;
        }
        bool anyRemoved = existed;
        for (const std::string& merged : m_merged) {
            anyRemoved = g_fileCalls.removeAt(folder, merged.c_str()) == 0 || anyRemoved;
        }
        m_merged.clear();
        return !anyRemoved || !nameMustLast || g_fileCalls.syncFolder(folder) == 0;
    }
    const std::string fresh = m_name + ".new";
    auto file = std::make_shared<const FileDescriptor>(OpenOwnFile(m_state, fresh, O_RDWR | O_CREAT | O_TRUNC));
    if (!file->IsOpen()) {
        return false;
    }
    FrameOutput out(file->Get());
    std::vector<HeldRun> placed;
    bool whole = out.Add(FolderFrame(m_folder));
    for (const auto& [name, conversion] : m_contents.finished) {
        whole = whole && out.Add(KeptFrame(conversion));
    }
    for (const auto& [id, rewrite] : m_contents.unfinished) {
        whole = whole && out.Add(BeginFrame(rewrite.rewrite));
        const RecordedSectors& sectors = rewrite.sectors;
        for (std::size_t run = 0; whole && run < sectors.Runs(); ++run) {
            const std::vector<std::uint32_t>* crcs = sectors.Checksums(run);
            if (crcs == nullptr) {
                whole = false;
                break;
            }
            placed.push_back({id, run, std::size_t(out.End())});
            whole = out.Add(SectorsFrame(id, sectors.First(run), *crcs));
        }
        if (rewrite.putBack) {
            whole = whole && out.Add(MarkFrame(EntryType::PutBack, id));
        }
    }
    whole = whole && out.Flush();
    if (!whole || g_fileCalls.syncRecord(file->Get()) != 0) {
        const int error = out.Error() != 0 ? out.Error() : errno;
        g_fileCalls.removeAt(folder, fresh.c_str());
        errno = error != 0 ? error : EIO;
        return false;
    }
    if (g_fileCalls.renameAt(folder, fresh.c_str(), m_name.c_str()) != 0) {
        return false;
    }
    for (const std::string& merged : m_merged) {
        g_fileCalls.removeAt(folder, merged.c_str());
    }
    m_merged.clear();
    if (nameMustLast && g_fileCalls.syncFolder(folder) != 0) {
        return false;
    }
    UseFile(std::move(file), out.End());
    for (const HeldRun& run : placed) {
        WrittenAt(run, std::int64_t(run.at));
    }
    NoteSyncedEnd();
    return true;
}

void RewriteRecord::DropStale()
{
    const FileDescriptor folder(g_fileCalls.openAt(AT_FDCWD, m_folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder.IsOpen()) {
        return;
    }
    const bool inodesLast = m_folder.fileSystem != 0;
    std::set<std::uint64_t> beingUndone;
    for (const auto& [id, unfinished] : m_contents.unfinished) {
        beingUndone.insert(unfinished.rewrite.undoes);
    }
    std::erase_if(m_contents.finished, [&](const auto& named) {
        const RecordedRewrite& rewrite = named.second.rewrite;
        if (beingUndone.contains(rewrite.id)) {
            return false;
        }
        FileStatus now;
        return !StatAt(folder.Get(), rewrite.name, now) || !now.regular || now.length != rewrite.length
            || !SameTime(now.modified, named.second.modified) || (inodesLast && now.inode != rewrite.inode)
            || BirthsDiffer(now.birth, rewrite.birth);
    });
}

bool RewriteRecord::Close()
{
    if (!IsOpen()) {
        return true;
    }
    // Should the new name not last a power cut, the old record, whole, is still there.
    const bool written = Rewrite(false);
    m_file.reset();
    m_lock = FileDescriptor();
    m_state = {};
    m_contents = {};
    return written;
}
