#include "bitmap/move_transparent_to_zero.h"

#include "bitmap/exchange_zero_and_key.h"
#include "bitmap/file_calls.h"
#include "bitmap/file_descriptor.h"
#include "bitmap/mapped_store.h"
#include "bitmap/rewrite_plan.h"
#include "bitmap/transfers.h"
#include "bitmap/undo_room.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

std::vector<UnconvertedFile> g_unconvertedFiles;

namespace {

// Enough for the headers after the longest info header and the whole palette block, and for the
// key of a small sprite too, which then needs no read of its own.
constexpr std::size_t kInspectionReadSize = 8192;
constexpr std::size_t kChunkSize = 1024;
// Behind a long rewrite the disk is set to work every so many bytes, so that the sync at the end
// finds little left to write: the writing overlaps the remap instead of following it.
constexpr std::int64_t kWriteBackStep = std::int64_t{4} << 20;
constexpr std::int64_t kPageSize = 4096;
constexpr std::int64_t kEntrySize = 4;

// An inspection that found nothing against converting; never an outcome of a whole conversion.
constexpr int kConvertible = -1;

// A group of open rewrites holds a descriptor per file and data not yet on disk. Each syncfs costs
// about 150 us plus 2 to 5 us a file here, so a thousand sprites share one.
constexpr std::size_t kMostGroupedFiles = 1024;
constexpr rlim_t kWantedDescriptors = 4 * kMostGroupedFiles;
constexpr std::int64_t kMostGroupedBytes = std::int64_t{32} << 20;

// Rounds of putting back the chunks that a full copy-on-write file system refused, with a sync
// between rounds to let its last transaction free the space.
constexpr int kPutBackRounds = 3;

// File systems that write a new copy of every overwritten block, so a rewrite needs free space.
constexpr std::array<std::uint32_t, 3> kCopyOnWriteFileSystems{
    0x9123683E,  // btrfs
    0xCA451A4E,  // bcachefs
    0x2FC12FC1,  // zfs
};

// Local file systems whose syncfs writes every dirty page, commits, flushes the device and reports
// a write-back error of any of their files since the descriptor was opened. Elsewhere (FUSE, network
// file systems) each file is synced on its own.
constexpr std::array<std::uint32_t, 6> kWholeSyncFileSystems{
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0xCA451A4E,  // bcachefs
    0x01021994,  // tmpfs: no device, so no write-back to fail
};

using PaletteBlock = std::array<std::uint8_t, kPaletteBlockSize>;

// One conversion at a time, so one buffer of each kind serves them all. The chunk buffer has room
// for the palette block ahead of the first chunk, to go out with it in one write.
std::array<std::uint8_t, kPaletteBlockSize + kChunkSize> g_chunkBuffer;
std::array<std::uint8_t, kInspectionReadSize> g_inspectionBuffer;

// Set when another program's open or truncate waits for one of our leases.
volatile std::sig_atomic_t g_leaseBreakNoticed = 0;

// What the inspection found, and the file it found it in.
struct Inspection
{
    dev_t device;
    ino_t inode;
    std::int64_t length;
    timespec modified;
    timespec changed;
    RewritePlan plan;
    PaletteBlock palette;  // as the file holds it
    std::uint8_t key;
};

// A file opened for update: what it takes to convert it, finish it or put it back.
struct OpenRewrite
{
    std::string path;
    FileDescriptor file;
    Inspection inspection;
    bool leased;              // other programs' opens and truncations wait while we hold it
    bool wholeSyncCoversIt;   // its file system's syncfs is enough to bring it to disk
};

// Rewritten files whose data is not known to be on disk yet, oldest first.
std::vector<OpenRewrite> g_group;
std::int64_t g_groupBytes = 0;

struct Range
{
    std::int64_t begin;
    std::int64_t end;
};

extern "C" void NoteLeaseBreak(int)
{
    g_leaseBreakNoticed = 1;
}

// A lease break is announced with SIGIO, whose default action ends the process; a file-size limit
// sends SIGXFSZ, which would end it in the middle of a file. Ignored, the limit becomes a failed
// write that is undone. A handler the caller set for SIGXFSZ is kept. The group's descriptors come
// out of a soft limit that desktop sessions set at 1024; the hard limit is usually far higher, and
// nothing here uses select(), which is what the low soft limit protects.
void PrepareProcessForRewrites()
{
    static const bool prepared = [] {
        rlimit descriptors{};
        if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < kWantedDescriptors) {
            descriptors.rlim_cur = std::min(descriptors.rlim_max, kWantedDescriptors);
            setrlimit(RLIMIT_NOFILE, &descriptors);
        }

        struct sigaction notice{};
        notice.sa_handler = NoteLeaseBreak;
        sigemptyset(&notice.sa_mask);
        notice.sa_flags = SA_RESTART;
        sigaction(SIGIO, &notice, nullptr);

        struct sigaction current{};
        if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(SIGXFSZ, SIG_IGN);
        }

