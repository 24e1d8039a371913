#include "bitmap/file_calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

int OpenFile(const char* path, int flags)
{
    return ::open(path, flags);
}

}  // namespace

FileCalls g_fileCalls{OpenFile, ::pread, ::pwrite};
