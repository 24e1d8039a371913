#include "journal/undo_room.h"

#include "bitmap/path_parts.h"
#include "system/file_calls.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace {

bool IsOutOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

}  // namespace

Checked UndoRoom::Hold(const std::string& path, dev_t device, std::int64_t bytes)
{
    const std::string folder = FolderOf(path);
    if (m_file.IsOpen() && m_folder == folder && m_device == device && m_bytes >= bytes) {
        return {};
    }
    LetGo();
    FileDescriptor room(g_fileCalls.reserveSpace(folder.c_str(), bytes));
    if (!room.IsOpen()) {
        // A folder we may not write holds no room; a file system without unnamed files or
        // preallocation offers none, and there the free-space check alone stands guard.
        if (IsOutOfSpace(errno) || errno == EACCES || errno == EPERM || errno == EROFS) {
            return Result(Outcome::TooLittleSpace, errno);
        }
        return {};
    }
    struct stat status{};
    if (g_fileCalls.statFile(room.Get(), &status) == 0 && status.st_dev == device) {
        m_folder = folder;
        m_device = status.st_dev;
        m_bytes = bytes;
        m_file = std::move(room);
    } else {
        g_fileCalls.closeFile(room.Release());
    }
    return {};
}

void UndoRoom::LetGo()
{
    if (m_file.IsOpen()) {
        g_fileCalls.closeFile(m_file.Release());
    }
    m_folder.clear();
    m_device = 0;
    m_bytes = 0;
}
