#include "bitmap/rewrite_group.h"

#include "bitmap/path_parts.h"
#include "bitmap/put_back.h"
#include "system/file_calls.h"
#include "system/mapped_store.h"
#include "system/side_thread.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cerrno>
#include <fstream>
#include <utility>

namespace {

// A group holds a descriptor per file and data not yet on disk, and so does each group before it
// while its writes and sync run beside. Each syncfs costs about 150 us plus 2 to 30 us a file, so
// hundreds of sprites share one.
constexpr std::size_t kMostGroupedFiles = 512;
constexpr std::size_t kMostGroupsBeside = 2;
constexpr std::int64_t kMostGroupedBytes = std::int64_t{32} << 20;

constexpr std::uint32_t kBtrfs = 0x9123683E;
constexpr std::uint32_t kBcachefs = 0xCA451A4E;
constexpr std::uint32_t kZfs = 0x2FC12FC1;
constexpr std::uint32_t kOverlayfs = 0x794C7630;

// File systems that write a new copy of every overwritten block, so a rewrite needs free space.
constexpr std::array<std::uint32_t, 3> kCopyOnWriteFileSystems{kBtrfs, kBcachefs, kZfs};

// Local file systems whose syncfs writes every dirty page, commits, flushes the device and reports
// a write-back error of any of their files since the descriptor was opened. Elsewhere (FUSE, network
// file systems) each file is synced on its own.
constexpr std::array<std::uint32_t, 6> kWholeSyncFileSystems{
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    kBtrfs,
    0xF2F52010,  // f2fs
    kBcachefs,
    0x01021994,  // tmpfs: no device, so no write-back to fail
};

bool IsOneOf(std::span<const std::uint32_t> fileSystems, decltype(statfs::f_type) type)
{
    return std::ranges::find(fileSystems, static_cast<std::uint32_t>(type)) != fileSystems.end();
}

// An eighth of the descriptors the process may hold, so that the group and those beside never
// starve the rest.
std::size_t MostGroupedFiles()
{
    static const std::size_t most = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return kMostGroupedFiles;
        }
        return std::clamp<std::size_t>(limit.rlim_cur / 8, 1, kMostGroupedFiles);
    }();
    return most;
}

bool IsSameFile(const struct stat& status, const Inspection& inspection)
{
    return S_ISREG(status.st_mode) && status.st_dev == inspection.device && status.st_ino == inspection.inode
        && status.st_size == inspection.length;
}

// The file opened for update must be the one inspected, not one swapped in or written since. On
// overlayfs the first open for writing copies a lower file up, which changes its ctime: there the
// record's checksums are checked before each write instead.
bool IsInspectedFile(int fd, const Inspection& inspection, bool changeTimeTells)
{
    struct stat status{};
    return g_fileCalls.statFile(fd, &status) == 0 && IsSameFile(status, inspection)
        && SameTime(status.st_mtim, inspection.modified)
        && (!changeTimeTells || SameTime(status.st_ctim, inspection.changed));
}

// How long the kernel lets another program wait for a lease before it takes the lease back.
std::chrono::seconds LeaseBreakTime()
{
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    long seconds = 45;
    setting >> seconds;
    return std::chrono::seconds(std::max(seconds, 1L));
}

// Blocks the rewrite overwrites, each of which a copy-on-write file system writes anew.
std::int64_t BytesToRewrite(const FileExchange& exchange, std::int64_t blockSize)
{
    const auto blocksTouched = [blockSize](std::int64_t begin, std::int64_t end) {
        return end <= begin ? 0 : (end - 1) / blockSize - begin / blockSize + 1;
    };
    return blockSize
        * (blocksTouched(exchange.tableStart, exchange.tableEnd) + blocksTouched(exchange.remapBegin, exchange.remapEnd));
}

std::int64_t FreeBytes(const struct statfs& fileSystem)
{
    const std::int64_t blockSize = std::max<std::int64_t>(fileSystem.f_bsize, 1);
    return static_cast<std::int64_t>(
               std::min<unsigned long long>(fileSystem.f_bavail, std::uint64_t(INT64_MAX) / std::uint64_t(blockSize)))
        * blockSize;
}

