/*
 * Puts a layer of replaceable hooks between the callers of g_fileCalls and the real file calls.
 * While a HookedFileCalls lives, each entry of the table first asks `before` for an errno, then
 * runs the matching hook of g_fileCallHooks. The table and the hooks are globals, so a test sets
 * its hooks after constructing the object, whose constructor resets them.
 */
#include "support/file_call_hooks.h"

#include <sys/mman.h>

#include <cerrno>

// Must stay above g_fileCallHooks: that object's default members copy these pointers, and globals
// of one source file are initialised in order.
const FileCalls g_realFileCalls = g_fileCalls;

FileCallHooks g_fileCallHooks;

namespace {

// The errno the call is to fail with, or 0.
int Injected(FileCall call)
{
    const int error = g_fileCallHooks.before(call);
    if (error != 0) {
        errno = error;
    }
    return error;
}

// The result type is the hook's own, so -1 fits both int and ssize_t calls. If `before` gives EIO
// for ReadAt, the caller gets -1 with errno EIO and the hook never runs. mapFile returns a pointer
// and so needs MAP_FAILED instead.
template <typename Call, typename... Args>
auto Routed(FileCall call, const Call& hook, Args... args) -> decltype(hook(args...))
{
    if (Injected(call) != 0) {
        return -1;
    }
    return hook(args...);
}

// The lambdas capture nothing, as plain function pointers require. They look up the hook at each
// call, so one replaced midway takes effect at once.
const FileCalls kHooked{
    .statPath = [](const char* path, struct stat* status) { return Routed(FileCall::StatPath, g_fileCallHooks.statPath, path, status); },
    .openFile = [](const char* path, int flags) { return Routed(FileCall::OpenFile, g_fileCallHooks.openFile, path, flags); },
    .statFile = [](int fd, struct stat* status) { return Routed(FileCall::StatFile, g_fileCallHooks.statFile, fd, status); },
    .readAt = [](int fd, void* b, size_t n, off_t at) { return Routed(FileCall::ReadAt, g_fileCallHooks.readAt, fd, b, n, at); },
    .writeAt = [](int fd, const void* b, size_t n, off_t at) { return Routed(FileCall::WriteAt, g_fileCallHooks.writeAt, fd, b, n, at); },
    .mapFile =
        [](int fd, std::int64_t at, std::size_t n) { return Injected(FileCall::MapFile) != 0 ? MAP_FAILED : g_fileCallHooks.mapFile(fd, at, n); },
    .unmapFile =
        [](void* address, std::size_t n) {
            const int error = Injected(FileCall::UnmapFile);
            const int done = g_fileCallHooks.unmapFile(address, n);
            // Set again because the unmapping just done may have overwritten the injected errno.
            errno = error != 0 ? error : errno;
            return error != 0 ? -1 : done;
        },
    .setLease = [](int fd, int type) { return Routed(FileCall::SetLease, g_fileCallHooks.setLease, fd, type); },
    .statFileSystem = [](int fd, struct statfs* status) { return Routed(FileCall::StatFileSystem, g_fileCallHooks.statFileSystem, fd, status); },
    .reserveSpace = [](const char* folder, std::int64_t bytes) { return Routed(FileCall::ReserveSpace, g_fileCallHooks.reserveSpace, folder, bytes); },
    .syncData = [](int fd) { return Routed(FileCall::SyncData, g_fileCallHooks.syncData, fd); },
    .syncFileSystem = [](int fd) { return Routed(FileCall::SyncFileSystem, g_fileCallHooks.syncFileSystem, fd); },
    .closeFile =
        [](int fd) {
            // Even when a failure is injected the hook still runs, so by default the descriptor is
            // gone although the caller sees -1.
            const int error = Injected(FileCall::CloseFile);
            const int done = g_fileCallHooks.closeFile(fd);
            errno = error != 0 ? error : errno;
            return error != 0 ? -1 : done;
        },
    .writeRecord = [](int fd, const void* b, size_t n, off_t at) { return Routed(FileCall::WriteRecord, g_fileCallHooks.writeRecord, fd, b, n, at); },
    .syncRecord = [](int fd) { return Routed(FileCall::SyncRecord, g_fileCallHooks.syncRecord, fd); },
    .openAt = [](int folder, const char* name, int flags, mode_t mode) { return Routed(FileCall::OpenAt, g_fileCallHooks.openAt, folder, name, flags, mode); },
    .makeFolder = [](const char* path, mode_t mode) { return Routed(FileCall::MakeFolder, g_fileCallHooks.makeFolder, path, mode); },
    .lockFile = [](int fd, int operation) { return Routed(FileCall::LockFile, g_fileCallHooks.lockFile, fd, operation); },
    .truncateFile = [](int fd, off_t length) { return Routed(FileCall::TruncateFile, g_fileCallHooks.truncateFile, fd, length); },
    .renameAt = [](int folder, const char* from, const char* to) { return Routed(FileCall::RenameAt, g_fileCallHooks.renameAt, folder, from, to); },
    .removeAt = [](int folder, const char* name) { return Routed(FileCall::RemoveAt, g_fileCallHooks.removeAt, folder, name); },
    .syncFolder = [](int fd) { return Routed(FileCall::SyncFolder, g_fileCallHooks.syncFolder, fd); },
};

}  // namespace

HookedFileCalls::HookedFileCalls()
{
    g_fileCallHooks = FileCallHooks{};
    g_fileCalls = kHooked;
}

HookedFileCalls::~HookedFileCalls()
{
    // Restores the real calls, not the table found at construction, so lifetimes must not overlap.
    g_fileCalls = g_realFileCalls;
    // Drops hooks that may refer to the ending test's locals.
    g_fileCallHooks = FileCallHooks{};
}
