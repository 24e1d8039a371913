/*
 * Describes a folder or file in a form that can be compared later. IdentifyFolder resolves a path,
 * opens the result and takes inode, file-system id and birth from that one descriptor, so they
 * describe the same folder. StatAt looks up a name in a folder already open. Both rely on
 * BirthTime, but only BirthOf falls back on the inode generation.
 */
#include "journal/identity.h"

#include "system/file_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Marks a generation, so that it never equals a birth time.
constexpr std::uint64_t kGeneration = std::uint64_t{1} << 63;

std::uint64_t BirthTime(const struct statx& status)
{
    if ((status.stx_mask & STATX_BTIME) == 0) {
        return 0;
    }
    // Nanoseconds since the epoch: 1 second and 5 nanoseconds give 1000000005.
    return static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1'000'000'000 + status.stx_btime.tv_nsec;
}

}  // namespace

std::uint64_t BirthOf(int fd)
{
    struct statx status{};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &status) == 0 && BirthTime(status) != 0) {
        return BirthTime(status);
    }
    // The kernel writes an int through a pointer the request's size calls a long.
    long generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        // Generation 5 becomes 0x8000000000000005. The marker also keeps generation 0 from coming
        // out as 0, which stands for an unknown birth.
        return kGeneration | static_cast<std::uint32_t>(generation);
    }
    return 0;
}

bool IdentifyFolder(const std::string& path, FolderIdentity& folder, FileDescriptor* opened)
{
    std::array<char, PATH_MAX> real{};
    if (::realpath(path.c_str(), real.data()) == nullptr) {
        return false;
    }
    FileDescriptor looked(g_fileCalls.openAt(AT_FDCWD, real.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    struct statfs fileSystem{};
    struct stat status{};
    if (!looked.IsOpen() || g_fileCalls.statFileSystem(looked.Get(), &fileSystem) != 0 || g_fileCalls.statFile(looked.Get(), &status) != 0) {
        return false;
    }
    std::uint64_t id = 0;
    static_assert(sizeof(fileSystem.f_fsid) == sizeof(id));
    // The id is a structure, so its bytes are copied whole; the assertion above stops the build
    // where the sizes differ.
    std::memcpy(&id, &fileSystem.f_fsid, sizeof(id));
    folder = {real.data(), id, status.st_ino, BirthOf(looked.Get())};
    if (opened != nullptr) {
        *opened = std::move(looked);
    }
    return true;
}

bool StatAt(int folder, const std::string& name, FileStatus& status)
{
    struct statx found{};
    if (::statx(folder, name.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &found) != 0) {
        return false;
    }
    // Filled only on success. The birth is 0 here where BirthOf would give a generation, and
    // BirthsDiffer counts a 0 as no difference.
    status = {
        .regular = S_ISREG(found.stx_mode),
        .inode = found.stx_ino,
        .length = static_cast<std::int64_t>(found.stx_size),
        .modified = {.tv_sec = found.stx_mtime.tv_sec, .tv_nsec = found.stx_mtime.tv_nsec},
        .birth = BirthTime(found),
    };
    return true;
}