// The room a rewrite takes from the group's budget: what it writes.
std::int64_t GroupBytes(const FileExchange& exchange)
{
    return (exchange.tableEnd - exchange.tableStart) + (exchange.remapEnd - exchange.remapBegin);
}

}  // namespace

bool IsRecordedWindowByWindow(const FileExchange& exchange)
{
    return GroupBytes(exchange) > kRecordWindow;
}

namespace {

// One syncfs per file system, through one of the group's rewrites, each opened before any was
// written: syncfs reports every write-back error on the file system since the descriptor it is
// given was opened, so one that comes back clean vouches for the whole group there.
using WholeSyncTargets = std::vector<std::pair<dev_t, int>>;  // a file system and a descriptor on it

void AddWholeSyncTarget(WholeSyncTargets& targets, const OpenRewrite& rewrite)
{
    const dev_t device = rewrite.inspection.device;
    if (std::ranges::find(targets, device, &WholeSyncTargets::value_type::first) == targets.end()) {
        targets.emplace_back(device, rewrite.file.Get());
    }
}

WholeSyncs SyncFileSystems(const WholeSyncTargets& targets)
{
    WholeSyncs done;
    for (const auto& [device, fd] : targets) {
        done.emplace_back(device, g_fileCalls.syncFileSystem(fd) == 0);
    }
    return done;
}

bool IsWholeSyncDone(const WholeSyncs& done, const OpenRewrite& rewrite)
{
    return std::ranges::find(done, std::pair{rewrite.inspection.device, true}) != done.end();
}

// Writes each rewrite, then syncs the file systems of those written.
GroupOnDisk WriteAndSync(const std::vector<OpenRewrite>& rewrites, const std::vector<RecordedSectors>& sectors)
{
    GroupOnDisk done;
    WholeSyncTargets targets;
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        done.written.push_back(WriteConversion(rewrites[i], sectors[i], nullptr));
        ReleaseMapping();
        if (done.written.back().outcome == Outcome::Converted) {
            AddWholeSyncTarget(targets, rewrites[i]);
        }
    }
    done.syncs = SyncFileSystems(targets);
    return done;
}

}  // namespace

void RewriteGroup::Tell(const std::string& path, const FileResult& result)
{
    if (IsToBeReported(result.outcome)) {
        m_told.push_back({path, result});
    }
}

RewriteGroup::~RewriteGroup()
{
    for (const std::unique_ptr<GroupBeside>& group : m_beside) {
        if (group->thread.joinable()) {
            group->thread.join();
        }
    }
}

Refusal RewriteGroup::UseFolder(const std::string& folder, bool settle, bool dropStale)
{
    if (m_refusedFolder && m_refusedFolder->first == folder && !settle) {
        return m_refusedFolder->second;
    }
    if (m_record.IsOpen() && folder == m_folder && !settle) {
        return std::nullopt;
    }
    Close();
    FolderIdentity identity;
    if (!IdentifyFolder(folder, identity, &m_folderOpened)) {
        return Result(Outcome::NoRecord, errno);
    }
    if (Refusal refusal = m_record.Open(identity, dropStale)) {
        if (refusal->outcome != Outcome::NoRecord) {
            m_refusedFolder = {folder, *refusal};
            Tell(identity.path, *refusal);
        }
        return refusal;
    }
    m_folder = folder;
    if (settle) {
        // By id, not a copy of the entries: those of a big file hold a checksum for every sector.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, rewrite] : m_record.Contents().unfinished) {
            ids.push_back(id);
        }
        for (const std::uint64_t id : ids) {
            const auto& unfinished = m_record.Contents().unfinished;
            const auto at = unfinished.find(id);
            if (at == unfinished.end()) {
                continue;
            }
            const RecordedRewrite recorded = at->second.rewrite;
            if (const std::optional<FileResult> result = RecoverUnfinished(recorded, at->second.putBack)) {
                Tell(PathIn(m_folder, recorded.name), *result);
            }
        }
        if (!m_record.Sync()) {
            return Result(Outcome::NoRecord, errno);
        }
    }
    return std::nullopt;
}

