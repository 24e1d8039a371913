#pragma once

#include "system/file_calls.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// The file system as it is; g_fileCalls is constant-initialised, so this is read before any test.
extern const FileCalls g_realFileCalls;

// Which call of the seam is being made, for a test that fails calls by their place in a run.
enum class FileCall {
    StatPath, OpenFile, StatFile, ReadAt, WriteAt, MapFile, UnmapFile, SetLease, StatFileSystem,
    ReserveSpace, SyncData, SyncFileSystem, CloseFile, WriteRecord, SyncRecord, OpenAt, MakeFolder,
    LockFile, TruncateFile, RenameAt, RemoveAt, SyncFolder,
};

// One replaceable call per field of the seam, the real one to begin with. Before each call,
// `before` may fail it: an errno other than 0 makes it fail so (a close or an unmap is still
// done, as the kernel does it).
struct FileCallHooks
{
    std::function<int(FileCall)> before = [](FileCall) { return 0; };
    std::function<int(const char*, struct stat*)> statPath = g_realFileCalls.statPath;
    std::function<int(const char*, int)> openFile = g_realFileCalls.openFile;
    std::function<int(int, struct stat*)> statFile = g_realFileCalls.statFile;
    std::function<ssize_t(int, void*, size_t, off_t)> readAt = g_realFileCalls.readAt;
    std::function<ssize_t(int, const void*, size_t, off_t)> writeAt = g_realFileCalls.writeAt;
    std::function<void*(int, std::int64_t, std::size_t)> mapFile = g_realFileCalls.mapFile;
    std::function<int(void*, std::size_t)> unmapFile = g_realFileCalls.unmapFile;
    std::function<int(int, int)> setLease = g_realFileCalls.setLease;
    std::function<int(int, struct statfs*)> statFileSystem = g_realFileCalls.statFileSystem;
    std::function<int(const char*, std::int64_t)> reserveSpace = g_realFileCalls.reserveSpace;
    std::function<int(int)> syncData = g_realFileCalls.syncData;
    std::function<int(int)> syncFileSystem = g_realFileCalls.syncFileSystem;
    std::function<int(int)> closeFile = g_realFileCalls.closeFile;
    std::function<ssize_t(int, const void*, size_t, off_t)> writeRecord = g_realFileCalls.writeRecord;
    std::function<int(int)> syncRecord = g_realFileCalls.syncRecord;
    std::function<int(int, const char*, int, mode_t)> openAt = g_realFileCalls.openAt;
    std::function<int(const char*, mode_t)> makeFolder = g_realFileCalls.makeFolder;
    std::function<int(int, int)> lockFile = g_realFileCalls.lockFile;
    std::function<int(int, off_t)> truncateFile = g_realFileCalls.truncateFile;
    std::function<int(int, const char*, const char*)> renameAt = g_realFileCalls.renameAt;
    std::function<int(int, const char*)> removeAt = g_realFileCalls.removeAt;
    std::function<int(int)> syncFolder = g_realFileCalls.syncFolder;
};

// The hooks in use: the seam's fields are plain function pointers, which cannot carry a test's state.
extern FileCallHooks g_fileCallHooks;

// Sends every call of g_fileCalls through g_fileCallHooks, reset to the real calls, for as long as
// it lives.
class HookedFileCalls
{
public:
    HookedFileCalls();
    ~HookedFileCalls();
    HookedFileCalls(const HookedFileCalls&) = delete;
    HookedFileCalls& operator=(const HookedFileCalls&) = delete;
};
