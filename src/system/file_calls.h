#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The converter's calls into the file system, gathered in one place so that tests can make them
// fail the way a full disk, a failing device, a busy file or a file swapped behind our back would.
struct FileCalls
{
    int (*statPath)(const char* path, struct stat* status);  // follows links
    int (*openFile)(const char* path, int flags);
    int (*statFile)(int fd, struct stat* status);
    ssize_t (*readAt)(int fd, void* buffer, size_t size, off_t position);
    ssize_t (*writeAt)(int fd, const void* buffer, size_t size, off_t position);
    // A shared, writable mapping of [position, position + size) of the file, or MAP_FAILED.
    void* (*mapFile)(int fd, std::int64_t position, std::size_t size);
    int (*unmapFile)(void* address, std::size_t size);
    int (*setLease)(int fd, int type);  // F_SETLEASE with F_WRLCK or F_UNLCK
    int (*statFileSystem)(int fd, struct statfs* status);
    // An unnamed file in the folder holding that many bytes of the file system's space, or -1.
    int (*reserveSpace)(const char* folder, std::int64_t bytes);
    int (*syncData)(int fd);        // fdatasync
    int (*syncFileSystem)(int fd);  // syncfs
    int (*closeFile)(int fd);
    // The rewrite record's own writes and syncs, apart so that a test can fail them alone.
    ssize_t (*writeRecord)(int fd, const void* buffer, size_t size, off_t position);
    int (*syncRecord)(int fd);  // fdatasync
    // The record's files and folders, named within a folder's descriptor (or AT_FDCWD).
    int (*openAt)(int folder, const char* name, int flags, mode_t mode);
    int (*makeFolder)(const char* path, mode_t mode);
    int (*lockFile)(int fd, int operation);  // flock
    int (*truncateFile)(int fd, off_t length);
    int (*renameAt)(int folder, const char* from, const char* to);
    int (*removeAt)(int folder, const char* name);
    int (*syncFolder)(int fd);  // fsync of a folder, for the names in it
};

extern FileCalls g_fileCalls;