bool RewriteGroup::StatFileSystem(int fd, dev_t device, struct statfs& status)
{
    if (m_fileSystemSeen && m_fileSystemSeen->device == device
        && !IsOneOf(kCopyOnWriteFileSystems, m_fileSystemSeen->status.f_type)) {
        status = m_fileSystemSeen->status;
        return true;
    }
    if (g_fileCalls.statFileSystem(fd, &status) != 0) {
        return false;
    }
    m_fileSystemSeen = FileSystemSeen{device, status};
    return true;
}

std::int64_t RewriteGroup::PendingBytesOn(dev_t device) const
{
    std::int64_t bytes = 0;
    const auto add = [&bytes, device](const std::vector<OpenRewrite>& rewrites) {
        for (const OpenRewrite& rewrite : rewrites) {
            bytes += rewrite.inspection.device == device ? rewrite.spaceTaken : 0;
        }
    };
    add(m_pending);
    for (const std::unique_ptr<GroupBeside>& group : m_beside) {
        add(group->rewrites);
    }
    return bytes;
}

Refusal RewriteGroup::OpenForUpdate(const std::string& path, const Inspection& inspection, OpenRewrite& rewrite)
{
    FileDescriptor file;
    bool leased = false;
    if (const Refusal refusal = OpenLeased(path, file, leased, Outcome::ChangedMeanwhile)) {
        return refusal;
    }
    struct statfs fileSystem{};
    const bool known = StatFileSystem(file.Get(), inspection.device, fileSystem);
    const bool overlaid = known && static_cast<std::uint32_t>(fileSystem.f_type) == kOverlayfs;
    if (!IsInspectedFile(file.Get(), inspection, !overlaid)) {
        return Result(Outcome::ChangedMeanwhile);
    }
    const bool copiesOnWrite = known && IsOneOf(kCopyOnWriteFileSystems, fileSystem.f_type);
    const std::int64_t bytes = BytesToRewrite(inspection.exchange, std::max<std::int64_t>(fileSystem.f_bsize, 1));
    if (copiesOnWrite && FreeBytes(fileSystem) - PendingBytesOn(inspection.device) < bytes) {
        return Result(Outcome::TooLittleSpace, ENOSPC);
    }
    int error = 0;
    if (copiesOnWrite && !m_undoRoom.Hold(path, inspection.device, bytes, error)) {
        return Result(Outcome::TooLittleSpace, error);
    }
    rewrite.path = path;
    rewrite.name = NameOf(path);
    rewrite.file = std::move(file);
    rewrite.inspection = inspection;
    rewrite.birth = BirthOf(rewrite.file.Get());
    rewrite.exchange = inspection.exchange;
    rewrite.leased = leased;
    rewrite.checkedBeforeEachWrite = overlaid;
    rewrite.wholeSyncCoversIt = known && IsOneOf(kWholeSyncFileSystems, fileSystem.f_type);
    rewrite.spaceTaken = copiesOnWrite ? bytes : 0;
    return std::nullopt;
}

const RecordedSectors& RewriteGroup::SectorsOf(const OpenRewrite& rewrite)
{
    static const RecordedSectors none;
    const auto& unfinished = m_record.Contents().unfinished;
    const auto at = unfinished.find(rewrite.recordId);
    return at == unfinished.end() ? none : at->second.sectors;
}

bool RewriteGroup::RecordSectors(OpenRewrite& rewrite, std::int64_t begin, std::int64_t end)
{
    // A sector that straddles two windows was recorded with the first, before any write touched it.
    begin = std::max(begin, SectorsOf(rewrite).End() * kSectorSize);
    std::vector<SectorChecksums> checksums;
    if (!ChecksumsNow(rewrite, begin, end, checksums)) {
        errno = EIO;
        return false;
    }
    for (const SectorChecksums& run : checksums) {
        m_record.AddSectors(rewrite.recordId, run.first, run.crcs);
    }
    return true;
}

