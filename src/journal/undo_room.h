#pragma once

#include "bitmap/outcome.h"
#include "system/file_descriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

// On a copy-on-write file system an undo needs new space as much as the rewrite did, and the
// blocks a rewrite replaced stay taken while any part of their extent is in use: a disk or a quota
// (which statvfs does not show) that runs out part-way would leave the file half converted. So an
// unnamed file in the same folder, on the same subvolume, holds at least as many bytes as the
// rewrite; an undo lets go of it first, and its first sync gives the space back. It is kept from
// file to file, and made anew only for a larger rewrite, so that a folder of sprites pays for one.
class UndoRoom
{
public:
    // Holds room for undoing a rewrite of that many bytes of the file at path on device, or says
    // why not (TooLittleSpace, with the errno) when the space is not there or the folder may not
    // hold it (no write access): the file is then to be left untouched. A file system that cannot hold such a file (no
    // O_TMPFILE, no preallocation, a link to another file system) goes without, behind the
    // free-space check alone.
    Checked Hold(const std::string& path, dev_t device, std::int64_t bytes);

    // Gives the room back to the file system, before an undo or when no more rewrites follow.
    void LetGo();

private:
    std::string m_folder;
    dev_t m_device = 0;
    std::int64_t m_bytes = 0;
    FileDescriptor m_file;
};