        PrepareMappedStores();
        return true;
    }();
    (void)prepared;
}

// A quarter of the descriptors the process may hold, so that the group never starves the rest.
std::size_t MostGroupedFiles()
{
    static const std::size_t most = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return kMostGroupedFiles;
        }
        return std::clamp<std::size_t>(limit.rlim_cur / 4, 1, kMostGroupedFiles);
    }();
    return most;
}

void ExchangePaletteEntries(std::span<std::uint8_t> palette, std::uint8_t key)
{
    const auto entry = palette.begin() + kEntrySize * key;
    std::swap_ranges(palette.begin(), palette.begin() + kEntrySize, entry);
}

// Opening never blocks: a FIFO named *.bmp cannot stall the batch, and a file another program
// holds a lease on answers EAGAIN instead of waiting.
FileDescriptor OpenWithoutBlocking(const std::string& path, int access)
{
    return FileDescriptor(g_fileCalls.openFile(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool IsGone(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool IsBusy(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Why an open failed, as an outcome: a file gone since the listing has nothing to lose.
int OpenFailure(int error, int otherwise)
{
    return IsGone(error) ? kNotConvertible : IsBusy(error) ? kInUse : otherwise;
}

int Inspect(const std::string& path, Inspection& inspection, int& error)
{
    struct stat status{};
    // By name first: opening some devices has effects (a tape rewinds), so only files are opened.
    if (g_fileCalls.statPath(path.c_str(), &status) != 0) {
        error = errno;
        return IsGone(error) ? kNotConvertible : kUnreadable;
    }
    if (!S_ISREG(status.st_mode)) {
        return kNotConvertible;
    }
    const FileDescriptor file = OpenWithoutBlocking(path, O_RDONLY);
    if (!file.IsOpen()) {
        error = errno;
        return OpenFailure(error, kUnreadable);
    }
    // Again on what was opened: the name may have been pointed elsewhere in between.
    if (g_fileCalls.statFile(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return kNotConvertible;
    }
    // No more than the file holds, so that a small file takes one read, not a second to find its end.
    const auto headSize = static_cast<std::size_t>(std::min<std::int64_t>(kInspectionReadSize, status.st_size));
    const Transferred head = ReadAt(file.Get(), std::span(g_inspectionBuffer).first(headSize), 0);
    if (head.error != 0) {
        error = head.error;
        return kUnreadable;
    }
    if (head.bytes < kHeadersSize) {
        return kNotConvertible;
    }
    const BitmapHeader header = ParseHeader(std::span(g_inspectionBuffer).first<kHeadersSize>());
    if (!IsUncompressed8Bit(header)) {
        return kNotConvertible;
    }
    const std::optional<RewritePlan> plan = PlanRewrite(header, status.st_size);
    if (!plan || std::size_t(plan->tableStart) + plan->blockSize > head.bytes) {
        return kNotConvertible;
    }
    std::uint8_t key = 0;
    if (plan->keyPosition < std::int64_t(head.bytes)) {
        key = g_inspectionBuffer[std::size_t(plan->keyPosition)];
    } else if (const Transferred keyRead = ReadAt(file.Get(), std::span(&key, 1), plan->keyPosition);
               keyRead.bytes != 1) {
        error = keyRead.error;
        return error != 0 ? kUnreadable : kNotConvertible;
    }
    if (!KeyEntryIsInTable(*plan, key)) {
        return kNotConvertible;
    }
    if (key == 0) {
        return kAlreadyAtZero;
    }
    inspection = {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim, *plan, {}, key};
    std::copy_n(g_inspectionBuffer.begin() + plan->tableStart, plan->blockSize, inspection.palette.begin());
    return kConvertible;
}

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool IsSameFile(const struct stat& status, const Inspection& inspection)
{
    return S_ISREG(status.st_mode) && status.st_dev == inspection.device && status.st_ino == inspection.inode
        && status.st_size == inspection.length;
}

// The file opened for update must be the one inspected, not one swapped in or written since.
bool IsInspectedFile(int fd, const Inspection& inspection)
{
    struct stat status{};
    return g_fileCalls.statFile(fd, &status) == 0 && IsSameFile(status, inspection)
        && SameTime(status.st_mtim, inspection.modified) && SameTime(status.st_ctim, inspection.changed);
}

bool IsOneOf(std::span<const std::uint32_t> fileSystems, decltype(statfs::f_type) type)
{
    return std::ranges::find(fileSystems, static_cast<std::uint32_t>(type)) != fileSystems.end();
}

// Blocks the rewrite overwrites, each of which a copy-on-write file system writes anew.
std::int64_t BytesToRewrite(const RewritePlan& plan, std::int64_t blockSize)
{
    const auto blocksTouched = [blockSize](std::int64_t begin, std::int64_t end) {
        return end <= begin ? 0 : (end - 1) / blockSize - begin / blockSize + 1;
    };
    return blockSize
        * (blocksTouched(plan.tableStart, plan.tableStart + std::int64_t(plan.blockSize))
           + blocksTouched(plan.remapBegin, plan.remapEnd));
}

bool HasRoomToRewrite(const struct statfs& fileSystem, const RewritePlan& plan)
{
    const std::int64_t blockSize = std::max<std::int64_t>(fileSystem.f_bsize, 1);
    const auto free = static_cast<std::int64_t>(
        std::min<unsigned long long>(fileSystem.f_bavail, std::uint64_t(INT64_MAX) / std::uint64_t(blockSize)));
    return free * blockSize >= BytesToRewrite(plan, blockSize);
}

// The file system of the files a group rewrites, as the last look found it. Only its free space
// changes from file to file, and only a copy-on-write file system needs that, so the others are
// looked at once a group.
struct FileSystemSeen
{
    dev_t device;
    struct statfs status;
};

std::optional<FileSystemSeen> g_fileSystemSeen;

bool StatFileSystem(int fd, dev_t device, struct statfs& status)
{
    if (g_fileSystemSeen && g_fileSystemSeen->device == device
        && !IsOneOf(kCopyOnWriteFileSystems, g_fileSystemSeen->status.f_type)) {
        status = g_fileSystemSeen->status;
        return true;
    }
    if (g_fileCalls.statFileSystem(fd, &status) != 0) {
        return false;
    }
    g_fileSystemSeen = FileSystemSeen{device, status};
    return true;
}

int OpenForUpdate(const std::string& path, const Inspection& inspection, OpenRewrite& rewrite, int& error)
{
    FileDescriptor file = OpenWithoutBlocking(path, O_RDWR);
    if (!file.IsOpen()) {
        error = errno;
        return IsGone(error) ? kChangedMeanwhile : OpenFailure(error, kUnwritable);
    }
    // Taken before the identity check, so that nothing can change the file after it. Some file
    // systems offer no leases (EINVAL), and another user's file takes CAP_LEASE (EACCES); those
    // are rewritten watching their length instead.
    const bool leased = g_fileCalls.setLease(file.Get(), F_WRLCK) == 0;
    if (!leased && IsBusy(errno)) {
        error = errno;
        return kInUse;
    }
    if (!IsInspectedFile(file.Get(), inspection)) {
        return kChangedMeanwhile;
    }
    struct statfs fileSystem{};
    const bool known = StatFileSystem(file.Get(), inspection.device, fileSystem);
    const bool copiesOnWrite = known && IsOneOf(kCopyOnWriteFileSystems, fileSystem.f_type);
    if (copiesOnWrite && !HasRoomToRewrite(fileSystem, inspection.plan)) {
        error = ENOSPC;
        return kTooLittleSpace;
    }
    rewrite = {path, std::move(file), inspection, leased, known && IsOneOf(kWholeSyncFileSystems, fileSystem.f_type)};
    const std::int64_t bytes = BytesToRewrite(inspection.plan, std::max<std::int64_t>(fileSystem.f_bsize, 1));
    return !copiesOnWrite || HoldRoomToUndo(path, inspection.device, bytes, error) ? kConvertible : kTooLittleSpace;
}

// Under an unbroken lease nobody else can change the file. Without one, or once a lease break
// was noticed (the kernel takes the lease back if we hold on too long), another process may cut it
// short at any moment, and the rewrite watches for that.
bool IsWatched(const OpenRewrite& rewrite)
{
    return !rewrite.leased || g_leaseBreakNoticed != 0;
}

// How far the file may be written without growing it: in a watched file, its length now.
std::int64_t WritableEnd(const OpenRewrite& rewrite)
{
    if (!IsWatched(rewrite)) {
        return rewrite.inspection.length;
    }
    struct stat status{};
    return g_fileCalls.statFile(rewrite.file.Get(), &status) == 0 ? std::int64_t{status.st_size} : 0;
}

bool LengthUnchanged(const OpenRewrite& rewrite)
{
    return WritableEnd(rewrite) == rewrite.inspection.length;
}

// A watched file is written only through its mapping, so that the rewrite cannot lengthen it.
Transferred WriteInto(const OpenRewrite& rewrite, std::span<const std::uint8_t> bytes, std::int64_t position)
{
    return IsWatched(rewrite) ? StoreThroughMapping(rewrite.file.Get(), rewrite.inspection.length, bytes, position)
                              : WriteAt(rewrite.file.Get(), bytes, position);
}

void AddRange(std::vector<Range>& ranges, Range range)
{
    if (range.begin >= range.end) {
        return;
    }
    if (!ranges.empty() && ranges.back().end == range.begin) {
        ranges.back().end = range.end;
    } else {
        ranges.push_back(range);
    }
}

// Writes the exchanged palette block and exchanges 0 and key over the pixels in chunks. In the
// usual file the block ends where the pixels begin, and goes out with the first chunk in one write;
// otherwise it is written on its own first. On a failure, paletteWritten and reached say what was
// written, and the outcome why it stopped.
int WriteConversion(const OpenRewrite& rewrite, std::span<const std::uint8_t> palette, std::size_t& paletteWritten,
                    std::int64_t& reached, int& error)
{
    const int fd = rewrite.file.Get();
    const RewritePlan& plan = rewrite.inspection.plan;
    reached = plan.remapBegin;
    std::size_t lead = 0;
    if (plan.tableStart + std::int64_t(palette.size()) == plan.remapBegin) {
        lead = std::ranges::copy(palette, g_chunkBuffer.begin()).out - g_chunkBuffer.begin();
    } else {
        const Transferred written = WriteInto(rewrite, palette, plan.tableStart);
        paletteWritten = written.bytes;
        if (written.bytes != palette.size()) {
            error = written.error;
            return LengthUnchanged(rewrite) ? kWriteFailed : kChangedMeanwhile;
        }
    }
    for (std::int64_t writeBackFrom = plan.remapBegin; reached < plan.remapEnd; lead = 0) {
        if (reached - writeBackFrom >= kWriteBackStep) {
            // Up to the page that the next chunks still write to, which would otherwise have to
            // wait for its write to the disk to finish first.
            const std::int64_t pageStart = reached / kPageSize * kPageSize;
            ::sync_file_range(fd, writeBackFrom, pageStart - writeBackFrom, SYNC_FILE_RANGE_WRITE);
            writeBackFrom = pageStart;
        }
        const std::span chunk(g_chunkBuffer.data() + lead,
                              static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, plan.remapEnd - reached)));
        const Transferred read = ReadAt(fd, chunk, reached);
        if (read.bytes != chunk.size()) {
            error = read.error;
            return error != 0 ? kWriteFailed : kChangedMeanwhile;
        }
        ExchangeZeroAndKey(chunk, rewrite.inspection.key);
        if (!LengthUnchanged(rewrite)) {
            return kChangedMeanwhile;
        }
        const std::span out(g_chunkBuffer.data(), lead + chunk.size());
        const Transferred written = WriteInto(rewrite, out, reached - std::int64_t(lead));
        if (lead > 0) {
            paletteWritten = std::min(written.bytes, lead);
        }
        reached += std::int64_t(written.bytes - std::min(written.bytes, lead));
        if (written.bytes != out.size()) {
            error = written.error;
            return LengthUnchanged(rewrite) ? kWriteFailed : kChangedMeanwhile;
        }
    }
    return kConverted;
}

// Exchanges 0 and key back over the ranges, going on past a chunk that fails. Bytes that another
// program cut off the end are gone and are not written again. Returns what is still exchanged.
std::vector<Range> RemapBack(const OpenRewrite& rewrite, std::span<const Range> ranges)
{
    std::vector<Range> left;
    for (const Range& range : ranges) {
        for (std::int64_t at = range.begin; at < range.end; at += kChunkSize) {
            const std::int64_t end = std::min(at + std::int64_t{kChunkSize}, std::min(range.end, WritableEnd(rewrite)));
            if (end <= at) {
                break;
            }
            const std::span chunk(g_chunkBuffer.data(), static_cast<std::size_t>(end - at));
            std::size_t restored = 0;
            if (ReadAt(rewrite.file.Get(), chunk, at).bytes == chunk.size()) {
                ExchangeZeroAndKey(chunk, rewrite.inspection.key);
                restored = WriteInto(rewrite, chunk, at).bytes;
            }
            AddRange(left, {at + std::int64_t(restored), end});
        }
    }
    return left;
}

// Puts a half-converted file back: the palette bytes that were written, as they were, and the pixel
// bytes exchanged again (the exchange is its own inverse). Neither a failed write nor a full disk
// stops it; the rest is tried again after a sync, which gives a copy-on-write file system its space
// back. Then the result is synced, so that the disk holds the original wherever it takes writes.
bool PutBack(const OpenRewrite& rewrite, std::size_t paletteWritten, std::int64_t reached)
{
    const int fd = rewrite.file.Get();
    const RewritePlan& plan = rewrite.inspection.plan;
    // After a short colour table the block also holds pixel bytes, written back as they were read;
    // those the chunks then exchanged are put back with the other pixels, and only once.
    const std::int64_t paletteEnd = std::min({plan.tableStart + std::int64_t(paletteWritten), plan.remapBegin,
                                              WritableEnd(rewrite)});
    const std::span palette =
        std::span(rewrite.inspection.palette).first(static_cast<std::size_t>(std::max<std::int64_t>(paletteEnd - plan.tableStart, 0)));
    bool paletteBack = palette.empty();
    std::vector<Range> left;
    AddRange(left, {plan.remapBegin, reached});
    for (int round = 1;; ++round) {
        paletteBack = paletteBack || WriteInto(rewrite, palette, plan.tableStart).bytes == palette.size();
        left = RemapBack(rewrite, left);
        if ((paletteBack && left.empty()) || round == kPutBackRounds) {
            break;
        }
        g_fileCalls.syncFileSystem(fd);
    }
    return g_fileCalls.syncData(fd) == 0 && paletteBack && left.empty();
}

// The whole conversion of an open file, short of bringing it to disk. A failure midway is undone.
int Rewrite(const OpenRewrite& rewrite, int& error)
{
    const Inspection& inspection = rewrite.inspection;
    const RewritePlan& plan = inspection.plan;
    PaletteBlock exchanged = inspection.palette;
    const std::span palette = std::span(exchanged).first(plan.blockSize);
    ExchangePaletteEntries(palette, inspection.key);

    if (!LengthUnchanged(rewrite)) {
        return kChangedMeanwhile;
    }
    std::size_t paletteWritten = 0;
    std::int64_t reached = plan.remapBegin;
    const int outcome = WriteConversion(rewrite, palette, paletteWritten, reached, error);
    if (outcome == kConverted) {
        return kConverted;
    }
    LetGoOfUndoRoom();
    return PutBack(rewrite, paletteWritten, reached) ? outcome : kNotPutBack;
}

int ConvertOnce(const std::string& path, int& error)
{
    Inspection inspection;
    int outcome = Inspect(path, inspection, error);
    if (outcome != kConvertible) {
        return outcome;
    }
    OpenRewrite rewrite;
    outcome = OpenForUpdate(path, inspection, rewrite, error);
    if (outcome != kConvertible) {
        return outcome;
    }
    outcome = Rewrite(rewrite, error);
    ReleaseMapping();
    if (outcome == kConverted) {
        g_groupBytes += std::int64_t(rewrite.inspection.plan.blockSize) + rewrite.inspection.plan.remapEnd
            - rewrite.inspection.plan.remapBegin;
        g_group.push_back(std::move(rewrite));
    }
    return outcome;
}

void Record(const std::string& path, int outcome, int error)
{
    if (outcome > kNotConvertible) {
        g_unconvertedFiles.push_back({path, outcome, error});
    }
}

// The data reached the disk only if the sync and the close both say so; otherwise the file is put
// back. A close that fails has let go of the descriptor, so the file is opened again for that.
int FinishRewrite(OpenRewrite& rewrite, bool wholeSyncDone, int& error)
{
    const RewritePlan& plan = rewrite.inspection.plan;
    if (!(wholeSyncDone && rewrite.wholeSyncCoversIt) && g_fileCalls.syncData(rewrite.file.Get()) != 0) {
        error = errno;
        LetGoOfUndoRoom();
        const bool back = PutBack(rewrite, plan.blockSize, plan.remapEnd);
        ReleaseMapping();
        g_fileCalls.closeFile(rewrite.file.Release());
        return back ? kNotSaved : kNotPutBack;
    }
    if (g_fileCalls.closeFile(rewrite.file.Release()) == 0) {
        return kConverted;
    }
    error = errno;
    rewrite.file = OpenWithoutBlocking(rewrite.path, O_RDWR);
    if (!rewrite.file.IsOpen()) {
        return kNotPutBack;
    }
    rewrite.leased = g_fileCalls.setLease(rewrite.file.Get(), F_WRLCK) == 0;
    struct stat status{};
    if ((!rewrite.leased && IsBusy(errno)) || g_fileCalls.statFile(rewrite.file.Get(), &status) != 0
        || !IsSameFile(status, rewrite.inspection)) {
        return kNotPutBack;
    }
    LetGoOfUndoRoom();
    const bool back = PutBack(rewrite, plan.blockSize, plan.remapEnd);
    ReleaseMapping();
    return g_fileCalls.closeFile(rewrite.file.Release()) == 0 && back ? kNotSaved : kNotPutBack;
}

void SyncGroup()
{
    // Every lease is let go below, so a break noticed so far has been answered.
    g_leaseBreakNoticed = 0;
    g_fileSystemSeen.reset();
    // One syncfs per file system, through its oldest open rewrite: syncfs reports every write-back
    // error on the file system since the descriptor it is given was opened, so one that comes back
    // clean vouches for the whole group there.
    std::vector<std::pair<dev_t, bool>> wholeSyncs;
    for (const OpenRewrite& rewrite : g_group) {
        const dev_t device = rewrite.inspection.device;
        if (std::ranges::find(wholeSyncs, device, &std::pair<dev_t, bool>::first) == wholeSyncs.end()) {
            wholeSyncs.emplace_back(device, g_fileCalls.syncFileSystem(rewrite.file.Get()) == 0);
        }
    }
    for (OpenRewrite& rewrite : g_group) {
        const bool wholeSyncDone =
            std::ranges::find(wholeSyncs, std::pair{rewrite.inspection.device, true}) != wholeSyncs.end();
        int error = 0;
        const int outcome = FinishRewrite(rewrite, wholeSyncDone, error);
        Record(rewrite.path, outcome, error);
    }
    g_group.clear();
    g_groupBytes = 0;
}

bool GroupIsFull()
{
    return g_group.size() >= MostGroupedFiles() || g_groupBytes >= kMostGroupedBytes;
}

// Our own group can be what stands in the way: a lease on another name of the same file, the
// descriptors it holds, or on a copy-on-write file system the space that its sync gives back.
bool MayBeTheGroupsDoing(int outcome, int error)
{
    return !g_group.empty() && (outcome == kInUse || outcome == kTooLittleSpace || error == EMFILE || error == ENFILE);
}

}  // namespace

int MoveTransparentToZeroInGroup(const std::string& path)
{
    PrepareProcessForRewrites();
    // Another program waits for one of our files: let the group go before starting another.
    if (g_leaseBreakNoticed != 0) {
        SyncGroup();
    }
    int error = 0;
    int outcome = ConvertOnce(path, error);
    if (MayBeTheGroupsDoing(outcome, error)) {
        SyncGroup();
        error = 0;
        outcome = ConvertOnce(path, error);
    }
    Record(path, outcome, error);
    if (GroupIsFull()) {
        SyncGroup();
    }
    return outcome;
}

void SyncGroupedRewrites()
{
    SyncGroup();
    LetGoOfUndoRoom();
}

int MoveTransparentToZero(const std::string& path)
{
    const std::size_t recorded = g_unconvertedFiles.size();
    const int outcome = MoveTransparentToZeroInGroup(path);
    SyncGroupedRewrites();
    // A failure found at the sync is the file's last word; it is recorded last.
    if (g_unconvertedFiles.size() > recorded && g_unconvertedFiles.back().name == path) {
        return g_unconvertedFiles.back().outcome;
    }
    return outcome;
}

std::string DescribeOutcome(int outcome, int error)
{
    const std::string cause = error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string();
    switch (outcome) {
    case kConverted:
        return "converted";
    case kAlreadyAtZero:
        return "already has its transparent colour at index 0";
    case kNotConvertible:
        return "not an 8-bit uncompressed bitmap";
    case kUnreadable:
        return "could not be read" + cause + "; left as it was";
    case kUnwritable:
        return "could not be opened for writing" + cause + "; left as it was";
    case kInUse:
        return "is open in another program; left as it was";
    case kTooLittleSpace:
        return "too little free space on its disk to rewrite it" + cause + "; left as it was";
    case kChangedMeanwhile:
        return "was changed by another program meanwhile; left as that program made it";
    case kWriteFailed:
        return "a read or write failed" + cause + "; put back as it was";
    case kNotSaved:
        return "the disk did not take the new contents" + cause + "; put back as it was";
    case kNotPutBack:
        return "a write failed" + cause + " and so did putting it back: the file may be damaged";
    default:
        return "unknown outcome " + std::to_string(outcome);
    }
}