FileResult RewriteGroup::Convert(const std::string& path)
{
    // Another program waits for one of our files: let the group go before starting another.
    if (g_leaseBreakNoticed != 0) {
        Sync();
    }
    FinishGroupsBesideDone();
    FileResult result = ConvertOnce(path);
    if (MayBeOurOwnDoing(result)) {
        Sync();
        result = ConvertOnce(path);
    }
    Tell(path, result);
    if (IsFull()) {
        WriteAndSyncBeside();
    }
    return result;
}

FileResult RewriteGroup::ConvertOnce(const std::string& path)
{
    Inspection inspection;
    if (const Refusal refusal = Inspect(path, inspection, m_inspectionRead)) {
        return *refusal;
    }
    if (const Refusal refusal = UseFolder(FolderOf(path), false)) {
        // The folder's own refusal was told once, for the folder.
        return refusal->outcome == Outcome::NoRecord ? *refusal : Result(Outcome::LeftWithItsFolder);
    }
    OpenRewrite rewrite;
    if (const Refusal refusal = OpenForUpdate(path, inspection, rewrite)) {
        return *refusal;
    }
    return BeginRewrite(std::move(rewrite), 0);
}

FileResult RewriteGroup::BeginRewrite(OpenRewrite rewrite, std::uint64_t undoes)
{
    rewrite.recordId = m_record.Begin({
        .name = rewrite.name,
        .inode = rewrite.inspection.inode,
        .birth = rewrite.birth,
        .length = rewrite.inspection.length,
        .exchange = rewrite.exchange,
        .undoes = undoes,
    });
    if (!IsRecordedWindowByWindow(rewrite.exchange)) {
        if (!RecordSectors(rewrite, 0, rewrite.inspection.length)) {
            return Dropped(rewrite.recordId, Outcome::Unreadable);
        }
        m_bytes += GroupBytes(rewrite.exchange);
        rewrite.inspection.head = {};  // the next inspection reads over it
        m_pending.push_back(std::move(rewrite));
        return Result(Outcome::Converted);
    }
    // A big file goes on its own, recorded window by window ahead of its writes. Where no lease
    // guards it, all of it is recorded first: another program may write it any time, and only
    // what was recorded before that can tell its bytes from ours.
    Sync();
    if (!rewrite.leased) {
        if (!RecordSectors(rewrite, 0, rewrite.inspection.length) || !m_record.Sync()) {
            return Dropped(rewrite.recordId, Outcome::NoRecord);
        }
    }
    const FileResult written = WriteWindowByWindow(rewrite, 0);
    if (written.outcome != Outcome::Converted) {
        return PutBack(rewrite, written);
    }
    m_written.push_back(std::move(rewrite));
    SyncWritten();
    return Result(Outcome::Converted);
}

// Writes a big file from a sector on, each window's sectors recorded and synced ahead of its writes
// (a window already on record is not recorded again).
FileResult RewriteGroup::WriteWindowByWindow(OpenRewrite& rewrite, std::int64_t from)
{
    // Another program that opens the file waits for our lease, but only so long: past the
    // lease-break time the kernel takes the lease back (from a process that was stopped, say), and
    // the windows not yet recorded may then hold that program's bytes. The break cannot have begun
    // before the last moment none was noticed.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    auto noneNoticed = now();
    const std::chrono::seconds breakTime = LeaseBreakTime();
    const FileResult written = WriteConversion(rewrite, SectorsOf(rewrite), [&](std::int64_t begin, std::int64_t end) -> Refusal {
        if (g_leaseBreakNoticed == 0) {
            noneNoticed = now();
        } else if (rewrite.leased && now() - noneNoticed >= breakTime) {
            return Result(Outcome::ChangedMeanwhile);
        }
        if (!RecordSectors(rewrite, begin, end) || !m_record.Sync()) {
            return Result(Outcome::NoRecord, errno);
        }
        return std::nullopt;
    }, from);
    ReleaseMapping();
    return written;
}

// Nothing of the rewrite was written: its entry goes, and the result carries the errno of the
// failure that ended it, taken before the entry goes (which may write).
FileResult RewriteGroup::Dropped(std::uint64_t id, Outcome outcome)
{
    const int error = errno;
    m_record.Drop(id);
    return Result(outcome, error);
}

