/*
 * Sets disk space aside in a file's folder, so that undoing a rewrite there need not fail for want
 * of room. At most one reservation is held, as an open descriptor in state shared by the whole
 * process, until it is replaced or let go. A true result does not prove that room is held.
 */
#include "bitmap/undo_room.h"

#include "bitmap/path_parts.h"
#include "system/file_calls.h"
#include "system/file_descriptor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

struct UndoRoom
{
    std::string folder;
    dev_t device = 0;
    std::int64_t bytes = 0;
    FileDescriptor file;
};

UndoRoom g_undoRoom;

bool IsOutOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

}  // namespace

bool HoldRoomToUndo(const std::string& path, dev_t device, std::int64_t bytes, int& error)
{
    const std::string folder = FolderOf(path);
    if (g_undoRoom.file.IsOpen() && g_undoRoom.folder == folder && g_undoRoom.device == device
        && g_undoRoom.bytes >= bytes) {
        return true;
    }
    // The old room goes first so that its blocks can serve the new one: on one device, growing
    // from 4 MiB to 6 takes 6 in all, not 10. If reserving then fails, nothing is held.
    LetGoOfUndoRoom();
    FileDescriptor room(g_fileCalls.reserveSpace(folder.c_str(), bytes));
    if (!room.IsOpen()) {
        // A folder we may not write holds no room; a file system without unnamed files or
        // preallocation offers none, and there the free-space check alone stands guard.
        if (IsOutOfSpace(errno) || errno == EACCES || errno == EPERM || errno == EROFS) {
            error = errno;
            return false;
        }
        return true;
    }
    struct stat status{};
    // Room on another device than the file's could not take its blocks, so it is given back and
    // the call still succeeds.
    if (g_fileCalls.statFile(room.Get(), &status) == 0 && status.st_dev == device) {
        g_undoRoom = {folder, status.st_dev, bytes, std::move(room)};
    } else {
        g_fileCalls.closeFile(room.Release());
    }
    return true;
}

void LetGoOfUndoRoom()
{
    if (g_undoRoom.file.IsOpen()) {
        g_fileCalls.closeFile(g_undoRoom.file.Release());
    }
    g_undoRoom = {};
}
