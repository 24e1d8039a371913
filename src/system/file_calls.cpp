#include "system/file_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int StatPath(const char* path, struct stat* status)
{
    return ::fstatat(AT_FDCWD, path, status, 0);
}

int OpenFile(const char* path, int flags)
{
    return ::open(path, flags);
}

int SetLease(int fd, int type)
{
    return ::fcntl(fd, F_SETLEASE, type);
}

// Straight to the kernel: in a process with more than one thread (Qt's event reader is one), glibc
// wraps every pread and pwrite in thread-cancellation bookkeeping that nothing here uses, and the
// chunk loop makes a million of them for a 512 MiB folder (2 to 3 % of the program's time there).
// The sanitizers watch the buffers through glibc's wrappers, so their builds keep those.
ssize_t ReadAt(int fd, void* buffer, size_t size, off_t position)
{
#if TRANSPARENCY_SANITIZED
    return ::pread(fd, buffer, size, position);
#else
    return ::syscall(SYS_pread64, fd, buffer, size, position);
#endif
}

ssize_t WriteAt(int fd, const void* buffer, size_t size, off_t position)
{
#if TRANSPARENCY_SANITIZED
    return ::pwrite(fd, buffer, size, position);
#else
    return ::syscall(SYS_pwrite64, fd, buffer, size, position);
#endif
}

void* MapFile(int fd, std::int64_t position, std::size_t size)
{
    return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(position));
}

// fallocate, not posix_fallocate: where the file system cannot preallocate, glibc would write
// zeros instead, which on a compressing file system hold no space at all.
int ReserveSpace(const char* folder, std::int64_t bytes)
{
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) {
        return fd;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

int OpenAt(int folder, const char* name, int flags, mode_t mode)
{
    return ::openat(folder, name, flags, mode);
}

int RenameAt(int folder, const char* from, const char* to)
{
    return ::renameat(folder, from, folder, to);
}

int RemoveAt(int folder, const char* name)
{
    return ::unlinkat(folder, name, 0);
}

}  // namespace

FileCalls g_fileCalls{
    .statPath = StatPath,
    .openFile = OpenFile,
    .statFile = ::fstat,
    .readAt = ReadAt,
    .writeAt = WriteAt,
    .mapFile = MapFile,
    .unmapFile = ::munmap,
    .setLease = SetLease,
    .statFileSystem = ::fstatfs,
    .reserveSpace = ReserveSpace,
    .syncData = ::fdatasync,
    .syncFileSystem = ::syncfs,
    .closeFile = ::close,
    .writeRecord = WriteAt,
    .syncRecord = ::fdatasync,
    .openAt = OpenAt,
    .makeFolder = ::mkdir,
    .lockFile = ::flock,
    .truncateFile = ::ftruncate,
    .renameAt = RenameAt,
    .removeAt = RemoveAt,
    .syncFolder = ::fsync,
};