FileResult RewriteGroup::PutBack(OpenRewrite& rewrite, const FileResult& failure)
{
    m_undoRoom.LetGo();
    const Settlement settlement = BringSectorsToSide(rewrite, SectorsOf(rewrite), Direction::Back, false);
    ReleaseMapping();
    if (settlement.sectorsLeft == 0) {
        m_record.Drop(rewrite.recordId);
        return settlement.foreign ? Result(Outcome::ChangedMeanwhile) : failure;
    }
    m_record.LeaveToPutBack(rewrite.recordId);
    m_record.Sync();
    return {.outcome = Outcome::NotPutBack, .error = failure.error != 0 ? failure.error : settlement.error,
            .sectorsLeft = settlement.sectorsLeft};
}

// The data reached the disk only if the sync and the close both say so; otherwise the file is put
// back. A close that fails has let go of the descriptor, so the file is opened again for that.
FileResult RewriteGroup::Finish(OpenRewrite& rewrite, bool wholeSyncDone)
{
    if (!(wholeSyncDone && rewrite.wholeSyncCoversIt) && g_fileCalls.syncData(rewrite.file.Get()) != 0) {
        const FileResult result = PutBack(rewrite, Result(Outcome::NotSaved, errno));
        g_fileCalls.closeFile(rewrite.file.Release());
        return result;
    }
    if (g_fileCalls.closeFile(rewrite.file.Release()) == 0) {
        // A rename over the name breaks no lease: the file converted may no longer be the one there.
        // Where it is, its time is the conversion's, for an undo to recognise it by.
        struct stat named{};
        if (g_fileCalls.statPath(rewrite.path.c_str(), &named) != 0 && !IsGone(errno)) {
            // The file is converted and on disk, but its name cannot be looked at: its entry stays
            // as a rewrite, which the next run finds complete and keeps for an undo.
            return Result(Outcome::Converted);
        }
        if (named.st_ino != rewrite.inspection.inode || named.st_dev != rewrite.inspection.device) {
            m_record.Drop(rewrite.recordId);
            return Result(Outcome::ReplacedMeanwhile);
        }
        m_record.Finish(rewrite.recordId, named.st_mtim, SectorsOf(rewrite).Check());
        return Result(Outcome::Converted);
    }
    const int error = errno;
    rewrite.file = OpenWithoutBlocking(rewrite.path, O_RDWR);
    if (!rewrite.file.IsOpen()) {
        m_record.LeaveToPutBack(rewrite.recordId);
        return {.outcome = Outcome::NotPutBack, .error = error, .sectorsLeft = 1};
    }
    rewrite.leased = g_fileCalls.setLease(rewrite.file.Get(), F_WRLCK) == 0;
    FileResult result = PutBack(rewrite, Result(Outcome::NotSaved, error));
    if (g_fileCalls.closeFile(rewrite.file.Release()) != 0 && result.outcome == Outcome::NotSaved) {
        m_record.LeaveToPutBack(rewrite.recordId);
        result = {.outcome = Outcome::NotPutBack, .error = error, .sectorsLeft = 1};
    }
    return result;
}

bool RewriteGroup::RecordPending()
{
    // Nothing of a file may reach its disk before its record has.
    if (m_pending.empty() || m_record.Sync()) {
        return true;
    }
    const int error = errno;
    for (const OpenRewrite& rewrite : m_pending) {
        Tell(rewrite.path, Result(Outcome::NoRecord, error));
    }
    m_pending.clear();
    m_bytes = 0;
    return false;
}

void RewriteGroup::SyncWritten()
{
    // The groups beside may still be writing under their leases, and must see a break noticed so
    // far; once they are done nothing more is written, and every lease is let go below.
    FinishGroupsBeside();
    g_leaseBreakNoticed = 0;
    m_fileSystemSeen.reset();
    WholeSyncTargets targets;
    for (const OpenRewrite& rewrite : m_written) {
        AddWholeSyncTarget(targets, rewrite);
    }
    const WholeSyncs done = SyncFileSystems(targets);
    for (OpenRewrite& rewrite : m_written) {
        Tell(rewrite.path, Finish(rewrite, IsWholeSyncDone(done, rewrite)));
    }
    m_written.clear();
}

