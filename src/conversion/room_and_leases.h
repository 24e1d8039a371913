#pragma once

#include "bitmap/inspection.h"
#include "journal/rewrite_loop.h"
#include "journal/undo_room.h"

#include <sys/statfs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Whether a file may be rewritten, and how: opened for update under a write lease, still the file
// that was inspected, and, on a copy-on-write file system, with room for its rewrite and its undo
// beside what the rewrites not yet on disk will take there.
class RoomAndLeases
{
public:
    // The bytes that the rewrites not yet on disk will take on a file system.
    using PendingBytes = std::function<std::int64_t(dev_t device)>;

    // Opens the file for the rewrite the inspection planned, or says why it is to be left as it is.
    // Room for undoing it is held in room.
    Checked OpenForUpdate(const std::string& path, const Inspection& inspection, const PendingBytes& pendingBytesOn,
                          UndoRoom& room, OpenRewrite& rewrite);

    // Only the free space changes from file to file, and only a copy-on-write file system needs
    // it, so the others are looked at once a group; after the group the look is taken anew.
    void ForgetFileSystems() { m_fileSystemSeen.reset(); }

    // Whether a refusal may come of rewrites of our own still open: a lease on another name of the
    // same file, the descriptors they hold, or on a copy-on-write file system the space that
    // their sync gives back.
    static bool MayBeOurOwnDoing(const FileResult& result);

private:
    bool StatFileSystem(int fd, dev_t device, struct statfs& status);

    struct FileSystemSeen
    {
        dev_t device;
        struct statfs status;
    };
    std::optional<FileSystemSeen> m_fileSystemSeen;
};
