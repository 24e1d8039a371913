#include "conversion/room_and_leases.h"

#include "bitmap/path_parts.h"
#include "journal/identity.h"
#include "system/file_calls.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

namespace {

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

}  // namespace

bool RoomAndLeases::StatFileSystem(int fd, dev_t device, struct statfs& status)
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

Checked RoomAndLeases::OpenForUpdate(const std::string& path, const Inspection& inspection,
                                     const PendingBytes& pendingBytesOn, UndoRoom& room, OpenRewrite& rewrite)
{
    FileDescriptor file;
    bool leased = false;
    if (const Checked refusal = OpenLeased(path, file, leased, Outcome::ChangedMeanwhile); refusal.Failed()) {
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
    if (copiesOnWrite && FreeBytes(fileSystem) - pendingBytesOn(inspection.device) < bytes) {
        return Result(Outcome::TooLittleSpace, ENOSPC);
    }
    if (const Checked held = copiesOnWrite ? room.Hold(path, inspection.device, bytes) : Checked(); held.Failed()) {
        return held;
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
    return {};
}

bool RoomAndLeases::MayBeOurOwnDoing(const FileResult& result)
{
    return result.outcome == Outcome::InUse || result.outcome == Outcome::TooLittleSpace || result.error == EMFILE
        || result.error == ENFILE;
}
