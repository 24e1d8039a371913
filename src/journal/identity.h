#pragma once

#include "system/file_descriptor.h"

#include <cstdint>
#include <ctime>
#include <string>

// Which folder, and which file in it, a record speaks of. Inode numbers come back: delete a folder
// and copy it back from a backup, and on ext4 the new folder and its files get the old numbers.
// What a new file does not get is the old one's birth: its birth time, or where the file system
// keeps none, its inode generation.

// The file's birth as one number, or 0 where the file system tells neither.
std::uint64_t BirthOf(int fd);

// Two births that are both known and differ belong to two files.
inline bool BirthsDiffer(std::uint64_t a, std::uint64_t b)
{
    return a != 0 && b != 0 && a != b;
}

// The folder a record belongs to. A disk plugged in again may get another file-system id where the
// file system derives it from the device, and may be mounted elsewhere; the inode and the birth stay.
struct FolderIdentity
{
    std::string path;              // real, absolute
    std::uint64_t fileSystem = 0;  // statfs's f_fsid
    std::uint64_t inode = 0;
    std::uint64_t birth = 0;
};

// Who the folder at path is; false with errno set when it cannot be told. With opened, the folder
// looked at stays open there, for names in it to be found in that folder whatever its path leads to later.
bool IdentifyFolder(const std::string& path, FolderIdentity& folder, FileDescriptor* opened = nullptr);

// What the record compares a file of the folder by, as its name finds it now (following a link).
struct FileStatus
{
    bool regular = false;
    std::uint64_t inode = 0;
    std::int64_t length = 0;
    timespec modified{};
    std::uint64_t birth = 0;  // the birth time; 0 where statx gives none
};

// False with errno set where the name finds nothing.
bool StatAt(int folder, const std::string& name, FileStatus& status);