// The pending files as a group of their own, its record on disk; nothing where the record could not
// be synced, and the files were told so.
std::unique_ptr<RewriteGroup::GroupBeside> RewriteGroup::TakePendingGroup()
{
    if (!RecordPending()) {
        return nullptr;
    }
    auto group = std::make_unique<GroupBeside>();
    group->rewrites = std::exchange(m_pending, {});
    m_bytes = 0;
    for (const OpenRewrite& rewrite : group->rewrites) {
        group->sectors.push_back(SectorsOf(rewrite));
    }
    return group;
}

// The group's records are on disk; its writes and its sync go on beside the next group's files,
// which may be inspected and recorded meanwhile: the thread beside touches nothing but these
// rewrites and the checksums recorded for them. The leases stay until it is done, so a break
// noticed meanwhile is left for the next file's look to answer.
void RewriteGroup::WriteAndSyncBeside()
{
    while (m_beside.size() >= kMostGroupsBeside) {
        FinishOldestGroupBeside();
    }
    m_fileSystemSeen.reset();
    std::unique_ptr<GroupBeside> group = TakePendingGroup();
    if (!group) {
        return;
    }
    group->thread = StartSideThread([&beside = *group] {
        beside.done = WriteAndSync(beside.rewrites, beside.sectors);
        beside.isDone.store(true, std::memory_order_release);
    });
    if (!group->thread.joinable()) {
        group->done = WriteAndSync(group->rewrites, group->sectors);
    }
    m_beside.push_back(std::move(group));
}

void RewriteGroup::FinishOldestGroupBeside()
{
    GroupBeside& group = *m_beside.front();
    if (group.thread.joinable()) {
        group.thread.join();
    }
    for (std::size_t i = 0; i < group.rewrites.size(); ++i) {
        OpenRewrite& rewrite = group.rewrites[i];
        const FileResult& written = group.done.written[i];
        Tell(rewrite.path, written.outcome == Outcome::Converted
                                   ? Finish(rewrite, IsWholeSyncDone(group.done.syncs, rewrite))
                                   : PutBack(rewrite, written));
    }
    m_beside.pop_front();
}

// Lets go of the groups beside that are on disk by now, oldest first, without waiting for any.
void RewriteGroup::FinishGroupsBesideDone()
{
    while (!m_beside.empty()
           && (!m_beside.front()->thread.joinable() || m_beside.front()->isDone.load(std::memory_order_acquire))) {
        FinishOldestGroupBeside();
    }
}

void RewriteGroup::FinishGroupsBeside()
{
    while (!m_beside.empty()) {
        FinishOldestGroupBeside();
    }
}

void RewriteGroup::Sync()
{
    if (m_pending.empty() && m_written.empty() && m_beside.empty()) {
        return;
    }
    FinishGroupsBeside();
    // The pending files are written here and now, and finished with the rest below.
    if (std::unique_ptr<GroupBeside> group = TakePendingGroup()) {
        group->done = WriteAndSync(group->rewrites, group->sectors);
        m_beside.push_back(std::move(group));
    }
    SyncWritten();
}

void RewriteGroup::Close()
{
    Sync();
    m_undoRoom.LetGo();
    m_record.Close();
    m_folder.clear();
    m_folderOpened = FileDescriptor();
    m_refusedFolder.reset();
}

// Our own group can be what stands in the way: a lease on another name of the same file, the
// descriptors it holds, or on a copy-on-write file system the space that its sync gives back.
bool RewriteGroup::MayBeOurOwnDoing(const FileResult& result) const
{
    return !(m_pending.empty() && m_written.empty() && m_beside.empty())
        && (result.outcome == Outcome::InUse || result.outcome == Outcome::TooLittleSpace || result.error == EMFILE
            || result.error == ENFILE);
}

bool RewriteGroup::IsFull() const
{
    return m_pending.size() >= MostGroupedFiles() || m_bytes >= kMostGroupedBytes;
}
