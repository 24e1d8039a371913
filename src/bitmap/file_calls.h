#pragma once

#include <sys/types.h>

// The converter's calls into the file system, gathered in one place so that tests can make them
// fail the way a full disk, a failing device or a file swapped behind our back would.
struct FileCalls
{
    int (*openFile)(const char* path, int flags);
    ssize_t (*readAt)(int fd, void* buffer, size_t size, off_t position);
    ssize_t (*writeAt)(int fd, const void* buffer, size_t size, off_t position);
};

extern FileCalls g_fileCalls;
