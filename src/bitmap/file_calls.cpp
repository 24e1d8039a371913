#include "bitmap/file_calls.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

FileCalls g_fileCalls{StatPath, OpenFile, ::pread, ::pwrite, SetLease, ::fstatfs, ::fdatasync, ::syncfs, ::close};
