#include "bitmap/file_calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

FileCalls g_fileCalls{StatPath, OpenFile,  ::fstat,       ::pread,     ::pwrite, MapFile, ::munmap,
                      SetLease, ::fstatfs, ReserveSpace, ::fdatasync, ::syncfs, ::close};
